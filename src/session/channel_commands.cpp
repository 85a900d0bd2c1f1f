// Channel commands of the voice protocol (TChannelCommands): creating,
// changing and destroying channels. The announcements every connected player
// receives about them are the voice server's (notifications.cpp).
//
// Every handler runs on the listener thread with the registry and channel
// locks held and receives its request already parsed (the dispatch table
// names each parser), so a request cut short inside its fixed fields never
// reaches it and changes nothing (the dispatch logs the parser's
// EShortRead); texts are read leniently (ReadString): one left out at the
// end reads as empty, and one without its terminator stops a byte short of
// the end. Each handler makes
// all its checks before its first change, so a refusal leaves channels and
// players as they were.
//
// Registered channels are written to the database as they change
// (SaveChannel); unregistered ones live only while the process runs, and an
// unregistered top-level channel goes, with its subchannels, as soon as its
// tree is empty (TVoiceServer::ClearChannelUp).
#include "session/channel_commands.h"

#include <vector>

#include "base/byte_io.h"
#include "base/result_codes.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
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

bool Has(uint16_t flags, uint16_t bit) { return (flags & bit) != 0; }

// The wording of the channel log lines: "registerred channel", "unregisterred
// subchannel", ...
std::string ChannelKind(const TChannel& c) {
  return std::string(c.IsRegistered() ? "registerred " : "unregisterred ") +
         (c.IsTopLevel() ? "channel" : "subchannel");
}

}  // namespace

// ---- create -----------------------------------------------------------------

void TChannelCommands::CMD_cs_ChannelCreate(TRequest& req, const ChannelCreateRequest& r) {
  const uint16_t flags = r.flags;
  const uint16_t codec = r.codec;
  const int32_t parentID = r.parentID;
  const uint16_t order = r.order;
  const uint16_t maxUsers = r.maxUsers;
  const std::string& name = r.name;
  const std::string& topic = r.topic;
  const std::string& description = r.description;
  const std::string& password = r.password;
  TClient* me = req.Player;

  if (vs_.channels.Channels.Count() > kMaxChannelCount) return req.Refuse(rcMaxRecordCount);
  if (codec <= kHighestCodec && !vs_.server.AllowedCodecs[codec]) return req.Refuse(rcCodecDisabled);
  TChannel* parent = nullptr;
  if (parentID != -1) {
    parent = vs_.channels.GetChannel(parentID);
    if (!parent) return req.Refuse(rcChannelIdMissing);
  }
  if (Has(me->PlayerPrivileges, ppChannelSticky) && !Has(me->PlayerPrivileges, ppServerAdmin))
    return req.Refuse(rcInsufficientRights);

  bool allowed;
  if (!parent) {
    allowed = vs_.PlayerHasPermission(
        me, Has(flags, cfUnregistered) ? upChannelCreateUnregisterred : upChannelCreateRegisterred);
    // The creator becomes channel admin of the new channel: what it may make
    // of it is what a channel admin may.
    if (Has(flags, cfModerated)) allowed = allowed && vs_.CheckClientCAPermission(me, upChannelCreateModerated);
    if (Has(flags, cfHierarchical)) allowed = allowed && vs_.CheckClientCAPermission(me, upChannelCreateSubchannels);
  } else {
    allowed = vs_.CheckClientChannelPermission(parent, me, upChannelCreateSubchannels);
  }
  if (Has(flags, cfDefault)) allowed = allowed && vs_.PlayerHasPermission(me, upChannelCreateDefault);
  if (!allowed) return req.Refuse(rcInsufficientRights);
  // The default channel is where every player can always go, also after a
  // restart: it must be stored, so it cannot be unregistered.
  if (Has(flags, cfDefault) && Has(flags, cfUnregistered)) return req.Refuse(rcBadArgument);
  if (parent && !Has(me->PlayerPrivileges, ppRegistered)) {
    size_t subchannels = 0;
    for (size_t i = 0; i < vs_.channels.Channels.Count(); ++i)
      if (vs_.channels.Channels.Item(i)->ParentID == parent->ID) ++subchannels;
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
  record->Order = vs_.CheckClientChannelPermission(record.get(), me, upChannelEditOrder) ? order : kDefaultOrder;

  const int32_t id = vs_.channels.AddChannel(std::move(record));
  if (id < 0) return req.Refuse(static_cast<TResultCode>(id));
  TChannel* channel = vs_.channels.GetChannel(id);
  if (!channel) return;
  const std::vector<int32_t> changed = vs_.channels.ChangedIDs;
  for (int32_t changedID : changed) {
    // Only the former default channel lands here: it lost its flag, and the
    // next start must not find two default rows.
    TChannel* other = vs_.channels.GetChannel(changedID);
    if (other && other->IsRegistered()) vs_.channels.SaveChannel(other);
    vs_.CMD_sc_NotifyChannelPropertiesChanged(other, me->PlayerID);
  }
  if (Has(channel->Flags, cfDefault)) channel->MaxUsers = vs_.server.MaxUsers;

  me->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
  vs_.CMD_sc_NotifyPlayerFlagsChanged(me);
  vs_.CMD_sc_NotifyChannelCreated(id, me->PlayerID);

  const uint16_t previousPrivileges = me->ChannelPrivileges;
  me->ChannelPrivileges = cpChannelAdmin;
  vs_.channels.SetChannelAttribs(channel, me);
  // A registered player keeps its place when it creates a registered
  // channel: it is its own channel admin there the next time it comes.
  const bool moves =
      channel->IsTopLevel() && (!Has(me->PlayerPrivileges, ppRegistered) || !channel->IsRegistered());
  if (moves) {
    const int32_t oldChannelID = me->ChannelID;
    me->ChannelID = id;
    vs_.CMD_sc_NotifyPlayerSwitchedChannel(me, oldChannelID, id);
    vs_.channels.ClientLeftChannel(vs_.channels.GetChannel(oldChannelID), me);
    vs_.channels.ClientJoinedChannel(channel, me);
    vs_.ClearChannelUp(vs_.channels.GetTopChannelId(oldChannelID), req.Player->PlayerID);
  } else {
    me->ChannelPrivileges = previousPrivileges;
  }

  const bool logIt = channel->IsRegistered() ? Settings.LogChannelRegistered.load()
                                             : Settings.LogChannelUnregistered.load();
  if (logIt)
    vs_.LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
                  ChannelKind(*channel) + " created [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
                  {channel->Name, me->NickName.str(), me->LoginName.str()});
}

