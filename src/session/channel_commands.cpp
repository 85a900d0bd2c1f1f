// Channel commands of the voice protocol and their notifications: creating,
// changing and destroying channels, and the announcements every connected
// player receives about them.
//
// Every handler runs on the listener thread with the registry and channel
// locks held. Each one reads its whole request before it looks at anything
// else, so a request cut short inside its fixed fields (ByteReader throws
// EShortRead, logged by the dispatch wrapper) changes nothing; texts are read
// leniently (ReadString): one left out at the end reads as empty, and one
// without its terminator stops a byte short of the end. Each handler makes
// all its checks before its first change, so a refusal leaves channels and
// players as they were.
//
// Registered channels are written to the database as they change
// (SaveChannel); unregistered ones live only while the process runs, and an
// unregistered top-level channel goes, with its subchannels, as soon as its
// tree is empty (ClearChannelUp in listener.cpp).
#include <vector>

#include "base/byte_io.h"
#include "base/result_codes.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "session/listener.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {
namespace {


// The voice protocol refuses new channels above this count.
constexpr size_t kMaxChannelCount = 1001;
// Order of a new channel whose creator may not choose one.
constexpr uint16_t kDefaultOrder = 3200;
// Longest topic and description a client may set, at creation and later.
constexpr size_t kTopicMax = 256;
constexpr size_t kDescriptionMax = 4096;
// What one player without an account can add to the tree. Its new top-level
// channel takes it along, so the channel it made before goes as soon as
// nobody is left in it: such a player keeps one tree of its own at a time,
// and may give a tree at most this many subchannels. With the texts cut as
// above, that is at most 17 channels of about 4.4 KB each. Otherwise one
// anonymous player could fill the list up to the channel limit, which every
// login must then receive and which stops everybody else creating channels.
constexpr size_t kMaxSubchannelsByUnregistered = 16;
// Highest codec number of the codec table; higher numbers are not checked.
constexpr uint16_t kHighestCodec = 12;

// Refusal of a property change that would alter a subchannel's flags; the
// result-code table has no text for it.
constexpr int32_t kSubchannelFlagsFixed = -123;


bool Has(uint16_t flags, uint16_t bit) { return (flags & bit) != 0; }

// The wording of the channel log lines: "registerred channel", "unregisterred
// subchannel", ...
std::string ChannelKind(const TChannel& c) {
  return std::string(c.IsRegistered() ? "registerred " : "unregisterred ") +
         (c.IsTopLevel() ? "channel" : "subchannel");
}

}  // namespace

// ---- notifications ----------------------------------------------------------

void TVoiceServer::CMD_sc_NotifyChannelCreated(int32_t channelID, int32_t actorID) {
  TChannel* c = channels.GetChannel(channelID);
  if (!c) return;
  // The fixed part is 20 bytes after the header; the three texts follow.
  const size_t payload = 20 + c->Name.size() + 1 + c->Topic.size() + 1 + c->Description.size() + 1;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    PacketPtr packet = NewPacketTo(*p, 110, payload);
    packet->SetU32At(24, static_cast<uint32_t>(actorID));
    packet->SetU32At(28, static_cast<uint32_t>(c->ID));
    packet->SetU16At(32, c->Flags);
    packet->SetU16At(34, c->Codec);
    packet->SetU32At(36, static_cast<uint32_t>(c->ParentID));
    packet->SetU16At(40, c->Order);
    packet->SetU16At(42, c->MaxUsers);
    packet->SetPosition(44);
    packet->WriteString(c->Name);
    packet->WriteString(c->Topic);
    packet->WriteString(c->Description);
    SendTo(std::move(packet));
  }
}

namespace {
// Id, actor and one text: the layout of the name, topic and description
// notifications.
void SendChannelText(TVoiceServer& l, TClients& clients, uint16_t type, const TChannel& c, int32_t actorID,
                     const std::string& text) REQUIRES(clients.Section()) {
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    PacketPtr packet = TVoiceServer::NewPacketTo(*p, type, 8 + text.size() + 1);
    packet->SetU32At(24, static_cast<uint32_t>(c.ID));
    packet->SetU32At(28, static_cast<uint32_t>(actorID));
    packet->SetPosition(32);
    packet->WriteString(text);
    l.SendTo(std::move(packet));
  }
}

