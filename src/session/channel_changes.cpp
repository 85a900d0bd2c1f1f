// The channel changes of the voice server (TVoiceServer): creating a channel,
// changing one of its values or its properties, destroying it. The voice
// commands of channel_commands.cpp ask for them in a player's name, the
// external commands in an administrator's; both get the same checks, the
// same stored rows and the same announcements.
//
// Everything runs on the listener thread with the registry and channel locks
// held. Registered channels are written to the database as they change
// (SaveChannel); unregistered ones live only while the process runs, and an
// unregistered top-level channel goes, with its subchannels, as soon as its
// tree is empty (ClearChannelUp).
#include <vector>

#include "base/byte_io.h"
#include "base/result_codes.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "session/voice_server.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {
namespace {

// The voice protocol refuses new channels above this count.
constexpr size_t kMaxChannelCount = 1001;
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

// What each single-value change needs: the right, and for texts the length
// they are cut to.
struct TValueRule {
  TChannelValue What;
  int Permission;
  size_t TextMax;  // 0: a number
};
constexpr TValueRule kValueRules[] = {
    {TChannelValue::Password, upChannelEditPassword, kChannelPasswordMax},
    {TChannelValue::Name, upChannelEditName, kChannelNameMax},
    {TChannelValue::Topic, upChannelEditTopic, kChannelTopicMax},
    {TChannelValue::Description, upChannelEditDescription, kChannelDescriptionMax},
    {TChannelValue::MaxUsers, upChannelEditMaxUsers, 0},
    {TChannelValue::Order, upChannelEditOrder, 0},
};

const TValueRule& RuleOf(TChannelValue what) {
  for (const TValueRule& r : kValueRules)
    if (r.What == what) return r;
  return kValueRules[0];
}

std::string TextOf(const TChannelChange& change) { return CutText(change.text, RuleOf(change.what).TextMax); }

}  // namespace

bool TVoiceServer::IsConnectedPlayer(const TClient* c) {
  return c && c->PlayerID != 0 && clients.GetClient(c->PlayerID) == c;
}

// ---- create -----------------------------------------------------------------