// ---- simple changes ---------------------------------------------------------

void TChannelCommands::CMD_cs_ChannelChangePassword(TRequest& req, const ChannelPasswordRequest& r) {
  const int32_t channelID = r.channelID;
  const std::string password = CutText(r.password, kChannelPasswordMax);
  TClient* me = req.Player;

  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!vs_.CheckClientChannelPermission(channel, me, upChannelEditPassword)) return req.Refuse(rcInsufficientRights);
  // A subchannel is entered with its parent's password.
  if (!channel->IsTopLevel() && !password.empty()) return req.Refuse(rcSubchannelNoPassword);

  channel->Password = password;
  if (password.empty())
    channel->Flags &= static_cast<uint16_t>(~cfHasPassword);
  else
    channel->Flags |= cfHasPassword;
  vs_.SendTo(BuildChannelPasswordChanged(AddressOf(*me)));
  if (channel->IsRegistered()) vs_.channels.SaveChannel(channel);
  vs_.CMD_sc_NotifyChannelPropertiesChanged(channel, me->PlayerID);
}

void TChannelCommands::CMD_cs_ChannelChangeName(TRequest& req, const ChannelTextRequest& r) {
  const int32_t channelID = r.channelID;
  const std::string name = CutText(r.text, kChannelNameMax);
  TClient* me = req.Player;

  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!vs_.CheckClientChannelPermission(channel, me, upChannelEditName)) return req.Refuse(rcInsufficientRights);
  if (name.empty()) return req.Refuse(rcChannelExists);
  const TChannel* same = vs_.channels.GetChannelByName(name, channel->ParentID);
  if (same && same != channel) return req.Refuse(rcChannelExists);

  channel->Name = name;
  if (channel->IsRegistered()) vs_.channels.SaveChannel(channel);
  vs_.CMD_sc_NotifyChannelNameChanged(channel, me->PlayerID);
}

