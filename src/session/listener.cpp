#include "session/listener.h"

#include <sched.h>

#include "base/byte_io.h"
#include "base/errors.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "storage/passwords.h"
#include "transport/packet_buffer.h"
#include "transport/thread_priority.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {

namespace {

// A row whose handler takes the request as `parse` reads it.
template <class Group, class Request>
std::function<void(TRequest&)> Runner(Group& group, void (Group::*handler)(TRequest&, const Request&),
                                      Request (*parse)(ByteReader&)) {
  return [&group, handler, parse](TRequest& req) { (group.*handler)(req, parse(req.Reader)); };
}

// A row of a request without a payload.
template <class Group>
std::function<void(TRequest&)> Runner(Group& group, void (Group::*handler)(TRequest&)) {
  return std::bind_front(handler, &group);
}

}  // namespace

// One row of the dispatch table: command number, what the dispatcher checks
// before the handler runs (TAdmission), handler group, handler and the
// parser of its request (none for a request without a payload, or for one
// whose handler reads it itself).
// clang-format off
#define VX_HANDLER(number, admission, group, name, ...)                     \
  {number,                                                                  \
   {#name, TAdmission::admission,                                           \
    Runner(group, &decltype(group)::name __VA_OPT__(, ) __VA_ARGS__)}}
// clang-format on

TVXUDPListener::TVXUDPListener(TServerObject& server) : voice_(server) {
  dispatch_ = {
      // Its handler reads the join request itself (ParseLoginStep3, which
      // also checks the whole size): one sent before the login request, with
      // no player behind it, closes the connection whatever it holds.
      VX_HANDLER(kCmdLoginStep3, kLoginStep, login_, CMD_cs_LoginStep3),
      VX_HANDLER(kCmdChannelCreate, kLoggedInFloodCounted, channelCommands_, CMD_cs_ChannelCreate,
                 ParseChannelCreateRequest),
      VX_HANDLER(kCmdChannelChangePassword, kLoggedInFloodCounted, channelCommands_, CMD_cs_ChannelChangePassword,
                 ParseChannelPasswordRequest),
      VX_HANDLER(kCmdChannelChangeProperties, kLoggedInFloodCounted, channelCommands_, CMD_cs_ChannelChangeProperties,
                 ParseChannelPropertiesRequest),
      VX_HANDLER(kCmdChannelChangeName, kLoggedInFloodCounted, channelCommands_, CMD_cs_ChannelChangeName,
                 ParseChannelTextRequest),
      VX_HANDLER(kCmdChannelChangeTopic, kLoggedInFloodCounted, channelCommands_, CMD_cs_ChannelChangeTopic,
                 ParseChannelTextRequest),
      VX_HANDLER(kCmdChannelChangeDescription, kLoggedInFloodCounted, channelCommands_, CMD_cs_ChannelChangeDescription,
                 ParseChannelTextRequest),
      VX_HANDLER(kCmdChannelDestroy, kLoggedInFloodCounted, channelCommands_, CMD_cs_ChannelDestroy,
                 ParseChannelDestroyRequest),
      VX_HANDLER(kCmdChannelChangeMaxUsers, kLoggedInFloodCounted, channelCommands_, CMD_cs_ChannelChangeMaxUsers,
                 ParseChannelValueRequest),
      VX_HANDLER(kCmdChannelChangeOrder, kLoggedInFloodCounted, channelCommands_, CMD_cs_ChannelChangeOrder,
                 ParseChannelValueRequest),
      VX_HANDLER(kCmdPlayerQuit, kLoggedInFloodCounted, playerCommands_, CMD_cs_PlayerQuit),
      VX_HANDLER(kCmdPlayerKick, kLoggedInFloodCounted, playerCommands_, CMD_cs_PlayerKick, ParsePlayerKickRequest),
      VX_HANDLER(kCmdPlayerKickFromChannel, kLoggedInFloodCounted, playerCommands_, CMD_cs_PlayerKickFromChannel,
                 ParsePlayerKickRequest),
      VX_HANDLER(kCmdPlayerChannelSwitch, kLoggedInFloodCounted, playerCommands_, CMD_cs_PlayerChannelSwitch,
                 ParseChannelSwitchRequest),
      VX_HANDLER(kCmdPlayerChangeFlags, kLoggedInFloodCounted, playerCommands_, CMD_cs_PlayerFlagsChanged,
                 ParsePlayerFlagsRequest),
      VX_HANDLER(kCmdPlayerRequestVoice, kLoggedInFloodCounted, playerCommands_, CMD_cs_PlayerRequestVoice,
                 ParseRequestVoiceRequest),
      VX_HANDLER(kCmdPlayerChangeChannelPrivilege, kLoggedInFloodCounted, privilegeCommands_,
                 CMD_cs_PlayerChangeChannelPrivilege, ParsePrivilegeChangeRequest),
      VX_HANDLER(kCmdPlayerChangePrivilege, kLoggedInFloodCounted, privilegeCommands_, CMD_cs_PlayerChangePrivilege,
                 ParsePrivilegeChangeRequest),
      VX_HANDLER(kCmdPlayerRegister, kLoggedInFloodCounted, privilegeCommands_, CMD_cs_PlayerRegister,
                 ParsePlayerRegisterRequest),
      VX_HANDLER(kCmdPlayerAdminRegister, kLoggedInFloodCounted, privilegeCommands_, CMD_cs_PlayerAdminRegister,
                 ParseAdminRegisterRequest),
      VX_HANDLER(kCmdPlayerMute, kLoggedInFloodCounted, playerCommands_, CMD_cs_PlayerMutePlayer,
                 ParsePlayerMuteRequest),
      VX_HANDLER(kCmdPlayerBanAddress, kLoggedInFloodCounted, banCommands_, CMD_cs_PlayerBanIp, ParseBanAddressRequest),
      VX_HANDLER(kCmdPlayerBanPlayer, kLoggedInFloodCounted, banCommands_, CMD_cs_PlayerBanIpPlayer,
                 ParseBanPlayerRequest),
      VX_HANDLER(kCmdPlayerUnbanAddress, kLoggedInFloodCounted, banCommands_, CMD_cs_PlayerUnbanIp,
                 ParseUnbanAddressRequest),
      VX_HANDLER(kCmdPlayerMove, kLoggedInFloodCounted, playerCommands_, CMD_cs_PlayerMovePlayer,
                 ParsePlayerMoveRequest),
      VX_HANDLER(kCmdPlayerSetUploadBandwidth, kLoggedInFloodCounted, playerCommands_, CMD_cs_PlayerSetUploadBandwidth,
                 ParseUploadBandwidthRequest),
      VX_HANDLER(kCmdConnectionInfoRequest, kLoggedInFloodCounted, playerCommands_,
                 CMD_cs_InfoRequestPlayerConnectionInfoOnId, ParseConnectionInfoRequest),
      VX_HANDLER(kCmdServerInfoRequest, kLoggedInFloodCounted, playerCommands_, CMD_cs_InfoRequestServerInfo),
      VX_HANDLER(kCmdBanListRequest, kLoggedInFloodCounted, banCommands_, CMD_cs_InfoRequestBanIpList),
      VX_HANDLER(kCmdSendText, kLoggedInFloodCounted, playerCommands_, CMD_cs_InfoSendText, ParseSendTextRequest),
  };
}