// Id, one 16-bit value and the actor: the layout of the max-users and order
// notifications.
void SendChannelValue(TVoiceServer& l, TClients& clients, uint16_t type, const TChannel& c, uint16_t value,
                      int32_t actorID) REQUIRES(clients.Section()) {
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    PacketPtr packet = TVoiceServer::NewPacketTo(*p, type, 10);
    packet->SetU32At(24, static_cast<uint32_t>(c.ID));
    packet->SetU16At(28, value);
    packet->SetU32At(30, static_cast<uint32_t>(actorID));
    l.SendTo(std::move(packet));
  }
}
}  // namespace

void TVoiceServer::CMD_sc_NotifyChannelNameChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelText(*this, clients, 111, *channel, actorID, channel->Name);
}

void TVoiceServer::CMD_sc_NotifyChannelTopicChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelText(*this, clients, 112, *channel, actorID, channel->Topic);
}

void TVoiceServer::CMD_sc_NotifyChannelDescriptionChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelText(*this, clients, 114, *channel, actorID, channel->Description);
}

void TVoiceServer::CMD_sc_NotifyChannelMaxUsersChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelValue(*this, clients, 116, *channel, channel->MaxUsers, actorID);
}

void TVoiceServer::CMD_sc_NotifyChannelOrderChanged(TChannel* channel, int32_t actorID) {
  if (channel) SendChannelValue(*this, clients, 117, *channel, channel->Order, actorID);
}

void TVoiceServer::CMD_sc_NotifyChannelPropertiesChanged(TChannel* channel, int32_t actorID) {
  if (!channel) return;
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    PacketPtr packet = NewPacketTo(*p, 113, 12);
    packet->SetU32At(24, static_cast<uint32_t>(channel->ID));
    packet->SetU16At(28, channel->Flags);
    packet->SetU16At(30, channel->Codec);
    packet->SetU32At(32, static_cast<uint32_t>(actorID));
    SendTo(std::move(packet));
  }
  if (Has(channel->Flags, cfModerated)) return;
  // In an unmoderated channel everybody speaks: voice requests, operator
  // and voice mean nothing there any more.
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (p->ChannelID != channel->ID) continue;
    if (Has(p->PlayerFlags, pfRequestsVoice)) {
      p->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
      CMD_sc_NotifyPlayerFlagsChanged(p);
    }
    if (Has(p->ChannelPrivileges, cpOperator)) {
      p->ChannelPrivileges &= static_cast<uint16_t>(~cpOperator);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(p, 0, kActionUnmoderated, kIndexOperator);
    }
    if (Has(p->ChannelPrivileges, cpVoice)) {
      p->ChannelPrivileges &= static_cast<uint16_t>(~cpVoice);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(p, 0, kActionUnmoderated, kIndexVoice);
    }
  }
}

void TVoiceServer::RemoveModeratedFlags(int32_t channelID) {
  static constexpr struct {
    uint16_t Bit;
    uint8_t Index;
  } kModeratedPrivileges[] = {{cpOperator, kIndexOperator},
                              {cpVoice, kIndexVoice},
                              {cpAutoOperator, kIndexAutoOperator},
                              {cpAutoVoice, kIndexAutoVoice}};
  for (size_t i = 0; i < clients.Players.Count(); ++i) {
    TClient* p = clients.Players.Item(i);
    if (!channels.SameChannelTree(p->ChannelID, channelID)) continue;
    for (const auto& m : kModeratedPrivileges) {
      if (!Has(p->ChannelPrivileges, m.Bit)) continue;
      p->ChannelPrivileges &= static_cast<uint16_t>(~m.Bit);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(p, 0, kActionUnmoderated, m.Index);
    }
  }
}