void TChannelCommands::CMD_cs_ChannelChangeTopic(TRequest& req, const ChannelTextRequest& r) {
  const int32_t channelID = r.channelID;
  const std::string topic = CutText(r.text, kTopicMax);
  TClient* me = req.Player;

  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!vs_.CheckClientChannelPermission(channel, me, upChannelEditTopic)) return req.Refuse(rcInsufficientRights);
  channel->Topic = topic;
  if (channel->IsRegistered()) vs_.channels.SaveChannel(channel);
  vs_.CMD_sc_NotifyChannelTopicChanged(channel, me->PlayerID);
}

void TChannelCommands::CMD_cs_ChannelChangeDescription(TRequest& req, const ChannelTextRequest& r) {
  const int32_t channelID = r.channelID;
  const std::string description = CutText(r.text, kDescriptionMax);
  TClient* me = req.Player;

  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!vs_.CheckClientChannelPermission(channel, me, upChannelEditDescription)) return req.Refuse(rcInsufficientRights);
  channel->Description = description;
  if (channel->IsRegistered()) vs_.channels.SaveChannel(channel);
  vs_.CMD_sc_NotifyChannelDescriptionChanged(channel, me->PlayerID);
}

void TChannelCommands::CMD_cs_ChannelChangeMaxUsers(TRequest& req, const ChannelValueRequest& r) {
  const int32_t channelID = r.channelID;
  const uint16_t maxUsers = r.value;
  TClient* me = req.Player;

  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!vs_.CheckClientChannelPermission(channel, me, upChannelEditMaxUsers)) return req.Refuse(rcInsufficientRights);
  channel->MaxUsers = maxUsers;
  if (channel->IsRegistered()) vs_.channels.SaveChannel(channel);
  vs_.CMD_sc_NotifyChannelMaxUsersChanged(channel, me->PlayerID);
}

void TChannelCommands::CMD_cs_ChannelChangeOrder(TRequest& req, const ChannelValueRequest& r) {
  const int32_t channelID = r.channelID;
  const uint16_t order = r.value;
  TClient* me = req.Player;

  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  if (!vs_.CheckClientChannelPermission(channel, me, upChannelEditOrder)) return req.Refuse(rcInsufficientRights);
  channel->Order = order;
  if (channel->IsRegistered()) vs_.channels.SaveChannel(channel);
  vs_.CMD_sc_NotifyChannelOrderChanged(channel, me->PlayerID);
}

// ---- destroy ----------------------------------------------------------------

void TChannelCommands::CMD_cs_ChannelDestroy(TRequest& req, const ChannelDestroyRequest& r) {
  const int32_t channelID = r.channelID;
  TClient* me = req.Player;

  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  TChannel* parent = channel->IsTopLevel() ? nullptr : vs_.channels.GetChannel(channel->ParentID);
  if (!vs_.CheckClientChannelPermission(channel, me, upChannelDelete) &&
      !(parent && vs_.CheckClientChannelPermission(parent, me, upChannelDelete)))
    return req.Refuse(rcInsufficientRights);
  if (vs_.CheckChannelTreeForPlayers(channel)) return req.Refuse(rcChannelNotEmpty);
  if (Has(channel->Flags, cfDefault)) return req.Refuse(rcDefaultChannelUndeletable);

  // The record goes with the tree: keep what the log line needs.
  const std::string kind = ChannelKind(*channel);
  const std::string name = channel->Name;
  const bool registered = channel->IsRegistered();
  const TResultCode result = vs_.channels.DeleteChannelTree(channelID);
  if (result != rcOK) return req.Refuse(result);
  if (registered ? Settings.LogChannelRegistered.load() : Settings.LogChannelUnregistered.load())
    vs_.LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
                  kind + " destroyed [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
                  {name, me->NickName.str(), me->LoginName.str()});
  const std::vector<int32_t> changed = vs_.channels.ChangedIDs;
  for (int32_t id : changed) vs_.CMD_sc_NotifyChannelDestroyed(id, me->PlayerID);
}

// ---- properties -------------------------------------------------------------

