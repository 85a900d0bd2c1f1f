// TVXUDPListener: the thread of a virtual server that runs the voice
// protocol. It takes one event at a time from the packet buffer (a packet, a
// silent or closed connection, a stop, or an external command), holds the
// player registry's lock and then the channel tree's lock for the whole
// handling of the event, and dispatches packets to their handlers.
//
// Every handler runs on this thread with both locks held, so handlers read
// and change players and channels freely; sending only queues on the packet
// buffer and never blocks. The one slow step of the protocol, the password
// check of a registered login, runs on the server's TLoginChecker thread
// instead; its result comes back as an event (beWorkDone) and the login is
// finished then (login.cpp). Handlers never let an exception reach the loop:
// they log it under their own name and return.
//
// The handlers of the protocol are spread over one file per concern
// (login.cpp, voice.cpp, ...); this header declares them all. Each one that
// touches players or channels is marked VX_EVENT_LOCKS, so the thread-safety
// build checks that it is reached only with both locks held; so are the
// lambdas that the handlers hand to Guarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "model/channel.h"
#include "model/channels.h"
#include "model/client.h"
#include "model/clients.h"
#include "process/log.h"
#include "session/login_checker.h"
#include "session/request.h"
#include "transport/packet.h"
#include "transport/protocol.h"
#include "vserver/failed_logins.h"
#include "vserver/server_object.h"

namespace vx {

class TServerObject;
class TCustomPacketBuffer;
struct TExternalCommand;

// Both locks of an event, which HandleEvent holds while a handler runs.
// Usable only on members of TVXUDPListener and lambdas inside them.
#define VX_EVENT_LOCKS REQUIRES(clients_.Section(), channels_.Section())

// Command number of the join request that follows an accepted login, the one command a player may send before
// it is logged in.
constexpr uint16_t kCommandLoginStep3 = 5;

// Size of the player entry of every player list.
constexpr size_t kPlayerEntrySize = 44;

// Actions and channel-privilege indexes of the privilege notifications.
constexpr uint8_t kActionGrant = 0;
constexpr uint8_t kActionConsequence = 1;
constexpr uint8_t kActionRevoke = 2;
constexpr uint8_t kActionUnmoderated = 3;  // removed: the channel stopped being moderated
constexpr uint8_t kIndexChannelAdmin = 0;
constexpr uint8_t kIndexOperator = 1;
constexpr uint8_t kIndexVoice = 2;
constexpr uint8_t kIndexAutoOperator = 3;
constexpr uint8_t kIndexAutoVoice = 4;

class TVXUDPListener : public TServerListener {
 public:
  explicit TVXUDPListener(TServerObject& server);
  ~TVXUDPListener() override;
  TVXUDPListener(const TVXUDPListener&) = delete;
  TVXUDPListener& operator=(const TVXUDPListener&) = delete;

  void Start() override;
  void Terminate() override;
  // Joins the thread, then the password checker (after the check it is in).
  void WaitFor() override;
  std::atomic<bool> SkipEvents{false};
  // Runs on the password checker's thread before each check of a registered
  // login; set before Start. Tests hold a check in flight with it.
  void SetLoginCheckHook(TLoginChecker::THook hook);