// ---- create -----------------------------------------------------------------

void TVXUDPListener::CMD_cs_ChannelCreate(TRequest& req) {
  ByteReader& r = req.Reader;
  r.Skip(4);  // not interpreted
  const uint16_t flags = r.U16();
  const uint16_t codec = r.U16();
  const int32_t parentID = r.I32();
  const uint16_t order = r.U16();
  const uint16_t maxUsers = r.U16();
  const std::string name = r.ReadString();
  const std::string topic = r.ReadString();
  const std::string description = r.ReadString();
  const std::string password = r.ReadString();
  TClient* me = req.Player;

  if (channels.Channels.Count() > kMaxChannelCount) return req.Refuse(rcMaxRecordCount);
  if (codec <= kHighestCodec && !server.AllowedCodecs[codec]) return req.Refuse(rcCodecDisabled);
  TChannel* parent = nullptr;
  if (parentID != -1) {
    parent = channels.GetChannel(parentID);
    if (!parent) return req.Refuse(rcChannelIdMissing);
  }
  if (Has(me->PlayerPrivileges, ppChannelSticky) && !Has(me->PlayerPrivileges, ppServerAdmin))
    return req.Refuse(rcInsufficientRights);

  bool allowed;
  if (!parent) {
    allowed = PlayerHasPermission(
        me, Has(flags, cfUnregistered) ? upChannelCreateUnregisterred : upChannelCreateRegisterred);
    // The creator becomes channel admin of the new channel: what it may make
    // of it is what a channel admin may.
    if (Has(flags, cfModerated)) allowed = allowed && CheckClientCAPermission(me, upChannelCreateModerated);
    if (Has(flags, cfHierarchical)) allowed = allowed && CheckClientCAPermission(me, upChannelCreateSubchannels);
  } else {
    allowed = CheckClientChannelPermission(parent, me, upChannelCreateSubchannels);
  }
  if (Has(flags, cfDefault)) allowed = allowed && PlayerHasPermission(me, upChannelCreateDefault);
  if (!allowed) return req.Refuse(rcInsufficientRights);
  // The default channel is where every player can always go, also after a
  // restart: it must be stored, so it cannot be unregistered.
  if (Has(flags, cfDefault) && Has(flags, cfUnregistered)) return req.Refuse(rcBadArgument);
  if (parent && !Has(me->PlayerPrivileges, ppRegistered)) {
    size_t subchannels = 0;
    for (size_t i = 0; i < channels.Channels.Count(); ++i)
      if (channels.Channels.Item(i)->ParentID == parent->ID) ++subchannels;
    if (subchannels >= kMaxSubchannelsByUnregistered) return req.Refuse(rcMaxRecordCount);
  }

  TChannelPtr record = TChannels::NewChannel();
  if (!record) return;
  record->Flags = flags;
  record->Codec = codec;
  record->ParentID = parentID;
  record->MaxUsers = maxUsers;
  record->DBID = 0;
  record->DBParentID = parent ? parent->DBID : -1;
  record->Name = CutText(name, kChannelNameMax);
  record->Topic = CutText(topic, kTopicMax);
  record->Description = CutText(description, kDescriptionMax);
  record->Password = CutText(password, kChannelPasswordMax);
  // Nobody holds privileges in a channel that does not exist yet, so only a
  // channel admin of the parent (or a group right) lets the creator choose
  // the order.
  record->Order = CheckClientChannelPermission(record.get(), me, upChannelEditOrder) ? order : kDefaultOrder;

  const int32_t id = channels.AddChannel(std::move(record));
  if (id < 0) return req.Refuse(id);
  TChannel* channel = channels.GetChannel(id);
  if (!channel) return;
  const std::vector<int32_t> changed = channels.ChangedIDs;
  for (int32_t changedID : changed) {
    // Only the former default channel lands here: it lost its flag, and the
    // next start must not find two default rows.
    TChannel* other = channels.GetChannel(changedID);
    if (other && other->IsRegistered()) channels.SaveChannel(other);
    CMD_sc_NotifyChannelPropertiesChanged(other, me->PlayerID);
  }
  if (Has(channel->Flags, cfDefault)) channel->MaxUsers = server.MaxUsers;

  me->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
  CMD_sc_NotifyPlayerFlagsChanged(me);
  CMD_sc_NotifyChannelCreated(id, me->PlayerID);

  const uint16_t previousPrivileges = me->ChannelPrivileges;
  me->ChannelPrivileges = cpChannelAdmin;
  channels.SetChannelAttribs(channel, me);
  // A registered player keeps its place when it creates a registered
  // channel: it is its own channel admin there the next time it comes.
  const bool moves =
      channel->IsTopLevel() && (!Has(me->PlayerPrivileges, ppRegistered) || !channel->IsRegistered());
  if (moves) {
    const int32_t oldChannelID = me->ChannelID;
    me->ChannelID = id;
    CMD_sc_NotifyPlayerSwitchedChannel(me, oldChannelID, id);
    channels.ClientLeftChannel(channels.GetChannel(oldChannelID), me);
    channels.ClientJoinedChannel(channel, me);
    ClearChannelUp(channels.GetTopChannelId(oldChannelID), req.Player->PlayerID);
  } else {
    me->ChannelPrivileges = previousPrivileges;
  }

  const bool logIt = channel->IsRegistered() ? Settings.LogChannelRegistered.load()
                                             : Settings.LogChannelUnregistered.load();
  if (logIt)
    LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
              ChannelKind(*channel) + " created [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
              {channel->Name, me->NickName.str(), me->LoginName.str()});
}

