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
// (login.cpp, voice.cpp, ...); this header declares them all.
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

#include "model/channel.h"
#include "model/client.h"
#include "process/log.h"
#include "session/login_checker.h"
#include "transport/packet.h"
#include "transport/protocol.h"
#include "vserver/failed_logins.h"
#include "vserver/server_object.h"

namespace vx {

class TServerObject;
class TChannels;
class TClients;
class TCustomPacketBuffer;
struct TExternalCommand;

// Command number of login step 3, the one command a player may send before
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

// A reader over a command's payload, after its 24-byte header; reading past
// the end throws EShortRead, which the dispatch turns into a logged refusal.
inline ByteReader PayloadReader(const TPacket& p) {
  ByteReader r(p.Data(), p.Size());
  r.Seek(kCommandHeaderSize);
  return r;
}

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
  void CMD_sc_ErrorPacket(int32_t code, uint16_t requestType, uint32_t requestSequence);
  bool IsInScope(const TClient* player, const TClient* other) const;
  void CMD_sc_NotifyPlayerEnteredScope(int32_t playerID);
  void CMD_sc_NotifyPlayerLeftScope(int32_t playerID, uint16_t reason, const std::string& text, int32_t actorID);
  bool CheckClientChannelPermission(TChannel* channel, const TClient* player, int permission);
  bool CheckClientCAPermission(const TClient* player, int permission);
  bool isInheritedChannelAdmin(TChannel* channel, const TClient* player);
  void SetPlayerChannelFlagsAndPrivileges(TChannel* channel, TClient* player);
  void DEBUGMessageToALLServerADMINS(const std::string& text);
  // Player-level permission: the player's own record against the groups.
  bool PlayerHasPermission(const TClient* player, int permission) const;
  // The player a command or an administrator's action is aimed at. A player
  // still logging in (accepted, but before its login step 3 is through) is
  // not yet in any channel nor known to the others: it is treated like an
  // unknown player, so nothing is done to it that its login would undo.
  TClient* GetTargetPlayer(int32_t playerID);
  // Stores the player's privileges in `channel` (SetChannelAttribs) without
  // a channel admin that it only inherits from the parent channel: that one
  // goes when the parent's is revoked, and must not come back as its own.
  void StoreChannelPrivileges(TChannel* channel, TClient* player);

  // Channel helpers shared by the commands.
  bool CheckChannelTreeForPlayers(TChannel* channel);
  int GetPlayersInChannel(TChannel* channel);
  int GetPlayersInChannelTree(TChannel* channel);
  void ClearChannelUp(int32_t channelID);
  int32_t CheckChannelJoin(int32_t channelID, const std::string& password);

  // Notifications of channel changes, to every connected player
  // (channel_commands.cpp, except Destroyed).
  void CMD_sc_NotifyChannelCreated(int32_t channelID, int32_t actorID);
  void CMD_sc_NotifyChannelNameChanged(TChannel* channel, int32_t actorID);
  void CMD_sc_NotifyChannelTopicChanged(TChannel* channel, int32_t actorID);
  void CMD_sc_NotifyChannelPropertiesChanged(TChannel* channel, int32_t actorID);
  void CMD_sc_NotifyChannelDescriptionChanged(TChannel* channel, int32_t actorID);
  void CMD_sc_NotifyChannelDestroyed(int32_t channelID, int32_t actorID);
  void CMD_sc_NotifyChannelMaxUsersChanged(TChannel* channel, int32_t actorID);
  void CMD_sc_NotifyChannelOrderChanged(TChannel* channel, int32_t actorID);
  void RemoveModeratedFlags(int32_t channelID);

  // Notifications of player changes (player_commands.cpp).
  void CMD_sc_NotifyPlayerSwitchedChannel(TClient* player, int32_t oldChannelID, int32_t newChannelID);
  void CMD_sc_NotifyPlayerMovedToChannel(TClient* player, int32_t actorID, uint16_t privileges,
                                         int32_t newChannelID, int32_t oldChannelID);
  void CMD_sc_NotifyPlayersInSwitchedChannel(TClient* player);
  void CMD_sc_NotifyPlayerFlagsChanged(TClient* player);
  // Player lists after a clan/public switch (external_commands.cpp).
  void UpdateClanServerPlayerListTo(TClient* player);
  void UpdatePublicServerPlayerListTo(TClient* player);

  // Notifications of privilege changes (privilege_commands.cpp, except
  // PrivilegesChanged which the login needs).
  void CMD_sc_NotifyPlayerChannelPrivilegeChanged(TClient* target, int32_t actorID, uint8_t action, uint8_t index);
  void CMD_sc_NotifyPlayerPrivilegesChanged(TClient* target, int32_t actorID, uint8_t action, uint8_t index);
  void CMD_sc_NotifyTextMessage(const std::string& text, uint32_t value, uint8_t kind, const std::string& sender,
                                int32_t target);

  // Writes the 44-byte player entry of `player` at `at`.
  static void WritePlayerEntry(uint8_t* at, const TClient& player);
  // A new Command packet addressed to `to`.
  static PacketPtr NewPacketTo(const TClient& to, uint16_t type, size_t payloadSize);
  void SendTo(PacketPtr packet, bool closeAfter = false);

