// Voice routing: the server copies each voice payload, unchanged, to the
// players who may hear it; it never decodes or mixes audio.
#include "session/voice.h"

#include <algorithm>
#include <memory>

#include "base/byte_io.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "transport/packet_buffer.h"
#include "vserver/server_object.h"

namespace vx {
namespace {
// In the whisper and parent-channel paths a longer payload is cut to this many bytes and logged;
// it is not dropped.
constexpr size_t kMaxVoicePayload = 16385;
}  // namespace

// On a public server a speaker reaches outside its own channel only to a channel with the same
// parent or to the parent itself. From sub-channel 7 under 3, sibling 8 under 3 and channel 3
// pass, while 9 under 4 is refused.
bool TVoiceRouting::VoicePermitted(const TClient* speaker, const TChannel* target) const {
  if (!speaker || !target) return false;
  if ((vs_.server.ServerFlags & kServerFlagPublic) && speaker->ChannelID != target->ID) {
    const TChannel* own = vs_.channels.GetChannel(speaker->ChannelID);
    if (!own || (own->ParentID != target->ParentID && own->ParentID != target->ID)) return false;
  }
  if (target->Flags & cfModerated)
    return (speaker->ChannelPrivileges & (cpChannelAdmin | cpOperator | cpVoice)) ||
           (speaker->PlayerPrivileges & ppServerAdmin);
  return true;
}

// Only records the recipient; nothing is sent until Route hands the whole fan-out to the buffer.
void TVoiceRouting::QueueVoiceCopy(const TClient& recipient, uint8_t kind) {
  fanOut_.Recipients.push_back({static_cast<uint32_t>(recipient.PlayerID), kind});
}

// Has to follow the QueueVoiceCopy calls: while the recipient list is empty the payload stays
// null, and Route takes a null payload as nothing to send.
void TVoiceRouting::SharePayload(const uint8_t* payload, size_t size) {
  // One copy of the payload for all recipients, and none without any.
  if (!fanOut_.Recipients.empty())
    fanOut_.Payload = std::make_shared<const std::vector<uint8_t>>(payload, payload + size);
}

void TVoiceRouting::ProgressVoiceData_SendVoiceDataToChannel(const TRequest& req) {
  const TPacket& in = req.Packet;
  TClient* speaker = req.Player;
  const size_t size = in.Size() - kVoiceC2SHeaderSize;
  const uint8_t* payload = in.Data() + kVoiceC2SHeaderSize;
  TChannel* channel = vs_.channels.GetChannel(speaker->ChannelID);
  if (!channel || !speaker->LoggedIn || !VoicePermitted(speaker, channel)) return;
  // Each recipient's record is read once and comes from memory: asking for
  // a few ahead lets those reads overlap.
  constexpr size_t kAhead = 8;
  const size_t count = channel->Players.Count();
  // Requests the first eight records; the main loop then asks for the one eight places ahead. With
  // 20 players, items 0 to 7 are requested here, item 8 at i = 0 and item 19 at i = 11, after
  // which the bound check stops further requests.
  for (size_t i = 0; i < count && i < kAhead; ++i) __builtin_prefetch(channel->Players.Item(i));
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(channel->Players.Item(i + kAhead));
    const TClient* r = channel->Players.Item(i);
    if (r == speaker || (r->PlayerFlags & pfNoVoice) || TClients::IsPlayerMuted(r, speaker->PlayerID)) continue;
    QueueVoiceCopy(*r, kVoiceChannel);
  }
  SharePayload(payload, size);
}

void TVoiceRouting::ProgressVoiceData_SendVoiceDataToParentChannel(const TRequest& req) {
  const TPacket& in = req.Packet;
  TClient* speaker = req.Player;
  size_t size = in.Size() - kVoiceC2SHeaderSize;
  if (size > kMaxVoicePayload) {
    size = kMaxVoicePayload;
    vs_.LogSID(LMTWARNING, LMDALL, "UDP VOICE", "ProgressVoiceData_SendVoiceDataToParentChannel, invalid packet size");
  }
  const uint8_t* payload = in.Data() + kVoiceC2SHeaderSize;
  TChannel* channel = vs_.channels.GetChannel(speaker->ChannelID);
  // A ParentID of -1 marks a top-level channel. A speaker in one has no parent to address, so the
  // packet is logged and dropped, as it is when the parent id is no longer known.
  TChannel* parent = channel && channel->ParentID != -1 ? vs_.channels.GetChannel(channel->ParentID) : nullptr;
  if (!parent) {
    vs_.LogSID(LMTWARNING, LMDALL, "UDP VOICE",
               "TVXUDPListener.ProgressVoiceData_SendVoiceDataToParentChannel, unable to get parentchannel");
    return;
  }
  if (!speaker->LoggedIn || !VoicePermitted(speaker, parent)) return;
  for (size_t i = 0; i < vs_.clients.Players.Count(); ++i) {
    const TClient* r = vs_.clients.Players.Item(i);
    if (r->ChannelID != speaker->ChannelID || r == speaker || (r->PlayerFlags & pfNoVoice) ||
        TClients::IsPlayerMuted(r, speaker->PlayerID))
      continue;
    QueueVoiceCopy(*r, kVoiceParentChannel);
  }
  SharePayload(payload, size);
}