// ---- simple changes ---------------------------------------------------------

void TVXUDPListener::CMD_cs_ChannelChangePassword(TRequest& req) {
  ByteReader& r = req.Reader;
  const int32_t channelID = r.I32();
  const std::string password = CutText(r.ShortString(29), kChannelPasswordMax);
  TClient* me = req.Player;

  TChannel* channel = channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!CheckClientChannelPermission(channel, me, upChannelEditPassword)) return req.Refuse(rcInsufficientRights);
  // A subchannel is entered with its parent's password.
  if (!channel->IsTopLevel() && !password.empty()) return req.Refuse(rcSubchannelNoPassword);

  channel->Password = password;
  if (password.empty())
    channel->Flags &= static_cast<uint16_t>(~cfHasPassword);
  else
    channel->Flags |= cfHasPassword;
  PacketPtr ack = NewPacketTo(*me, 204, 4);
  ack->SetU32At(24, 0);
  SendTo(std::move(ack));
  if (channel->IsRegistered()) channels.SaveChannel(channel);
  CMD_sc_NotifyChannelPropertiesChanged(channel, me->PlayerID);
}

void TVXUDPListener::CMD_cs_ChannelChangeName(TRequest& req) {
  ByteReader& r = req.Reader;
  const int32_t channelID = r.I32();
  const std::string name = CutText(r.ReadString(), kChannelNameMax);
  TClient* me = req.Player;

  TChannel* channel = channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!CheckClientChannelPermission(channel, me, upChannelEditName)) return req.Refuse(rcInsufficientRights);
  if (name.empty()) return req.Refuse(rcChannelExists);
  const TChannel* same = channels.GetChannelByName(name, channel->ParentID);
  if (same && same != channel) return req.Refuse(rcChannelExists);

  channel->Name = name;
  if (channel->IsRegistered()) channels.SaveChannel(channel);
  CMD_sc_NotifyChannelNameChanged(channel, me->PlayerID);
}

void TVXUDPListener::CMD_cs_ChannelChangeTopic(TRequest& req) {
  ByteReader& r = req.Reader;
  const int32_t channelID = r.I32();
  const std::string topic = CutText(r.ReadString(), kTopicMax);
  TClient* me = req.Player;

  TChannel* channel = channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!CheckClientChannelPermission(channel, me, upChannelEditTopic)) return req.Refuse(rcInsufficientRights);
  channel->Topic = topic;
  if (channel->IsRegistered()) channels.SaveChannel(channel);
  CMD_sc_NotifyChannelTopicChanged(channel, me->PlayerID);
}

