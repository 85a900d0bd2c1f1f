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
#include "session/voice_server.h"
#include "transport/packet.h"
#include "transport/protocol.h"
#include "vserver/failed_logins.h"
#include "vserver/server_object.h"

namespace vx {

class TServerObject;
class TCustomPacketBuffer;
struct TExternalCommand;

class TVXUDPListener : public TServerListener, public TVoiceServer {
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

  TServerObject& Server() { return server; }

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

  std::unordered_map<uint16_t, THandlerEntry> dispatch_;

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