  TServerObject& Server() { return server_; }
  TClient* CurrentPlayer() { return currentPlayer_; }

 private:
  using THandler = void (TVXUDPListener::*)();
  struct THandlerEntry {
    THandler Handler;
    const char* Name;  // the name its exception lines carry
  };

  void Run();
  void HandleEvent(uint32_t playerID, int event, PacketPtr packet);
  void Dispatch();
  void RemovePlayerOnDisconnect();
  void RunExternalCommand();
  void Guarded(const char* name, const std::function<void()>& body);
  void LogSID(int type, int depth, const std::string& category, const std::string& text) const;
  void LogFmtSID(int type, int depth, const std::string& category, const std::string& templ,
                 const std::vector<LogArg>& args) const;

  // ---- login ----
  void CMD_cs_LoginStep1();
  void CMD_cs_LoginStep3();
  void CMD_sc_LoginStep4();
  void CMD_sc_LoginStep5();
  void CMD_sc_LoginStep6();
  void ContinueLoginStep1(TClientPtr client, int32_t e, bool registered);
  // The results of the password checker (event beWorkDone), each finishing
  // its login, then the requests from its address that waited behind it.
  void FinishLoginChecks();
  void CompleteLoginCheck(TClientPtr client, TClientPtr account);
  bool IsResendOfCheckedLogin(uint64_t ticket, const TPacket& req) const;
  void SendLoginReply(TClient& client, int32_t result, const std::string& text, bool withServerFields,
                      bool closeAfter);
  void RefuseEarly(int32_t result, const std::string& text, bool countFailure);
  std::string GetGuestPlayerName(const std::string& nick);
  void DBRemoveOldBans();

  // ---- voice ----
  void ProgressVoiceData_SendVoiceDataToChannel();
  void ProgressVoiceData_SendVoiceDataToParentChannel();
  void ProgressVoiceData_SendVoiceDataWhisper();
  bool VoicePermitted(const TClient* speaker, const TChannel* target) const;
  void QueueVoiceCopy(const TClient& recipient, uint8_t kind, const uint8_t* payload, size_t size);

  // ---- channel commands (channel_commands.cpp) ----
  void CMD_cs_ChannelCreate();
  void CMD_cs_ChannelChangePassword();
  void CMD_cs_ChannelChangeProperties();
  void CMD_cs_ChannelChangeName();
  void CMD_cs_ChannelChangeTopic();
  void CMD_cs_ChannelChangeDescription();
  void CMD_cs_ChannelDestroy();
  void CMD_cs_ChannelChangeMaxUsers();
  void CMD_cs_ChannelChangeOrder();

  // ---- player commands (player_commands.cpp) ----
  void CMD_cs_PlayerQuit();
  void CMD_cs_PlayerKick();
  void CMD_cs_PlayerKickFromChannel();
  void CMD_cs_PlayerChannelSwitch();
  void CMD_cs_PlayerFlagsChanged();
  void CMD_cs_PlayerRequestVoice();
  void CMD_cs_PlayerMutePlayer();
  void CMD_cs_PlayerMovePlayer();
  void CMD_cs_PlayerSetUploadBandwidth();
  void CMD_cs_InfoRequestPlayerConnectionInfoOnId();
  void CMD_cs_InfoRequestServerInfo();
  void CMD_cs_InfoSendText();

  // ---- flood protection and bans (ban_commands.cpp) ----
  bool ClientIsSpammer();
  void CMD_cs_PlayerBanIp();
  void CMD_cs_PlayerBanIpPlayer();
  void CMD_cs_PlayerUnbanIp();
  void CMD_cs_InfoRequestBanIpList();

  // ---- privileges and registration (privilege_commands.cpp) ----
  void CMD_cs_PlayerChangeChannelPrivilege();
  void CMD_cs_PlayerChangePrivilege();
  void CMD_cs_PlayerRegister();
  void CMD_cs_PlayerAdminRegister();

  // ---- external commands (external_commands.cpp) ----
  int32_t ExternalCommand_MoveClientToChannel(const TExternalCommand& c);
  int32_t ExternalCommand_KickPlayer(const TExternalCommand& c, bool announced);
  int32_t ExternalCommand_NotifyChangedServerProperties();
  int32_t ExternalCommand_CheckServerOK();
  int32_t ExternalCommand_SetUserPrivilege(const TExternalCommand& c);
  int32_t ExternalCommand_SetChannel(const TExternalCommand& c);

  TServerObject& server_;
  TClients& clients_;
  TChannels& channels_;
  TCustomPacketBuffer& buffer_;
  std::unordered_map<uint16_t, THandlerEntry> dispatch_;

  int32_t LogServerID = 0;
  uint32_t CurrentPlayerID = 0;
  int CurrentEvent = 0;
  PacketPtr CurrentPacket;
  TClient* currentPlayer_ = nullptr;
  bool DisconnectPending = false;
  TFailedLogins FailedLogins{TFailedLogins::kVoiceRules};
  std::vector<uint8_t> VoiceBuffer;
  // Copies of the voice packet being routed; handed to the buffer together.
  std::vector<PacketPtr> voiceCopies_;
  TExternalCommand* currentCommand_ = nullptr;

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