TResultCode TVoiceServer::CreateChannel(TClient* me, const ChannelCreateRequest& r) {
  const uint16_t flags = r.flags;
  const uint16_t codec = r.codec;
  const int32_t parentID = r.parentID;

  if (channels.Channels.Count() > kMaxChannelCount) return rcMaxRecordCount;
  if (codec <= kHighestCodec && !server.AllowedCodecs[codec]) return rcCodecDisabled;
  TChannel* parent = nullptr;
  if (parentID != -1) {
    parent = channels.GetChannel(parentID);
    if (!parent) return rcChannelIdMissing;
  }
  if (Has(me->PlayerPrivileges, ppChannelSticky) && !Has(me->PlayerPrivileges, ppServerAdmin))
    return rcInsufficientRights;

  bool allowed;
  if (!parent) {
    allowed =
        PlayerHasPermission(me, Has(flags, cfUnregistered) ? upChannelCreateUnregisterred : upChannelCreateRegisterred);
    // The creator becomes channel admin of the new channel: what it may make
    // of it is what a channel admin may.
    if (Has(flags, cfModerated)) allowed = allowed && CheckClientCAPermission(me, upChannelCreateModerated);
    if (Has(flags, cfHierarchical)) allowed = allowed && CheckClientCAPermission(me, upChannelCreateSubchannels);
  } else {
    allowed = CheckClientChannelPermission(parent, me, upChannelCreateSubchannels);
  }
  if (Has(flags, cfDefault)) allowed = allowed && PlayerHasPermission(me, upChannelCreateDefault);
  if (!allowed) return rcInsufficientRights;
  // The default channel is where every player can always go, also after a
  // restart: it must be stored, so it cannot be unregistered.
  if (Has(flags, cfDefault) && Has(flags, cfUnregistered)) return rcBadArgument;
  if (parent && !Has(me->PlayerPrivileges, ppRegistered)) {
    size_t subchannels = 0;
    for (size_t i = 0; i < channels.Channels.Count(); ++i)
      if (channels.Channels.Item(i)->ParentID == parent->ID) ++subchannels;
    if (subchannels >= kMaxSubchannelsByUnregistered) return rcMaxRecordCount;
  }

  // NewChannel logs why it made none; the request then stays unanswered.
  TChannelPtr record = TChannels::NewChannel();
  if (!record) return rcOK;
  record->Flags = flags;
  record->Codec = codec;
  record->ParentID = parentID;
  record->MaxUsers = r.maxUsers;
  record->DBID = 0;
  record->DBParentID = parent ? parent->DBID : -1;
  record->Name = CutText(r.name, kChannelNameMax);
  record->Topic = CutText(r.topic, kChannelTopicMax);
  record->Description = CutText(r.description, kChannelDescriptionMax);
  record->Password = CutText(r.password, kChannelPasswordMax);
  // Nobody holds privileges in a channel that does not exist yet, so only a
  // channel admin of the parent (or a group right) lets the creator choose
  // the order.
  record->Order = CheckClientChannelPermission(record.get(), me, upChannelEditOrder) ? r.order : kDefaultChannelOrder;

  const int32_t id = channels.AddChannel(std::move(record));
  if (id < 0) return static_cast<TResultCode>(id);
  TChannel* channel = channels.GetChannel(id);
  if (!channel) return rcOK;
  const std::vector<int32_t> changed = channels.ChangedIDs;
  for (int32_t changedID : changed) {
    // Only the former default channel lands here: it lost its flag, and the
    // next start must not find two default rows.
    TChannel* other = channels.GetChannel(changedID);
    if (other && other->IsRegistered()) channels.SaveChannel(other);
    CMD_sc_NotifyChannelPropertiesChanged(other, me->PlayerID);
  }
  if (Has(channel->Flags, cfDefault)) channel->MaxUsers = server.MaxUsers;

  // An administrator is no player: it neither asks for voice nor holds
  // privileges in a channel or sits in one.
  const bool player = IsConnectedPlayer(me);
  if (player) {
    me->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
    CMD_sc_NotifyPlayerFlagsChanged(me);
  }
  CMD_sc_NotifyChannelCreated(id, me->PlayerID);

  if (player) {
    const uint16_t previousPrivileges = me->ChannelPrivileges;
    me->ChannelPrivileges = cpChannelAdmin;
    channels.SetChannelAttribs(channel, me);
    // A registered player keeps its place when it creates a registered
    // channel: it is its own channel admin there the next time it comes.
    const bool moves = channel->IsTopLevel() && (!Has(me->PlayerPrivileges, ppRegistered) || !channel->IsRegistered());
    if (moves) {
      const int32_t oldChannelID = me->ChannelID;
      me->ChannelID = id;
      CMD_sc_NotifyPlayerSwitchedChannel(me, oldChannelID, id);
      channels.ClientLeftChannel(channels.GetChannel(oldChannelID), me);
      channels.ClientJoinedChannel(channel, me);
      ClearChannelUp(channels.GetTopChannelId(oldChannelID), me->PlayerID);
    } else {
      me->ChannelPrivileges = previousPrivileges;
    }
  }

  const bool logIt =
      channel->IsRegistered() ? Settings.LogChannelRegistered.load() : Settings.LogChannelUnregistered.load();
  if (logIt)
    LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
              ChannelKind(*channel) + " created [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
              {channel->Name, me->NickName.str(), me->LoginName.str()});
  return rcOK;
}

// ---- single values ------------------------------------------------------------

TResultCode TVoiceServer::CheckChannelChange(TChannel* channel, const TClient* me, const TChannelChange& change) {
  if (!channel) return rcChannelIdMissing;
  if (!CheckClientChannelPermission(channel, me, RuleOf(change.what).Permission)) return rcInsufficientRights;
  const std::string text = TextOf(change);
  if (change.what == TChannelValue::Password) {
    // A subchannel is entered with its parent's password.
    if (!channel->IsTopLevel() && !text.empty()) return rcSubchannelNoPassword;
  } else if (change.what == TChannelValue::Name) {
    if (text.empty()) return rcChannelExists;
    const TChannel* same = channels.GetChannelByName(text, channel->ParentID);
    if (same && same != channel) return rcChannelExists;
  }
  return rcOK;
}

void TVoiceServer::ApplyChannelChange(TChannel* channel, TClient* me, const TChannelChange& change) {
  const std::string text = TextOf(change);
  switch (change.what) {
    case TChannelValue::Password:
      channel->Password = text;
      if (text.empty())
        channel->Flags &= static_cast<uint16_t>(~cfHasPassword);
      else
        channel->Flags |= cfHasPassword;
      if (IsConnectedPlayer(me)) SendTo(BuildChannelPasswordChanged(AddressOf(*me)));
      break;
    case TChannelValue::Name:
      channel->Name = text;
      break;
    case TChannelValue::Topic:
      channel->Topic = text;
      break;
    case TChannelValue::Description:
      channel->Description = text;
      break;
    case TChannelValue::MaxUsers:
      channel->MaxUsers = change.value;
      break;
    case TChannelValue::Order:
      channel->Order = change.value;
      break;
  }
  if (channel->IsRegistered()) channels.SaveChannel(channel);
  switch (change.what) {
    case TChannelValue::Password:
      return CMD_sc_NotifyChannelPropertiesChanged(channel, me->PlayerID);
    case TChannelValue::Name:
      return CMD_sc_NotifyChannelNameChanged(channel, me->PlayerID);
    case TChannelValue::Topic:
      return CMD_sc_NotifyChannelTopicChanged(channel, me->PlayerID);
    case TChannelValue::Description:
      return CMD_sc_NotifyChannelDescriptionChanged(channel, me->PlayerID);
    case TChannelValue::MaxUsers:
      return CMD_sc_NotifyChannelMaxUsersChanged(channel, me->PlayerID);
    case TChannelValue::Order:
      return CMD_sc_NotifyChannelOrderChanged(channel, me->PlayerID);
  }
}

