// TVoiceServer: the voice side of one virtual server, as the handlers of the
// voice protocol see it. It holds what they share (the server, its player
// registry, its channel tree and the packet buffer that sends), the
// notifications every change is announced with, and the operations that a
// voice command and an administrator's external command both perform (moving
// a player, unregistering a channel, ...), so that both make a change the
// same way.
//
// Locking: everything here runs on the listener thread with the registry's
// lock and then the channel tree's lock held, as VX_EVENT_LOCKS(*this) says; the
// thread-safety build checks every caller. Sending only queues on the packet
// buffer, which takes its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "base/thread_annotations.h"
#include "model/channel.h"
#include "model/channels.h"
#include "model/client.h"
#include "model/clients.h"
#include "process/log.h"
#include "transport/packet.h"
#include "transport/protocol.h"
#include "vserver/permissions.h"

namespace vx {

class TServerObject;
class TCustomPacketBuffer;

// Both locks of an event, the registry's and the channel tree's, of the
// voice server `vs`: the listener holds them while a handler runs. One set,
// named from wherever it is reached: VX_EVENT_LOCKS(*this) on members of
// TVoiceServer and lambdas inside them, VX_EVENT_LOCKS(vs_) in the handler
// groups, VX_EVENT_LOCKS(voice_) in the listener.
#define VX_EVENT_LOCKS(vs) REQUIRES((vs).clients.Section(), (vs).channels.Section())

// How a command to `c` is addressed: its connection and player id.
inline CommandTo AddressOf(const TClient& c) { return {c.ConnectionID, static_cast<uint32_t>(c.PlayerID)}; }
// The player as the player lists and the arrival notice show it.
PlayerEntry PlayerEntryOf(const TClient& c);
// The channel as the channel list and the creation notice show it.
ChannelEntry ChannelEntryOf(const TChannel& c);
// The permission sets of the six groups as the login reply and the server
// properties notice carry them, in group order.
std::array<uint8_t, kPermissionBytes> PermissionBytes(const TGroupPermissions& groups);

// A value of a channel that one voice command changes on its own (203, 206,
// 207, 208, 210 and 212), and its new value: `text` for the password, name,
// topic and description, `value` for the maximum of users and the order.
enum class TChannelValue : uint8_t { Password, Name, Topic, Description, MaxUsers, Order };
struct TChannelChange {
  TChannelValue what = TChannelValue::Name;
  std::string text;
  uint16_t value = 0;
};

class TVoiceServer {
 public:
  explicit TVoiceServer(TServerObject& server);
  TVoiceServer(const TVoiceServer&) = delete;
  TVoiceServer& operator=(const TVoiceServer&) = delete;

  TServerObject& server;
  TClients& clients;
  TChannels& channels;
  TCustomPacketBuffer& buffer;
  // The server id the log lines carry; set as the listener starts.
  int32_t LogServerID = 0;

  void LogSID(int type, int depth, const std::string& category, const std::string& text) const;
  void LogFmtSID(int type, int depth, const std::string& category, const std::string& templ,
                 const std::vector<LogArg>& args) const;
  // Runs `body`; an exception is logged under `name` and goes no further,
  // so a bad packet costs its own handling and nothing else.
  void Guarded(const char* name, const std::function<void()>& body) VX_EVENT_LOCKS(*this);

  // ---- shared operations: a voice command and an external command both run these ----

