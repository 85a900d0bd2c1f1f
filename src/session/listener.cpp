#include "session/listener.h"

#include <sched.h>

#include "base/byte_io.h"
#include "base/errors.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "transport/packet_buffer.h"
#include "transport/thread_priority.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {

// One row of the dispatch table: command number, handler group, handler, and
// the handler's name for its exception lines.
#define VX_HANDLER(number, group, name)                                \
  {                                                                    \
    number, { std::bind_front(&decltype(group)::name, &group), #name } \
  }

TVXUDPListener::TVXUDPListener(TServerObject& server) : voice_(server) {
  dispatch_ = {
      VX_HANDLER(kCmdChannelCreate, channelCommands_, CMD_cs_ChannelCreate),
      VX_HANDLER(kCmdChannelChangePassword, channelCommands_, CMD_cs_ChannelChangePassword),
      VX_HANDLER(kCmdChannelChangeProperties, channelCommands_, CMD_cs_ChannelChangeProperties),
      VX_HANDLER(kCmdChannelChangeName, channelCommands_, CMD_cs_ChannelChangeName),
      VX_HANDLER(kCmdChannelChangeTopic, channelCommands_, CMD_cs_ChannelChangeTopic),
      VX_HANDLER(kCmdChannelChangeDescription, channelCommands_, CMD_cs_ChannelChangeDescription),
      VX_HANDLER(kCmdChannelDestroy, channelCommands_, CMD_cs_ChannelDestroy),
      VX_HANDLER(kCmdChannelChangeMaxUsers, channelCommands_, CMD_cs_ChannelChangeMaxUsers),
      VX_HANDLER(kCmdChannelChangeOrder, channelCommands_, CMD_cs_ChannelChangeOrder),
      VX_HANDLER(kCmdPlayerQuit, playerCommands_, CMD_cs_PlayerQuit),
      VX_HANDLER(kCmdPlayerKick, playerCommands_, CMD_cs_PlayerKick),
      VX_HANDLER(kCmdPlayerKickFromChannel, playerCommands_, CMD_cs_PlayerKickFromChannel),
      VX_HANDLER(kCmdPlayerChannelSwitch, playerCommands_, CMD_cs_PlayerChannelSwitch),
      VX_HANDLER(kCmdPlayerChangeFlags, playerCommands_, CMD_cs_PlayerFlagsChanged),
      VX_HANDLER(kCmdPlayerRequestVoice, playerCommands_, CMD_cs_PlayerRequestVoice),
      VX_HANDLER(kCmdPlayerChangeChannelPrivilege, privilegeCommands_, CMD_cs_PlayerChangeChannelPrivilege),
      VX_HANDLER(kCmdPlayerChangePrivilege, privilegeCommands_, CMD_cs_PlayerChangePrivilege),
      VX_HANDLER(kCmdPlayerRegister, privilegeCommands_, CMD_cs_PlayerRegister),
      VX_HANDLER(kCmdPlayerAdminRegister, privilegeCommands_, CMD_cs_PlayerAdminRegister),
      VX_HANDLER(kCmdPlayerMute, playerCommands_, CMD_cs_PlayerMutePlayer),
      VX_HANDLER(kCmdPlayerBanAddress, banCommands_, CMD_cs_PlayerBanIp),
      VX_HANDLER(kCmdPlayerBanPlayer, banCommands_, CMD_cs_PlayerBanIpPlayer),
      VX_HANDLER(kCmdPlayerUnbanAddress, banCommands_, CMD_cs_PlayerUnbanIp),
      VX_HANDLER(kCmdPlayerMove, playerCommands_, CMD_cs_PlayerMovePlayer),
      VX_HANDLER(kCmdPlayerSetUploadBandwidth, playerCommands_, CMD_cs_PlayerSetUploadBandwidth),
      VX_HANDLER(kCmdConnectionInfoRequest, playerCommands_, CMD_cs_InfoRequestPlayerConnectionInfoOnId),
      VX_HANDLER(kCmdServerInfoRequest, playerCommands_, CMD_cs_InfoRequestServerInfo),
      VX_HANDLER(kCmdBanListRequest, banCommands_, CMD_cs_InfoRequestBanIpList),
      VX_HANDLER(kCmdSendText, playerCommands_, CMD_cs_InfoSendText),
  };
}

std::unique_ptr<TServerListener> NewVoiceListener(TServerObject& server) {
  return std::make_unique<TVXUDPListener>(server);
}

TVXUDPListener::~TVXUDPListener() {
  Terminate();
  WaitFor();
}

void TVXUDPListener::SetLoginCheckHook(TLoginChecker::THook hook) { login_.SetLoginCheckHook(std::move(hook)); }

void TVXUDPListener::Start() {
  login_.StartChecker();
  thread_.Start(ServerThreadName(voice_.server.ServerID, "listen"), kListenerStack, [this] { Run(); });
}

void TVXUDPListener::Terminate() {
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
  voice_.LogServerID = voice_.server.ServerID;
  {
    TChannelsLock lock(voice_.channels);
    voice_.channels.LoadChannels();
    voice_.channels.SetDefaultChannelMaxUsers(voice_.server.MaxUsers);
  }
  for (;;) {
    uint32_t playerID = 0;
    int event = 0;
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

void TVXUDPListener::HandleEvent(uint32_t playerID, int event, PacketPtr packet) {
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
  if (p.Type() == kCmdLoginStep3) {
    // The step that logs a player in is not counted; a repeated one, which
    // changes nothing, counts for the flood detector like any other command
    // of a logged-in player.
    const bool repeated = player && player->LoggedIn;
    voice_.Guarded("CMD_cs_LoginStep3", [&] {
      login_.AssertEventLocks();
      login_.CMD_cs_LoginStep3(req);
    });
    if (repeated) banCommands_.ClientIsSpammer(req);
    return req.DropPlayer;
  }
  if (!player || !player->LoggedIn || banCommands_.ClientIsSpammer(req)) return false;
  auto it = dispatch_.find(p.Type());
  if (it == dispatch_.end()) return false;
  voice_.Guarded(it->second.Name, [&] { it->second.Handler(req); });
  return false;
}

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
    TClientPtr owned = voice_.clients.DeleteClient(player);
    FreeAndClearClient(owned);
  }
  if (disconnect) {
    voice_.channels.ClearChannelClientLists(static_cast<int32_t>(playerID));
    voice_.channels.ClearChannelAttribs(static_cast<int32_t>(playerID));
    voice_.buffer.RemoveConnection(playerID);
    voice_.ClearChannelUp(-1);
  }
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