void TVXUDPListener::CMD_cs_ChannelChangeDescription(TRequest& req) {
  ByteReader& r = req.Reader;
  const int32_t channelID = r.I32();
  const std::string description = CutText(r.ReadString(), kDescriptionMax);
  TClient* me = req.Player;

  TChannel* channel = channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!CheckClientChannelPermission(channel, me, upChannelEditDescription)) return req.Refuse(rcInsufficientRights);
  channel->Description = description;
  if (channel->IsRegistered()) channels.SaveChannel(channel);
  CMD_sc_NotifyChannelDescriptionChanged(channel, me->PlayerID);
}

void TVXUDPListener::CMD_cs_ChannelChangeMaxUsers(TRequest& req) {
  ByteReader& r = req.Reader;
  const int32_t channelID = r.I32();
  const uint16_t maxUsers = r.U16();
  TClient* me = req.Player;

  TChannel* channel = channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!CheckClientChannelPermission(channel, me, upChannelEditMaxUsers)) return req.Refuse(rcInsufficientRights);
  channel->MaxUsers = maxUsers;
  if (channel->IsRegistered()) channels.SaveChannel(channel);
  CMD_sc_NotifyChannelMaxUsersChanged(channel, me->PlayerID);
}

void TVXUDPListener::CMD_cs_ChannelChangeOrder(TRequest& req) {
  ByteReader& r = req.Reader;
  const int32_t channelID = r.I32();
  const uint16_t order = r.U16();
  TClient* me = req.Player;

  TChannel* channel = channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!CheckClientChannelPermission(channel, me, upChannelEditOrder)) return req.Refuse(rcInsufficientRights);
  channel->Order = order;
  if (channel->IsRegistered()) channels.SaveChannel(channel);
  CMD_sc_NotifyChannelOrderChanged(channel, me->PlayerID);
}

// ---- destroy ----------------------------------------------------------------

void TVXUDPListener::CMD_cs_ChannelDestroy(TRequest& req) {
  ByteReader& r = req.Reader;
  const int32_t channelID = r.I32();
  TClient* me = req.Player;

  TChannel* channel = channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  TChannel* parent = channel->IsTopLevel() ? nullptr : channels.GetChannel(channel->ParentID);
  if (!CheckClientChannelPermission(channel, me, upChannelDelete) &&
      !(parent && CheckClientChannelPermission(parent, me, upChannelDelete)))
    return req.Refuse(rcInsufficientRights);
  if (CheckChannelTreeForPlayers(channel)) return req.Refuse(rcChannelNotEmpty);
  if (Has(channel->Flags, cfDefault)) return req.Refuse(rcDefaultChannelUndeletable);

  // The record goes with the tree: keep what the log line needs.
  const std::string kind = ChannelKind(*channel);
  const std::string name = channel->Name;
  const bool registered = channel->IsRegistered();
  const int32_t result = channels.DeleteChannelTree(channelID);
  if (result < 0) return req.Refuse(result);
  if (registered ? Settings.LogChannelRegistered.load() : Settings.LogChannelUnregistered.load())
    LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
              kind + " destroyed [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
              {name, me->NickName.str(), me->LoginName.str()});
  const std::vector<int32_t> changed = channels.ChangedIDs;
  for (int32_t id : changed) CMD_sc_NotifyChannelDestroyed(id, me->PlayerID);
}

// ---- properties -------------------------------------------------------------

