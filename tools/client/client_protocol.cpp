#include "client/client_protocol.h"

#include <algorithm>
#include <cstring>

namespace vx::client {

namespace {

// Lenient zero-terminated string: a missing terminator ends the string at the
// end of the data, as the server's own reader does for hostile input.
std::string ReadZ(ByteReader& r) {
  std::string s;
  while (!r.AtEnd()) {
    uint8_t c = r.U8();
    if (c == 0) return s;
    s.push_back(char(c));
  }
  return s;
}

bool IsCommandOfType(const Bytes& packet, uint16_t type, size_t minSize) {
  return packet.size() >= std::max(minSize, kCommandHeaderSize) && GetLE16(packet.data()) == kClassCommand &&
         GetLE16(packet.data() + kOffType) == type;
}

struct CommandName {
  uint16_t type;
  const char* name;
};

// Readable names of what the server sends, for the fallback description.
constexpr CommandName kCommandNames[] = {
    {cmdChannelList, "channel list"},
    {cmdPlayerList, "player list"},
    {cmdLoginEnd, "end of login"},
    {cmdPlayerEnteredScope, "player entered"},
    {cmdPlayerLeftScope, "player left"},
    {cmdPlayerKickedFromChannel, "player kicked from channel"},
    {cmdPlayerSwitchedChannel, "player switched channel"},
    {cmdPlayerFlagsChanged, "player flags changed"},
    {cmdPlayerRequestedVoice, "player requested voice"},
    {106, "player channel privilege changed"},
    {107, "player privileges changed"},
    {cmdPlayersInSwitchedChannel, "players in new channel"},
    {cmdPlayerMovedToChannel, "player moved"},
    {cmdChannelCreated, "channel created"},
    {cmdChannelNameChanged, "channel name changed"},
    {cmdChannelTopicChanged, "channel topic changed"},
    {cmdChannelPropertiesChanged, "channel properties changed"},
    {cmdChannelDescriptionChanged, "channel description changed"},
    {cmdChannelDestroyed, "channel destroyed"},
    {cmdChannelMaxUsersChanged, "channel max users changed"},
    {cmdChannelOrderChanged, "channel order changed"},
    {cmdTextMessage, "text message"},
    {204, "channel password changed"},
    {321, "mute reply"},
    {404, "connection info"},
    {406, "server info"},
};

}  // namespace

// ---- login ------------------------------------------------------------------

PacketPtr BuildLoginRequest(const LoginRequest& req, uint32_t controlSequence, size_t size) {
  auto p = NewControlPacket(kControlLoginRequest, 0, 0, controlSequence, kLoginRequestSize - kControlHeaderSize);
  uint8_t* d = p->Data();
  PutShortString(d + 20, 29, req.clientInfo1);
  PutShortString(d + 50, 29, req.clientInfo2);
  for (int i = 0; i < 4; ++i) PutLE16(d + 80 + 2 * i, req.version[i]);
  d[88] = req.guestNaming;
  d[89] = req.loginKind;
  PutShortString(d + 90, 29, req.loginName);
  PutShortString(d + 120, 29, req.password);
  PutShortString(d + 150, 29, req.nickname);
  if (size != kLoginRequestSize) p->SetSize(static_cast<int64_t>(size));
  if (p->IsControl()) p->SetChecksum();
  return p;
}

std::optional<LoginReply> ParseLoginReply(const TPacketMemoryStream& p) {
  if (!p.IsControl() || p.Type() != kControlLoginReply || p.Size() < kLoginReplySize) return std::nullopt;
  const uint8_t* d = p.Data();
  LoginReply r;
  r.headerPlayerID = GetLE32(d + kOffPlayerID);
  r.controlSequence = GetLE32(d + kOffSequence);
  r.serverName = GetShortString(d + 20, 29);
  r.platformTag = GetShortString(d + 50, 29);
  for (int i = 0; i < 4; ++i) r.serverVersion[i] = GetLE16(d + 80 + 2 * i);
  r.result = int32_t(GetLE32(d + 88));
  r.codecMask = GetLE32(d + 92);
  r.serverFlags = GetLE16(d + 100);
  std::memcpy(r.permissions.data(), d + 102, r.permissions.size());
  r.maxUsers = GetLE32(d + 168);
  r.connectionID = GetLE32(d + 172);
  r.playerID = GetLE32(d + 176);
  r.text = GetShortString(d + 180, 255);
  return r;
}

Bytes LoginStep3Payload(const LoginStep3& s) {
  ByteWriter w;
  w.U8(0);
  w.U8(s.mode);
  w.ShortString(29, s.channel);
  w.ShortString(29, s.subchannel);
  w.ShortString(29, s.channelPassword);
  w.I32(s.uploadBandwidth);
  return w.Take();
}

// ---- lists and notifications -----------------------------------------------

PlayerEntry ReadPlayerEntry(ByteReader& r) {
  PlayerEntry e;
  e.playerID = r.U32();
  e.channelID = r.U32();
  e.channelPrivileges = r.U16();
  e.playerPrivileges = r.U16();
  e.playerFlags = r.U16();
  e.nickname = r.ShortString(29);
  return e;
}

void WritePlayerEntry(ByteWriter& w, const PlayerEntry& e) {
  w.U32(e.playerID);
  w.U32(e.channelID);
  w.U16(e.channelPrivileges);
  w.U16(e.playerPrivileges);
  w.U16(e.playerFlags);
  w.ShortString(29, e.nickname);
}

ChannelEntry ReadChannelEntry(ByteReader& r) {
  ChannelEntry e;
  e.id = r.U32();
  e.flags = r.U16();
  e.codec = r.U16();
  e.parentID = r.I32();
  e.order = r.U16();
  e.maxUsers = r.U16();
  e.name = ReadZ(r);
  e.topic = ReadZ(r);
  e.description = ReadZ(r);
  return e;
}

void WriteChannelEntry(ByteWriter& w, const ChannelEntry& e) {
  w.U32(e.id);
  w.U16(e.flags);
  w.U16(e.codec);
  w.I32(e.parentID);
  w.U16(e.order);
  w.U16(e.maxUsers);
  w.ZString(e.name);
  w.ZString(e.topic);
  w.ZString(e.description);
}

std::optional<std::vector<ChannelEntry>> ParseChannelList(const Bytes& packet) {
  if (!IsCommandOfType(packet, cmdChannelList, 28)) return std::nullopt;
  try {
    ByteReader r(packet);
    r.Seek(24);
    uint32_t count = r.U32();
    std::vector<ChannelEntry> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(ReadChannelEntry(r));
    return out;
  } catch (const EShortRead&) {
    return std::nullopt;
  }
}

std::optional<std::vector<PlayerEntry>> ParsePlayerList(const Bytes& packet) {
  if (!IsCommandOfType(packet, cmdPlayerList, 28) && !IsCommandOfType(packet, cmdPlayersInSwitchedChannel, 28))
    return std::nullopt;
  try {
    ByteReader r(packet);
    r.Seek(24);
    uint32_t count = r.U32();
    if (count > kPlayerListSlots) return std::nullopt;
    std::vector<PlayerEntry> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(ReadPlayerEntry(r));
    return out;
  } catch (const EShortRead&) {
    return std::nullopt;
  }
}

std::optional<PlayerEntry> ParsePlayerEnteredScope(const Bytes& packet) {
  if (!IsCommandOfType(packet, cmdPlayerEnteredScope, 24 + kPlayerEntrySize)) return std::nullopt;
  ByteReader r(packet);
  r.Seek(24);
  return ReadPlayerEntry(r);
}

std::optional<PlayerLeftScope> ParsePlayerLeftScope(const Bytes& packet) {
  if (!IsCommandOfType(packet, cmdPlayerLeftScope, 64)) return std::nullopt;
  ByteReader r(packet);
  r.Seek(24);
  PlayerLeftScope n;
  n.playerID = r.U32();
  n.reason = r.U16();
  n.actorID = r.U32();
  n.text = r.ShortString(29);
  return n;
}

std::optional<LoginEnd> ParseLoginEnd(const Bytes& packet) {
  if (!IsCommandOfType(packet, cmdLoginEnd, 24 + 256)) return std::nullopt;
  ByteReader r(packet);
  r.Seek(24);
  LoginEnd e;
  e.gfxUrl = r.ShortString(255);
  e.ispLinkUrl = ReadZ(r);
  return e;
}

std::optional<TextMessage> ParseTextMessage(const Bytes& packet) {
  if (!IsCommandOfType(packet, cmdTextMessage, 59)) return std::nullopt;
  ByteReader r(packet);
  r.Seek(24);
  TextMessage m;
  m.value = r.U32();
  m.kind = r.U8();
  m.sender = r.ShortString(29);
  m.text = ReadZ(r);
  return m;
}

bool IsErrorReply(const Bytes& packet) {
  return packet.size() >= 30 && GetLE16(packet.data()) == kClassCommand &&
         int16_t(GetLE16(packet.data() + kOffType)) < 0;
}

std::optional<ErrorReply> ParseErrorReply(const Bytes& packet) {
  if (!IsErrorReply(packet)) return std::nullopt;
  ErrorReply e;
  e.code = int16_t(GetLE16(packet.data() + kOffType));
  e.requestType = GetLE16(packet.data() + 24);
  e.requestSequence = GetLE32(packet.data() + 26);
  if (packet.size() >= 34) e.channelID = GetLE32(packet.data() + 30);
  return e;
}

Bytes SendTextPayload(uint8_t kind, uint32_t target, const std::string& text, uint32_t value) {
  ByteWriter w;
  w.U32(value);
  w.U8(kind);
  w.U32(target);
  w.ZString(text);
  return w.Take();
}

Bytes ChannelSwitchPayload(uint32_t channelID, const std::string& password) {
  ByteWriter w;
  w.U32(channelID);
  w.ShortString(29, password);
  return w.Take();
}

std::string DescribeCommand(const Bytes& packet) {
  if (packet.size() < kCommandHeaderSize || GetLE16(packet.data()) != kClassCommand) return "not a command";
  uint16_t type = GetLE16(packet.data() + kOffType);
  std::string s;
  if (auto e = ParseErrorReply(packet)) {
    return "error " + std::to_string(e->code) + " for command " + std::to_string(e->requestType) + " (sequence " +
           std::to_string(e->requestSequence) + ")";
  }
  auto player = [](const PlayerEntry& p) {
    return "#" + std::to_string(p.playerID) + " \"" + p.nickname + "\" channel " + std::to_string(p.channelID) +
           " cprivs " + std::to_string(p.channelPrivileges) + " privs " + std::to_string(p.playerPrivileges) +
           " flags " + std::to_string(p.playerFlags);
  };
  switch (type) {
    case cmdChannelList:
      if (auto l = ParseChannelList(packet)) {
        s = "channel list:";
        for (auto& c : *l)
          s += "\n  channel " + std::to_string(c.id) + " \"" + c.name + "\" parent " + std::to_string(c.parentID) +
               " flags " + std::to_string(c.flags) + " codec " + std::to_string(c.codec) + " max " +
               std::to_string(c.maxUsers) + " topic \"" + c.topic + "\"";
        return s;
      }
      break;
    case cmdPlayerList:
    case cmdPlayersInSwitchedChannel:
      if (auto l = ParsePlayerList(packet)) {
        s = type == cmdPlayerList ? "player list:" : "players in new channel:";
        for (auto& p : *l) s += "\n  player " + player(p);
        return s;
      }
      break;
    case cmdLoginEnd:
      return "login complete";
    case cmdPlayerEnteredScope:
      if (auto p = ParsePlayerEnteredScope(packet)) return "player entered: " + player(*p);
      break;
    case cmdPlayerLeftScope:
      if (auto n = ParsePlayerLeftScope(packet))
        return "player left: #" + std::to_string(n->playerID) + " reason " + std::to_string(n->reason) + " by #" +
               std::to_string(n->actorID) + (n->text.empty() ? "" : " \"" + n->text + "\"");
      break;
    case cmdTextMessage:
      if (auto m = ParseTextMessage(packet))
        return "text (kind " + std::to_string(m->kind) + ") from " + m->sender + ": " + m->text;
      break;
    case cmdPlayerSwitchedChannel:
    case cmdPlayerMovedToChannel:
      if (packet.size() >= 36)
        return std::string(type == cmdPlayerSwitchedChannel ? "player switched" : "player moved") + ": #" +
               std::to_string(GetLE32(&packet[24])) + " from channel " + std::to_string(GetLE32(&packet[28])) + " to " +
               std::to_string(GetLE32(&packet[32]));
      break;
    case cmdPlayerFlagsChanged:
      if (packet.size() >= 30)
        return "player flags: #" + std::to_string(GetLE32(&packet[24])) + " flags " +
               std::to_string(GetLE16(&packet[28]));
      break;
    case cmdChannelCreated:
      if (packet.size() >= 44) {
        ByteReader r(packet);
        r.Seek(28);
        auto c = ReadChannelEntry(r);
        return "channel created: " + std::to_string(c.id) + " \"" + c.name + "\" by #" +
               std::to_string(GetLE32(&packet[24]));
      }
      break;
    case cmdChannelDestroyed:
      if (packet.size() >= 30) return "channel destroyed: " + std::to_string(GetLE16(&packet[24]));
      break;
    default:
      break;
  }
  for (const auto& n : kCommandNames)
    if (n.type == type)
      return std::string(n.name) + " (command " + std::to_string(type) + ", " + std::to_string(packet.size()) +
             " bytes)";
  return "command " + std::to_string(type) + " (" + std::to_string(packet.size()) + " bytes)";
}

// ---- voice -------------------------------------------------------------------

PacketPtr BuildVoiceC2S(uint8_t kind, uint8_t format, uint32_t connectionID, uint32_t playerID, uint16_t voiceSequence,
                        const uint8_t* payload, size_t payloadSize, const std::vector<WhisperTarget>& targets) {
  ByteWriter w;
  w.U16(kClassVoiceC2S);
  w.U8(kind);
  w.U8(format);
  w.U32(connectionID);
  w.U32(playerID);
  w.U16(voiceSequence);
  w.U16(0);
  if (kind == vkWhisper) {
    w.U8(uint8_t(targets.size()));
    for (const auto& t : targets) {
      w.U8(t.type);
      w.U32(t.id);
    }
  }
  if (payloadSize) w.Raw(payload, payloadSize);
  const Bytes& b = w.Data();
  return std::make_unique<TPacket>(b.data(), b.size());
}

std::optional<VoicePacket> ParseVoiceS2C(const TPacketMemoryStream& p) {
  if (!p.IsVoiceS2C()) return std::nullopt;
  const uint8_t* d = p.Data();
  VoicePacket v;
  v.kind = d[kOffVoiceTarget];
  v.format = d[kOffVoiceFormat];
  v.connectionID = GetLE32(d + kOffConnectionID);
  v.playerID = GetLE32(d + kOffPlayerID);
  v.sequence = GetLE16(d + kOffVoiceSequence);
  v.spare = GetLE16(d + kOffVoiceSpare);
  v.speakerID = GetLE32(d + kOffVoiceSender);
  v.speakerSequence = GetLE16(d + kOffVoiceSenderSeq);
  v.payload.assign(d + kVoiceS2CHeaderSize, d + p.Size());
  return v;
}

}  // namespace vx::client