// ---- destroy ----------------------------------------------------------------

TResultCode TVoiceServer::DestroyChannel(TChannel* channel, const TClient* me) {
  if (!channel) return rcChannelIdMissing;
  TChannel* parent = channel->IsTopLevel() ? nullptr : channels.GetChannel(channel->ParentID);
  if (!CheckClientChannelPermission(channel, me, upChannelDelete) &&
      !(parent && CheckClientChannelPermission(parent, me, upChannelDelete)))
    return rcInsufficientRights;
  if (CheckChannelTreeForPlayers(channel)) return rcChannelNotEmpty;
  if (Has(channel->Flags, cfDefault)) return rcDefaultChannelUndeletable;

  // The record goes with the tree: keep what the log line needs.
  const int32_t channelID = channel->ID;
  const std::string kind = ChannelKind(*channel);
  const std::string name = channel->Name;
  const bool registered = channel->IsRegistered();
  const TResultCode result = channels.DeleteChannelTree(channelID);
  if (result != rcOK) return result;
  if (registered ? Settings.LogChannelRegistered.load() : Settings.LogChannelUnregistered.load())
    LogFmtSID(LMTALL, LMDINFO, "ChannelLog",
              kind + " destroyed [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]",
              {name, me->NickName.str(), me->LoginName.str()});
  const std::vector<int32_t> changed = channels.ChangedIDs;
  for (int32_t id : changed) CMD_sc_NotifyChannelDestroyed(id, me->PlayerID);
  return rcOK;
}

// ---- properties -------------------------------------------------------------

TResultCode TVoiceServer::CheckChannelProperties(TChannel* channel, const TClient* me, uint16_t n, uint16_t codec) {
  if (!channel) return rcChannelIdMissing;
  const uint16_t o = channel->Flags;
  auto turnsOn = [&](uint16_t bit) { return !Has(o, bit) && Has(n, bit); };
  auto turnsOff = [&](uint16_t bit) { return Has(o, bit) && !Has(n, bit); };
  auto toggles = [&](uint16_t bit) { return Has(o, bit) != Has(n, bit); };
  auto may = [&](int permission)
                 VX_EVENT_LOCKS(*this) { return CheckClientChannelPermission(channel, me, permission); };

  // Subchannels take their flags from the parent.
  if (!channel->IsTopLevel() && n != o) return rcSubchannelFlagsFixed;
  if (codec != channel->Codec && !may(upChannelEditCodec)) return rcInsufficientRights;
  if (turnsOn(cfUnregistered) && !(may(upChannelCreateUnregisterred) && may(upChannelCreateRegisterred)))
    return rcInsufficientRights;
  if (turnsOff(cfUnregistered) && !may(upChannelCreateRegisterred)) return rcInsufficientRights;
  if (toggles(cfModerated) && !may(upChannelCreateModerated)) return rcInsufficientRights;
  if (toggles(cfHierarchical) && !may(upChannelCreateSubchannels)) return rcInsufficientRights;
  if (turnsOff(cfHasPassword) && !may(upChannelEditPassword)) return rcInsufficientRights;
  // A password is set with its own command, never by a flag alone.
  if (turnsOn(cfHasPassword)) return rcInsufficientRights;
  if (turnsOn(cfDefault) && !PlayerHasPermission(me, upChannelCreateDefault)) return rcInsufficientRights;
  // These refusals come before any change, so a refused request never
  // leaves a channel half changed (without its password, or unregistered)
  // and unannounced.
  if (turnsOff(cfHierarchical) && channels.HasSubChannels(channel)) return rcSubchannelsPresent;
  if (turnsOff(cfDefault)) return rcDefaultChannelUndeletable;
  return rcOK;
}

void TVoiceServer::ApplyChannelProperties(TChannel* channel, TClient* me, uint16_t n, uint16_t codec) {
  const uint16_t o = channel->Flags;
  auto turnsOn = [&](uint16_t bit) { return !Has(o, bit) && Has(n, bit); };
  auto turnsOff = [&](uint16_t bit) { return Has(o, bit) && !Has(n, bit); };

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