void TChannelCommands::CMD_cs_ChannelChangeProperties(TRequest& req, const ChannelPropertiesRequest& r) {
  const int32_t channelID = r.channelID;
  uint16_t n = r.flags;
  const uint16_t codec = r.codec;
  TClient* me = req.Player;

  TChannel* channel = vs_.channels.GetChannel(channelID);
  if (!channel) return req.Refuse(rcChannelIdMissing);
  const uint16_t o = channel->Flags;
  auto turnsOn = [&](uint16_t bit) { return !Has(o, bit) && Has(n, bit); };
  auto turnsOff = [&](uint16_t bit) { return Has(o, bit) && !Has(n, bit); };
  auto toggles = [&](uint16_t bit) { return Has(o, bit) != Has(n, bit); };
  auto may = [&](int permission) VX_EVENT_LOCKS(vs_) { return vs_.CheckClientChannelPermission(channel, me, permission); };

  // Subchannels take their flags from the parent.
  if (!channel->IsTopLevel() && n != o) return req.Refuse(rcSubchannelFlagsFixed);
  if (codec != channel->Codec && !may(upChannelEditCodec)) return req.Refuse(rcInsufficientRights);
  if (turnsOn(cfUnregistered) && !(may(upChannelCreateUnregisterred) && may(upChannelCreateRegisterred)))
    return req.Refuse(rcInsufficientRights);
  if (turnsOff(cfUnregistered) && !may(upChannelCreateRegisterred)) return req.Refuse(rcInsufficientRights);
  if (toggles(cfModerated) && !may(upChannelCreateModerated)) return req.Refuse(rcInsufficientRights);
  if (toggles(cfHierarchical) && !may(upChannelCreateSubchannels)) return req.Refuse(rcInsufficientRights);
  if (turnsOff(cfHasPassword) && !may(upChannelEditPassword)) return req.Refuse(rcInsufficientRights);
  // A password is set with its own command, never by a flag alone.
  if (turnsOn(cfHasPassword)) return req.Refuse(rcInsufficientRights);
  if (turnsOn(cfDefault) && !vs_.PlayerHasPermission(me, upChannelCreateDefault))
    return req.Refuse(rcInsufficientRights);
  // These refusals come before any change, so a refused request never
  // leaves a channel half changed (without its password, or unregistered)
  // and unannounced.
  if (turnsOff(cfHierarchical) && vs_.channels.HasSubChannels(channel)) return req.Refuse(rcSubchannelsPresent);
  if (turnsOff(cfDefault)) return req.Refuse(rcDefaultChannelUndeletable);

  // The default channel is always registered: an unregistered one would
  // lose its row, and the next start would find no default channel.
  if (Has(n, cfDefault)) n &= static_cast<uint16_t>(~cfUnregistered);
  if (!Has(n, cfHasPassword)) channel->Password.clear();

  if (turnsOn(cfUnregistered)) {
    if (Settings.LogChannelUnregistered)
      vs_.LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
                    "channel set to unregisterred [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
                    {channel->Name, me->NickName.str(), me->LoginName.str()});
    channel = vs_.UnregisterChannel(channel, me->PlayerID);
    if (!channel) return;  // it was empty and is gone
  } else if (turnsOff(cfUnregistered)) {
    if (Settings.LogChannelUnregistered)
      vs_.LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
                    "channel set to registerred [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
                    {channel->Name, me->NickName.str(), me->LoginName.str()});
  }

  if (turnsOn(cfDefault)) {
    TChannel* oldDefault = vs_.channels.GetDefaultChannelAsPointer();
    if (oldDefault && oldDefault != channel) {
      oldDefault->Flags &= static_cast<uint16_t>(~cfDefault);
      if (oldDefault->IsRegistered()) vs_.channels.SaveChannel(oldDefault);
      vs_.CMD_sc_NotifyChannelPropertiesChanged(oldDefault, me->PlayerID);
    }
  }

  const bool unmoderated = turnsOff(cfModerated);
  if (unmoderated) {
    vs_.channels.ClearModeratedChannelAttribs(channel);
    vs_.RemoveModeratedFlags(channel->ID);
  }

  channel->Flags = n;
  channel->Codec = codec;
  if (channel->IsRegistered()) {
    vs_.channels.SaveChannel(channel);
    vs_.channels.UpdateChannelAttribs(channel, vs_.clients);
  }
  vs_.CMD_sc_NotifyChannelPropertiesChanged(channel, me->PlayerID);
  if (turnsOn(cfDefault)) {
    channel->MaxUsers = vs_.server.MaxUsers;
    vs_.CMD_sc_NotifyChannelMaxUsersChanged(channel, 0);
  }

  vs_.PushChangeToSubChannels(channel, me->PlayerID, unmoderated);
}

}  // namespace vx