void TVXUDPListener::CMD_cs_ChannelChangeProperties(TRequest& req) {
  ByteReader& r = req.Reader;
  const int32_t channelID = r.I32();
  uint16_t n = r.U16();
  const uint16_t codec = r.U16();
  TClient* me = req.Player;

  TChannel* channel = channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  const uint16_t o = channel->Flags;
  auto turnsOn = [&](uint16_t bit) { return !Has(o, bit) && Has(n, bit); };
  auto turnsOff = [&](uint16_t bit) { return Has(o, bit) && !Has(n, bit); };
  auto toggles = [&](uint16_t bit) { return Has(o, bit) != Has(n, bit); };
  auto may = [&](int permission) VX_EVENT_LOCKS { return CheckClientChannelPermission(channel, me, permission); };

  // Subchannels take their flags from the parent.
  if (!channel->IsTopLevel() && n != o) return req.Refuse(kSubchannelFlagsFixed);
  if (codec != channel->Codec && !may(upChannelEditCodec)) return req.Refuse(rcInsufficientRights);
  if (turnsOn(cfUnregistered) && !(may(upChannelCreateUnregisterred) && may(upChannelCreateRegisterred)))
    return req.Refuse(rcInsufficientRights);
  if (turnsOff(cfUnregistered) && !may(upChannelCreateRegisterred)) return req.Refuse(rcInsufficientRights);
  if (toggles(cfModerated) && !may(upChannelCreateModerated)) return req.Refuse(rcInsufficientRights);
  if (toggles(cfHierarchical) && !may(upChannelCreateSubchannels)) return req.Refuse(rcInsufficientRights);
  if (turnsOff(cfHasPassword) && !may(upChannelEditPassword)) return req.Refuse(rcInsufficientRights);
  // A password is set with its own command, never by a flag alone.
  if (turnsOn(cfHasPassword)) return req.Refuse(rcInsufficientRights);
  if (turnsOn(cfDefault) && !PlayerHasPermission(me, upChannelCreateDefault)) return req.Refuse(rcInsufficientRights);
  // These refusals come before any change, so a refused request never
  // leaves a channel half changed (without its password, or unregistered)
  // and unannounced.
  if (turnsOff(cfHierarchical) && channels.HasSubChannels(channel)) return req.Refuse(rcSubchannelsPresent);
  if (turnsOff(cfDefault)) return req.Refuse(rcDefaultChannelUndeletable);

  // The default channel is always registered: an unregistered one would
  // lose its row, and the next start would find no default channel.
  if (Has(n, cfDefault)) n &= static_cast<uint16_t>(~cfUnregistered);
  if (!Has(n, cfHasPassword)) channel->Password.clear();

  if (turnsOn(cfUnregistered)) {
    if (Settings.LogChannelUnregistered)
      LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
                "channel set to unregisterred [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
                {channel->Name, me->NickName.str(), me->LoginName.str()});
    channel = UnregisterChannel(channel, me->PlayerID);
    if (!channel) return;  // it was empty and is gone
  } else if (turnsOff(cfUnregistered)) {
    if (Settings.LogChannelUnregistered)
      LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
                "channel set to registerred [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
                {channel->Name, me->NickName.str(), me->LoginName.str()});
  }

  if (turnsOn(cfDefault)) {
    TChannel* oldDefault = channels.GetDefaultChannelAsPointer();
    if (oldDefault && oldDefault != channel) {
      oldDefault->Flags &= static_cast<uint16_t>(~cfDefault);
      if (oldDefault->IsRegistered()) channels.SaveChannel(oldDefault);
      CMD_sc_NotifyChannelPropertiesChanged(oldDefault, me->PlayerID);
    }
  }

  const bool unmoderated = turnsOff(cfModerated);
  if (unmoderated) {
    channels.ClearModeratedChannelAttribs(channel);
    RemoveModeratedFlags(channel->ID);
  }

  channel->Flags = n;
  channel->Codec = codec;
  if (channel->IsRegistered()) {
    channels.SaveChannel(channel);
    channels.UpdateChannelAttribs(channel, clients);
  }
  CMD_sc_NotifyChannelPropertiesChanged(channel, me->PlayerID);
  if (turnsOn(cfDefault)) {
    channel->MaxUsers = server.MaxUsers;
    CMD_sc_NotifyChannelMaxUsersChanged(channel, 0);
  }

  PushChangeToSubChannels(channel, me->PlayerID, unmoderated);
}

}  // namespace vx