// Byte 16 holds the target count n, followed by n entries of five bytes (a kind and a 32-bit id),
// then the voice data. With n = 2 the entries fill bytes 17 to 26 and the payload starts at 27, so
// a 100-byte packet carries 73 bytes of voice.
void TVoiceRouting::ProgressVoiceData_SendVoiceDataWhisper(const TRequest& req) {
  const TPacket& in = req.Packet;
  TClient* speaker = req.Player;
  if (in.Size() < 17) return;
  const size_t n = in.U8At(16);
  if (n == 0) return;
  // Targets running past the end make the whole whisper malformed.
  if (17 + 5 * n > in.Size()) return;
  size_t size = in.Size() - 17 - 5 * n;
  // Computed from the end of the packet with the full size, so it must come before the cut below;
  // a shortened size would move the start into the middle of the voice data.
  const uint8_t* payload = in.Data() + in.Size() - size;
  if (size > kMaxVoicePayload) {
    size = kMaxVoicePayload;
    vs_.LogSID(LMTWARNING, LMDALL, "UDP VOICE", "ProgressVoiceData_SendVoiceDataWhisper, invalid packet size");
  }

  struct Recipient {
    int32_t playerID;
    uint8_t type;
  };
  // Targets are first expanded into player ids and filtered afterwards, so both kinds pass the
  // same checks. A player reached through two targets is listed once for each.
  std::vector<Recipient> recipients;
  for (size_t t = 0; t < n; ++t) {
    const uint8_t type = in.U8At(17 + 5 * t);
    const int32_t id = static_cast<int32_t>(in.U32At(18 + 5 * t));
    if (type == kWhisperToPlayer) {
      if (id != speaker->PlayerID) recipients.push_back({id, kVoiceWhisper});
    } else if (type == kWhisperToChannel) {
      TChannel* channel = vs_.channels.GetChannel(id);
      // An unknown or forbidden channel drops just this target; the whisper's other targets are
      // still served.
      if (!channel || !VoicePermitted(speaker, channel)) continue;
      for (size_t i = 0; i < vs_.clients.Players.Count(); ++i) {
        const TClient* r = vs_.clients.Players.Item(i);
        // The copy is marked as channel voice although it stems from a whisper, so the recipient's
        // packet tells the two kinds of target apart.
        if (r != speaker && r->ChannelID == id) recipients.push_back({r->PlayerID, kVoiceChannel});
      }
    }
  }
  for (const Recipient& rec : recipients) {
    // Ids named directly come straight from the packet and may match nobody, hence the null check.
    // The flag test also covers players found through a channel, so one who refuses whispers gets
    // neither kind.
    const TClient* r = vs_.clients.GetClient(rec.playerID);
    if (!r || (r->PlayerFlags & (pfNoWhispers | pfNoVoice)) || TClients::IsPlayerMuted(r, speaker->PlayerID) ||
        !r->LoggedIn)
      continue;
    QueueVoiceCopy(*r, rec.type);
  }
  SharePayload(payload, size);
}

// The path chosen here fills fanOut_ and the tail of this method sends it. The paths only append
// recipients, so the list has to be empty when a packet starts; a leftover entry would receive the
// next speaker's voice.
void TVoiceRouting::Route(const TRequest& req) {
  switch (req.Packet.U8At(kOffVoiceTarget)) {
    case kVoiceChannel:
      vs_.Guarded("ProgressVoiceData_SendVoiceDataToChannel", [&]() VX_EVENT_LOCKS(vs_) {
        try {
          ProgressVoiceData_SendVoiceDataToChannel(req);
        } catch (...) {
          // Clears the half-built list before the exception goes on to Guarded, which logs it. The
          // other two paths clear it the same way but end the exception there without logging.
          DropCopies();
          throw;
        }
      });
      break;
    case kVoiceWhisper:
      try {
        ProgressVoiceData_SendVoiceDataWhisper(req);
      } catch (const std::exception&) {
        DropCopies();
      }
      break;
    case kVoiceParentChannel:
      try {
        ProgressVoiceData_SendVoiceDataToParentChannel(req);
      } catch (const std::exception&) {
        DropCopies();
      }
      break;
    default:
      break;
  }
  if (fanOut_.Recipients.empty() || !fanOut_.Payload) {
    DropCopies();
    return;
  }
  // What every copy repeats of the speaker's packet; the recipients' ids
  // are all that differ.
  const TPacket& in = req.Packet;
  fanOut_.Format = in.U8At(kOffVoiceFormat);
  fanOut_.Spare = in.U16At(kOffVoiceSpare);
  fanOut_.SenderPlayerID = static_cast<uint32_t>(req.Player->PlayerID);
  fanOut_.SenderVoiceSequence = in.U16At(kOffVoiceSequence);
  vs_.buffer.SendVoice(fanOut_);
}

void TVoiceRouting::DropCopies() {
  fanOut_.Recipients.clear();
  fanOut_.Payload.reset();
}

}  // namespace vx