std::unique_ptr<TServerListener> NewVoiceListener(TServerObject& server) {
  return std::make_unique<TVXUDPListener>(server);
}

TVXUDPListener::~TVXUDPListener() {
  // Destroying a std::thread that is still joinable ends the process, so the stop request and the
  // join both happen before the members go.
  Terminate();
  WaitFor();
}

// StartChecker passes the hook to the checker as it builds it, so a hook set later has no effect
// on the running checker.
void TVXUDPListener::SetLoginCheckHook(TLoginChecker::THook hook) { login_.SetLoginCheckHook(std::move(hook)); }

void TVXUDPListener::Start() {
  login_.StartChecker();
  thread_.Start(ServerThreadName(voice_.server.ServerID, "listen"), kListenerStack, [this] { Run(); });
}

void TVXUDPListener::Terminate() {
  // The flag alone does not end Run, which looks at it only after WaitEvent returns and leaves
  // only once the buffer is stopped too.
  terminated_ = true;
  login_.RequestStopChecker();
}

void TVXUDPListener::WaitFor() {
  if (thread_.joinable()) thread_.join();
  // After the listener: nothing submits checks any more, and the buffer its
  // results wake is still there (the server frees it after this).
  login_.StopChecker();
}

void TVXUDPListener::Run() {
  RaiseThreadPriority();
  RequestShortSlices();
  // This thread holds the registry and channel locks for every event, so a
  // hash it makes (a player registering) must not wait for a turn behind a
  // flood of password checks: it takes one beyond the bound, one at a time.
  const TPasswordTurnWithoutWaiting ownTurns;
  voice_.LogServerID = voice_.server.ServerID;
  {
    TChannelsLock lock(voice_.channels);
    voice_.channels.LoadChannels();
    voice_.channels.SetDefaultChannelMaxUsers(voice_.server.MaxUsers);
  }
  for (;;) {
    uint32_t playerID = 0;
    TBufferEvent event = beNone;
    PacketPtr packet;
    try {
      voice_.buffer.WaitEvent(playerID, event, packet);
    } catch (const std::exception&) {
      continue;
    }
    if (event == beStopped) return;
    if (terminated_ && voice_.buffer.Stopped()) return;
    if (SkipEvents) continue;
    HandleEvent(playerID, event, std::move(packet));
  }
}