  // Moves `target` into `channel` and announces it (`actorID` 0: the server
  // did it); the channel it left goes if it was unregistered and is now
  // empty. Whether the move is allowed is for the caller to check.
  void MovePlayerToChannel(TClient* target, TChannel* channel, int32_t actorID) VX_EVENT_LOCKS(*this);
  // Kicks `target` out of `channel` into `defaultChannel` and announces it
  // as a kick from the channel: `kicker` takes away the target's privileges
  // there that its own rank there may revoke (all of them with `allRights`).
  // Whether the kick is allowed is for the caller to check.
  void KickPlayerFromChannel(TClient* target, TChannel* channel, TChannel* defaultChannel, TClient* kicker,
                             bool allRights, const std::string& reason) VX_EVENT_LOCKS(*this);
  // Makes the top-level `channel` and its subchannels unregistered: their
  // rows go, and the tree goes at once if nobody is in it. Returns the
  // channel, or null when it is gone.
  TChannel* UnregisterChannel(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS(*this);
  // Gives the subchannels of `channel` its changed flags, updates the
  // privilege caches of registered ones and announces each; with
  // `unmoderated` their moderated privileges go as well.
  void PushChangeToSubChannels(TChannel* channel, int32_t actorID, bool unmoderated) VX_EVENT_LOCKS(*this);
  // ---- channel changes: a voice command and an administrator both make these ----
  //
  // `requester` is the player who asks or, for an administrator on the web,
  // a record that stands for it and is no connected player: its
  // PlayerPrivileges say what it may, its names are what the log shows, and
  // its PlayerID 0 names the server as the actor in the notices. Only a
  // connected requester is answered (the password acknowledgement) and takes
  // part in what it creates (channel admin of it, moved into it).
  // Every check comes before the first change, exactly as the voice command
  // makes them: a refusal (its result code) leaves everything as it was.
  // Each change is stored when the channel is registered and announced to
  // every player as the voice command announces it.

  // Creates the channel `request` describes (its texts are cut here).
  TResultCode CreateChannel(TClient* requester, const ChannelCreateRequest& request) VX_EVENT_LOCKS(*this);
  // rcOK when `requester` may make `change` to `channel` (null: it does not
  // exist), else why not; ApplyChannelChange then makes it.
  TResultCode CheckChannelChange(TChannel* channel, const TClient* requester, const TChannelChange& change)
      VX_EVENT_LOCKS(*this);
  void ApplyChannelChange(TChannel* channel, TClient* requester, const TChannelChange& change) VX_EVENT_LOCKS(*this);
  // The same pair for new `flags` and `codec` (command 205). The change may
  // unregister the channel, which then goes at once when nobody is in it.
  TResultCode CheckChannelProperties(TChannel* channel, const TClient* requester, uint16_t flags, uint16_t codec)
      VX_EVENT_LOCKS(*this);
  void ApplyChannelProperties(TChannel* channel, TClient* requester, uint16_t flags, uint16_t codec)
      VX_EVENT_LOCKS(*this);
  // Destroys `channel` with its subchannels (null: it does not exist).
  TResultCode DestroyChannel(TChannel* channel, const TClient* requester) VX_EVENT_LOCKS(*this);
  // Whether `c` is a player of the registry, not a stand-in.
  bool IsConnectedPlayer(const TClient* c) VX_EVENT_LOCKS(*this);

  // A player who may speak anyway (server admin, channel admin, operator,
  // voice) no longer needs to ask for voice: its request is dropped.
  void DropVoiceRequestOfSpeaker(TClient* player) VX_EVENT_LOCKS(*this);
  // A server admin goes where it likes: sticky makes no sense for it and is
  // taken away (announced as done by the server).
  void AdminIsNeverSticky(TClient* player) VX_EVENT_LOCKS(*this);
  // `players` as player-list packets of `type` to `to`, ten entries a packet.
  static std::vector<PacketPtr> PlayerListPackets(const TClient& to, uint16_t type,
                                                  const std::vector<const TClient*>& players);

  // ---- helpers of the handlers ----
  // Whether the other players know of `c`: it has logged in and not left.
  // A player who has quit or been sent away stays in the registry until its
  // connection closes, but is shown to nobody from its departure on, so
  // that a newcomer is never told of a player whose departure it will not
  // hear of.
  static bool IsListed(const TClient& c) { return c.LoggedIn && !c.Removed; }
  // Whether `other` sees `player` (and is seen by it): the same tree on a
  // public server, everyone on a clan server; never a player that is not
  // listed (IsListed), but always the player itself.
  bool IsInScope(const TClient* player, const TClient* other) const VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyPlayerEnteredScope(int32_t playerID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyPlayerLeftScope(int32_t playerID, uint16_t reason, const std::string& text,
                                    int32_t actorID) VX_EVENT_LOCKS(*this);
  bool CheckClientChannelPermission(TChannel* channel, const TClient* player, int permission) VX_EVENT_LOCKS(*this);
  bool CheckClientCAPermission(const TClient* player, int permission) VX_EVENT_LOCKS(*this);
  bool isInheritedChannelAdmin(TChannel* channel, const TClient* player) VX_EVENT_LOCKS(*this);
  void SetPlayerChannelFlagsAndPrivileges(TChannel* channel, TClient* player) VX_EVENT_LOCKS(*this);
  void DEBUGMessageToALLServerADMINS(const std::string& text) VX_EVENT_LOCKS(*this);
  // Player-level permission: the player's own record against the groups.
  bool PlayerHasPermission(const TClient* player, int permission) const VX_EVENT_LOCKS(*this);
  // The player a command or an administrator's action is aimed at. A player
  // still logging in (accepted, but before its join request is through) is
  // not yet in any channel nor known to the others: it is treated like an
  // unknown player, so nothing is done to it that its login would undo.
  TClient* GetTargetPlayer(int32_t playerID) VX_EVENT_LOCKS(*this);
  // Stores the player's privileges in `channel` (SetChannelAttribs) without
  // a channel admin that it only inherits from the parent channel: that one
  // goes when the parent's is revoked, and must not come back as its own.
  void StoreChannelPrivileges(TChannel* channel, TClient* player) VX_EVENT_LOCKS(*this);

  // Channel helpers shared by the commands.
  bool CheckChannelTreeForPlayers(TChannel* channel) VX_EVENT_LOCKS(*this);
  int GetPlayersInChannel(TChannel* channel) VX_EVENT_LOCKS(*this);
  int GetPlayersInChannelTree(TChannel* channel) VX_EVENT_LOCKS(*this);
  // Deletes unregistered top channels whose tree is empty: `channelID`'s
  // tree, or every one when it is negative. `actorID` is named in the
  // notifications of a single tree.
  void ClearChannelUp(int32_t channelID, int32_t actorID = 0) VX_EVENT_LOCKS(*this);
  // Whether a player may enter `channelID` with `password`: rcOK, or why
  // not (a subchannel is entered with its top channel's password).
  TResultCode CheckChannelJoin(int32_t channelID, const std::string& password) VX_EVENT_LOCKS(*this);

  // Notifications of channel changes, to every connected player.
  void CMD_sc_NotifyChannelCreated(int32_t channelID, int32_t actorID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyChannelNameChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyChannelTopicChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyChannelPropertiesChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyChannelDescriptionChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyChannelDestroyed(int32_t channelID, int32_t actorID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyChannelMaxUsersChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyChannelOrderChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS(*this);
  void RemoveModeratedFlags(int32_t channelID) VX_EVENT_LOCKS(*this);

  // Notifications of player changes.
  void CMD_sc_NotifyPlayerSwitchedChannel(TClient* player, int32_t oldChannelID, int32_t newChannelID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyPlayerMovedToChannel(TClient* player, int32_t actorID, uint16_t privileges, int32_t newChannelID,
                                         int32_t oldChannelID) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyPlayersInSwitchedChannel(TClient* player) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyPlayerFlagsChanged(TClient* player) VX_EVENT_LOCKS(*this);
  // Player lists after a clan/public switch.
  void UpdateClanServerPlayerListTo(TClient* player) VX_EVENT_LOCKS(*this);
  void UpdatePublicServerPlayerListTo(TClient* player) VX_EVENT_LOCKS(*this);

  // Notifications of privilege changes and text messages.
  void CMD_sc_NotifyPlayerChannelPrivilegeChanged(TClient* target, int32_t actorID, uint8_t action,
                                                  uint8_t index) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyPlayerPrivilegesChanged(TClient* target, int32_t actorID, uint8_t action,
                                            uint8_t index) VX_EVENT_LOCKS(*this);
  void CMD_sc_NotifyTextMessage(const std::string& text, uint32_t value, uint8_t kind, const std::string& sender,
                                int32_t target) VX_EVENT_LOCKS(*this);
  // Either privilege notice (`type`) about `target`, to it and to everyone
  // in its scope.
  void NotifyPrivilegeChange(uint16_t type, TClient* target, int32_t actorID, uint8_t action,
                             uint8_t index) VX_EVENT_LOCKS(*this);

  void SendTo(PacketPtr packet, bool closeAfter = false);
};

// The base of a group of handlers (login, voice, channels, ...): each group
// works on the listener's voice server, whose two locks the listener holds
// while it calls into the group.
class THandlerGroup {
 public:
  explicit THandlerGroup(TVoiceServer& vs) : vs_(vs) {}
  THandlerGroup(const THandlerGroup&) = delete;
  THandlerGroup& operator=(const THandlerGroup&) = delete;

  // The analysis cannot tell that the listener's voice server and this
  // group's are one object: this tells it that the locks the caller holds
  // are this group's too, and checks it in debug builds.
  void AssertEventLocks() const VX_THREAD_ANNOTATION(assert_capability(vs_.clients.Section(), vs_.channels.Section())) {
    vs_.clients.Section().AssertHeld();
    vs_.channels.Section().AssertHeld();
  }

 protected:
  TVoiceServer& vs_;
};

}  // namespace vx