  // ---- shared helpers (listener thread, both locks held) ----
  bool IsInScope(const TClient* player, const TClient* other) const VX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerEnteredScope(int32_t playerID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerLeftScope(int32_t playerID, uint16_t reason, const std::string& text,
                                    int32_t actorID) VX_EVENT_LOCKS;
  bool CheckClientChannelPermission(TChannel* channel, const TClient* player, int permission) VX_EVENT_LOCKS;
  bool CheckClientCAPermission(const TClient* player, int permission) VX_EVENT_LOCKS;
  bool isInheritedChannelAdmin(TChannel* channel, const TClient* player) VX_EVENT_LOCKS;
  void SetPlayerChannelFlagsAndPrivileges(TChannel* channel, TClient* player) VX_EVENT_LOCKS;
  void DEBUGMessageToALLServerADMINS(const std::string& text) VX_EVENT_LOCKS;
  // Player-level permission: the player's own record against the groups.
  bool PlayerHasPermission(const TClient* player, int permission) const VX_EVENT_LOCKS;
  // The player a command or an administrator's action is aimed at. A player
  // still logging in (accepted, but before its join request is through) is
  // not yet in any channel nor known to the others: it is treated like an
  // unknown player, so nothing is done to it that its login would undo.
  TClient* GetTargetPlayer(int32_t playerID) VX_EVENT_LOCKS;
  // Stores the player's privileges in `channel` (SetChannelAttribs) without
  // a channel admin that it only inherits from the parent channel: that one
  // goes when the parent's is revoked, and must not come back as its own.
  void StoreChannelPrivileges(TChannel* channel, TClient* player) VX_EVENT_LOCKS;

  // Channel helpers shared by the commands.
  bool CheckChannelTreeForPlayers(TChannel* channel) VX_EVENT_LOCKS;
  int GetPlayersInChannel(TChannel* channel) VX_EVENT_LOCKS;
  int GetPlayersInChannelTree(TChannel* channel) VX_EVENT_LOCKS;
  // Deletes unregistered top channels whose tree is empty: `channelID`'s
  // tree, or every one when it is negative. `actorID` is named in the
  // notifications of a single tree.
  void ClearChannelUp(int32_t channelID, int32_t actorID = 0) VX_EVENT_LOCKS;
  int32_t CheckChannelJoin(int32_t channelID, const std::string& password) VX_EVENT_LOCKS;

  // Notifications of channel changes, to every connected player
  // (channel_commands.cpp, except Destroyed).
  void CMD_sc_NotifyChannelCreated(int32_t channelID, int32_t actorID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelNameChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelTopicChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelPropertiesChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelDescriptionChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelDestroyed(int32_t channelID, int32_t actorID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelMaxUsersChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelOrderChanged(TChannel* channel, int32_t actorID) VX_EVENT_LOCKS;
  void RemoveModeratedFlags(int32_t channelID) VX_EVENT_LOCKS;

  // Notifications of player changes (player_commands.cpp).
  void CMD_sc_NotifyPlayerSwitchedChannel(TClient* player, int32_t oldChannelID, int32_t newChannelID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerMovedToChannel(TClient* player, int32_t actorID, uint16_t privileges, int32_t newChannelID,
                                         int32_t oldChannelID) VX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayersInSwitchedChannel(TClient* player) VX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerFlagsChanged(TClient* player) VX_EVENT_LOCKS;
  // Player lists after a clan/public switch (external_commands.cpp).
  void UpdateClanServerPlayerListTo(TClient* player) VX_EVENT_LOCKS;
  void UpdatePublicServerPlayerListTo(TClient* player) VX_EVENT_LOCKS;

  // Notifications of privilege changes (privilege_commands.cpp, except
  // PrivilegesChanged which the login needs).
  void CMD_sc_NotifyPlayerChannelPrivilegeChanged(TClient* target, int32_t actorID, uint8_t action,
                                                  uint8_t index) VX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerPrivilegesChanged(TClient* target, int32_t actorID, uint8_t action,
                                            uint8_t index) VX_EVENT_LOCKS;
  void CMD_sc_NotifyTextMessage(const std::string& text, uint32_t value, uint8_t kind, const std::string& sender,
                                int32_t target) VX_EVENT_LOCKS;

  // Writes the 44-byte player entry of `player` at `at`.
  static void WritePlayerEntry(uint8_t* at, const TClient& player);
  // A new Command packet addressed to `to`.
  static PacketPtr NewPacketTo(const TClient& to, uint16_t type, size_t payloadSize);
  void SendTo(PacketPtr packet, bool closeAfter = false);

  TServerObject& Server() { return server_; }

 private:
  using THandler = void (TVXUDPListener::*)(TRequest&);
  struct THandlerEntry {
    THandler Handler;
    const char* Name;  // the name its exception lines carry
  };

  void Run();
  void HandleEvent(uint32_t playerID, int event, PacketPtr packet);
  // Hands the packet to its handler; true when the sender is to be removed
  // as if its connection had closed.
  bool Dispatch(TClient* player, PacketPtr& packet) VX_EVENT_LOCKS;
  void RemovePlayerOnDisconnect(uint32_t playerID, TClient* player, bool disconnect) VX_EVENT_LOCKS;
  void RunExternalCommand() VX_EVENT_LOCKS;
  void Guarded(const char* name, const std::function<void()>& body) VX_EVENT_LOCKS;
  void LogSID(int type, int depth, const std::string& category, const std::string& text) const;
  void LogFmtSID(int type, int depth, const std::string& category, const std::string& templ,
                 const std::vector<LogArg>& args) const;

  // ---- login ----
  void CMD_cs_LoginStep1(TRequest& request) VX_EVENT_LOCKS;
  void CMD_cs_LoginStep3(TRequest& request) VX_EVENT_LOCKS;
  void CMD_sc_LoginStep4(const TClient& to) VX_EVENT_LOCKS;
  void CMD_sc_LoginStep5(const TClient& to) VX_EVENT_LOCKS;
  void CMD_sc_LoginStep6(const TRequest& request) VX_EVENT_LOCKS;
  void ContinueLoginStep1(const TPacket& req, TClientPtr client, int32_t e, bool registered) VX_EVENT_LOCKS;
  // The results of the password checker (event beWorkDone), each finishing
  // its login, then the requests from its address that waited behind it.
  void FinishLoginChecks() VX_EVENT_LOCKS;
  void CompleteLoginCheck(const TPacket& req, TClientPtr client, TClientPtr account) VX_EVENT_LOCKS;
  bool IsResendOfCheckedLogin(uint64_t ticket, const TPacket& req) const;
  void SendLoginReply(const TPacket& req, TClient& client, int32_t result, const std::string& text, bool withServerFields,
                      bool closeAfter) VX_EVENT_LOCKS;
  void RefuseEarly(const TPacket& req, int32_t result, const std::string& text, bool countFailure) VX_EVENT_LOCKS;
  std::string GetGuestPlayerName(const std::string& nick) VX_EVENT_LOCKS;
  void DBRemoveOldBans() VX_EVENT_LOCKS;

  // ---- voice ----
  void ProgressVoiceData_SendVoiceDataToChannel(const TRequest& req) VX_EVENT_LOCKS;
  void ProgressVoiceData_SendVoiceDataToParentChannel(const TRequest& req) VX_EVENT_LOCKS;
  void ProgressVoiceData_SendVoiceDataWhisper(const TRequest& req) VX_EVENT_LOCKS;
  bool VoicePermitted(const TClient* speaker, const TChannel* target) const VX_EVENT_LOCKS;
  void QueueVoiceCopy(const TRequest& req, const TClient& recipient, uint8_t kind, const uint8_t* payload, size_t size) VX_EVENT_LOCKS;

  // ---- channel commands (channel_commands.cpp) ----
  void CMD_cs_ChannelCreate(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_ChannelChangePassword(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeProperties(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeName(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeTopic(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeDescription(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_ChannelDestroy(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeMaxUsers(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeOrder(TRequest& req) VX_EVENT_LOCKS;

  // ---- player commands (player_commands.cpp) ----
  void CMD_cs_PlayerQuit(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerKick(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerKickFromChannel(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerChannelSwitch(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerFlagsChanged(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerRequestVoice(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerMutePlayer(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerMovePlayer(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerSetUploadBandwidth(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_InfoRequestPlayerConnectionInfoOnId(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_InfoRequestServerInfo(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_InfoSendText(TRequest& req) VX_EVENT_LOCKS;

  // ---- flood protection and bans (ban_commands.cpp) ----
  bool ClientIsSpammer(const TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerBanIp(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerBanIpPlayer(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerUnbanIp(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_InfoRequestBanIpList(TRequest& req) VX_EVENT_LOCKS;

  // ---- privileges and registration (privilege_commands.cpp) ----
  void CMD_cs_PlayerChangeChannelPrivilege(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerChangePrivilege(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerRegister(TRequest& req) VX_EVENT_LOCKS;
  void CMD_cs_PlayerAdminRegister(TRequest& req) VX_EVENT_LOCKS;

  // ---- external commands (external_commands.cpp) ----
  int32_t ExternalCommand_MoveClientToChannel(const TExternalCommand& c) VX_EVENT_LOCKS;
  int32_t ExternalCommand_KickPlayer(const TExternalCommand& c, bool announced) VX_EVENT_LOCKS;
  int32_t ExternalCommand_NotifyChangedServerProperties() VX_EVENT_LOCKS;
  int32_t ExternalCommand_CheckServerOK() VX_EVENT_LOCKS;
  int32_t ExternalCommand_SetUserPrivilege(const TExternalCommand& c) VX_EVENT_LOCKS;
  int32_t ExternalCommand_SetChannel(const TExternalCommand& c) VX_EVENT_LOCKS;

  TServerObject& server_;
  TClients& clients_;
  TChannels& channels_;
  TCustomPacketBuffer& buffer_;
  std::unordered_map<uint16_t, THandlerEntry> dispatch_;

  int32_t LogServerID = 0;
  TFailedLogins FailedLogins{TFailedLogins::kVoiceRules};
  std::vector<uint8_t> VoiceBuffer;
  // Copies of the voice packet being routed; handed to the buffer together.
  std::vector<PacketPtr> voiceCopies_;

  // Registered logins whose password is being checked, by ticket: the
  // request (its addresses and fields finish the login) and the record made
  // from it. Listener thread only.
  struct TCheckingLogin {
    std::string PeerIP;
    PacketPtr Request;
    TClientPtr Client;
  };
  std::unordered_map<uint64_t, TCheckingLogin> checkingLogins_;
  // Per address with a check in flight: its ticket and the login requests
  // from that address that arrived meanwhile, in order.
  struct TAddressLogins {
    uint64_t Ticket = 0;
    std::deque<PacketPtr> Waiting;
  };
  std::unordered_map<std::string, TAddressLogins> loginsByAddress_;
  size_t waitingLogins_ = 0;
  uint64_t lastTicket_ = 0;
  TLoginChecker::THook loginCheckHook_;
  std::unique_ptr<TLoginChecker> loginChecker_;

  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

// The listener factory of the server list (vserver/server_list.h): every
// virtual server of the process runs the voice protocol on this listener.
std::unique_ptr<TServerListener> NewVoiceListener(TServerObject& server);

}  // namespace vx