void TVXUDPListener::HandleEvent(uint32_t playerID, TBufferEvent event, PacketPtr packet) {
  TClientsLock clientsLock(voice_.clients);
  TChannelsLock channelsLock(voice_.channels);
  login_.AssertEventLocks();
  externalCommands_.AssertEventLocks();
  TClient* player = voice_.clients.GetClient(static_cast<int32_t>(playerID));
  bool disconnect = false;
  try {
    if (event == bePacket && packet) {
      disconnect = Dispatch(player, packet);
    } else if (event == beTimedOut || event == beClosed) {
      disconnect = true;
    }
    if (event == beWorkDone) {
      login_.FinishLoginChecks();
      RemovePlayerOnDisconnect(playerID, player, disconnect);
    } else if (event == beExternal && voice_.server.CommandBlock().HasPending()) {
      externalCommands_.RunPending();
    } else {
      RemovePlayerOnDisconnect(playerID, player, disconnect);
    }
  } catch (const std::exception& e) {
    voice_.LogSID(LMTERROR, LMDALL, "UDP Listener", std::string("HandleEvent Exception: ") + DescribeException(e));
  }
}

bool TVXUDPListener::Dispatch(TClient* player, PacketPtr& packet) {
  login_.AssertEventLocks();
  voiceRouting_.AssertEventLocks();
  banCommands_.AssertEventLocks();
  TPacket& p = *packet;
  if (player) player->LastActive = Now();
  if (p.IsVoiceC2S()) {
    // A kicked or banned player keeps its connection until everything queued
    // for it is delivered (up to 10 s); what it says meanwhile reaches nobody.
    if (!player || player->Removed) return false;
    const TRequest req(voice_.buffer, player, packet);
    voiceRouting_.Route(req);
    return false;
  }
  if (p.IsControl() && p.Type() == kControlLoginRequest) {
    TRequest req(voice_.buffer, player, packet);
    voice_.Guarded("CMD_cs_LoginStep1", [&] {
      login_.AssertEventLocks();
      login_.CMD_cs_LoginStep1(req);
    });
    return false;
  }
  if (!p.IsCommand()) return false;
  TRequest req(voice_.buffer, player, packet);
  const auto row = dispatch_.find(p.Type());
  if (row != dispatch_.end() && row->second.Admission == TAdmission::kLoginStep) {
    // The step that logs a player in is not counted; a repeated one, which
    // changes nothing, counts for the flood detector like any other command
    // of a logged-in player.
    const bool repeated = player && player->LoggedIn;
    voice_.Guarded(row->second.Name, [&] { row->second.Run(req); });
    if (repeated) banCommands_.ClientIsSpammer(req);
    return req.DropPlayer;
  }
  if (!player || !player->LoggedIn || banCommands_.ClientIsSpammer(req)) return false;
  if (row == dispatch_.end()) return false;
  voice_.Guarded(row->second.Name, [&] { row->second.Run(req); });
  return false;
}

// Runs after nearly every event, not only disconnects, since the id reset at the end is tried each
// time. A disconnect without a player still clears the connection.
void TVXUDPListener::RemovePlayerOnDisconnect(uint32_t playerID, TClient* player, bool disconnect) {
  if (disconnect && player) {
    const bool registered = player->PlayerPrivileges & ppRegistered;
    if (registered && Settings.LogAccessRegistered)
      voice_.LogFmtSID(LMTALL, LMDINFO, "AccessLog", "client disconnected. [Nick: %1, LoginName: %2, DBID: %3]",
                       {player->NickName.str(), player->LoginName.str(), player->DBID});
    else if (!registered && Settings.LogAccessUnregistered)
      voice_.LogFmtSID(LMTALL, LMDINFO, "AccessLog", "client disconnected. [Nick: %1]", {player->NickName.str()});
    if ((player->PlayerPrivileges & ppServerAdmin) && Settings.LogServerAdmin)
      voice_.LogFmtSID(LMTALL, LMDINFO, "SALog", "serveradmin disconnected [Nick: %1, LoginName: %2]",
                       {player->NickName.str(), player->LoginName.str()});
    voice_.channels.ClientLeftChannel(voice_.channels.GetChannel(player->ChannelID), player);
    voice_.CMD_sc_NotifyPlayerLeftScope(player->PlayerID, kLeftReasonLeft, "", 0);
    // The registry gives up ownership here and the record is freed next, so player dangles from
    // then on; the steps below use only playerID.
    TClientPtr owned = voice_.clients.DeleteClient(player);
    FreeAndClearClient(owned);
  }
  if (disconnect) {
    voice_.channels.ClearChannelClientLists(static_cast<int32_t>(playerID));
    voice_.channels.ClearChannelAttribs(static_cast<int32_t>(playerID));
    voice_.buffer.RemoveConnection(playerID);
    voice_.ClearChannelUp(-1);
  }
  // Connections are counted, not players, because a refused login also uses up an id. If it took
  // 5, its record is freed at once, but connection 5 lives on until the reply is out, and the ids
  // must not restart before that.
  if (voice_.buffer.ConnectionCount() == 0) {
    // Player ids start again at 1 only when nobody is connected, so an id
    // never names two players a client may still know about.
    if (voice_.clients.Players.Count() != 0)
      voice_.LogSID(LMTERROR, LMDALL, "UDP Listener", "unable to reset playerid.");
    else
      voice_.clients.ResetPlayerID();
  }
}

}  // namespace vx
