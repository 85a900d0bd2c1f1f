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

// One row of the dispatch table: command number, handler, and the handler's
// name for its exception lines.
#define VX_HANDLER(number, name) \
  {                              \
    number, { &TVXUDPListener::name, #name } \
  }

TVXUDPListener::TVXUDPListener(TServerObject& server)
    : TVoiceServer(server), VoiceBuffer(16385) {
  // Commands that are not in the table are ignored like unknown numbers.
  dispatch_ = {
      VX_HANDLER(201, CMD_cs_ChannelCreate),
      VX_HANDLER(203, CMD_cs_ChannelChangePassword),
      VX_HANDLER(205, CMD_cs_ChannelChangeProperties),
      VX_HANDLER(206, CMD_cs_ChannelChangeName),
      VX_HANDLER(207, CMD_cs_ChannelChangeTopic),
      VX_HANDLER(208, CMD_cs_ChannelChangeDescription),
      VX_HANDLER(209, CMD_cs_ChannelDestroy),
      VX_HANDLER(210, CMD_cs_ChannelChangeMaxUsers),
      VX_HANDLER(212, CMD_cs_ChannelChangeOrder),
      VX_HANDLER(300, CMD_cs_PlayerQuit),
      VX_HANDLER(301, CMD_cs_PlayerKick),
      VX_HANDLER(302, CMD_cs_PlayerKickFromChannel),
      VX_HANDLER(303, CMD_cs_PlayerChannelSwitch),
      VX_HANDLER(304, CMD_cs_PlayerFlagsChanged),
      VX_HANDLER(305, CMD_cs_PlayerRequestVoice),
      VX_HANDLER(306, CMD_cs_PlayerChangeChannelPrivilege),
      VX_HANDLER(307, CMD_cs_PlayerChangePrivilege),
      VX_HANDLER(308, CMD_cs_PlayerRegister),
      VX_HANDLER(310, CMD_cs_PlayerAdminRegister),
      VX_HANDLER(320, CMD_cs_PlayerMutePlayer),
      VX_HANDLER(324, CMD_cs_PlayerBanIp),
      VX_HANDLER(325, CMD_cs_PlayerBanIpPlayer),
      VX_HANDLER(326, CMD_cs_PlayerUnbanIp),
      VX_HANDLER(330, CMD_cs_PlayerMovePlayer),
      VX_HANDLER(340, CMD_cs_PlayerSetUploadBandwidth),
      VX_HANDLER(400, CMD_cs_InfoRequestPlayerConnectionInfoOnId),
      VX_HANDLER(405, CMD_cs_InfoRequestServerInfo),
      VX_HANDLER(410, CMD_cs_InfoRequestBanIpList),
      VX_HANDLER(430, CMD_cs_InfoSendText),
  };
}

std::unique_ptr<TServerListener> NewVoiceListener(TServerObject& server) {
  return std::make_unique<TVXUDPListener>(server);
}

TVXUDPListener::~TVXUDPListener() {
  Terminate();
  WaitFor();
}

void TVXUDPListener::Start() {
  // The check reads only the storage through the registry's DBValidLogin,
  // which uses no field of the registry that changes (server id, storage),
  // so it needs none of the listener's locks.
  loginChecker_ = std::make_unique<TLoginChecker>(
      [this](const std::string& name, const std::string& password) { return clients.DBValidLogin(name, password); },
      [this] { buffer.WorkDone(); }, loginCheckHook_);
  loginChecker_->Start();
  thread_ = std::thread([this] { Run(); });
}

void TVXUDPListener::Terminate() {
  terminated_ = true;
  if (loginChecker_) loginChecker_->RequestStop();
}

void TVXUDPListener::WaitFor() {
  if (thread_.joinable()) thread_.join();
  // After the listener: nothing submits checks any more, and the buffer its
  // results wake is still there (the server frees it after this).
  if (loginChecker_) loginChecker_->Stop();
}

void TVXUDPListener::Guarded(const char* name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    LogSID(LMTERROR, LMDALL, "UDP Listener", std::string(name) + " Exception: " + DescribeException(e));
  }
}

void TVXUDPListener::Run() {
  RaiseThreadPriority();
  LogServerID = server.ServerID;
  {
    TChannelsLock lock(channels);
    channels.LoadChannels();
    channels.SetDefaultChannelMaxUsers(server.MaxUsers);
  }
  for (;;) {
    uint32_t playerID = 0;
    int event = 0;
    PacketPtr packet;
    try {
      buffer.WaitEvent(playerID, event, packet);
    } catch (const std::exception&) {
      continue;
    }
    if (event == beStopped) return;
    if (terminated_ && buffer.Stopped()) return;
    if (SkipEvents) continue;
    HandleEvent(playerID, event, std::move(packet));
  }
}

void TVXUDPListener::HandleEvent(uint32_t playerID, int event, PacketPtr packet) {
  TClientsLock clientsLock(clients);
  TChannelsLock channelsLock(channels);
  TClient* player = clients.GetClient(static_cast<int32_t>(playerID));
  bool disconnect = false;
  try {
    if (event == bePacket && packet) {
      disconnect = Dispatch(player, packet);
    } else if (event == beTimedOut || event == beClosed) {
      disconnect = true;
    }
    if (event == beWorkDone) {
      FinishLoginChecks();
      RemovePlayerOnDisconnect(playerID, player, disconnect);
    } else if (event == beExternal && server.CommandBlock().HasPending()) {
      RunExternalCommand();
    } else {
      RemovePlayerOnDisconnect(playerID, player, disconnect);
    }
  } catch (const std::exception& e) {
    LogSID(LMTERROR, LMDALL, "UDP Listener", std::string("HandleEvent Exception: ") + DescribeException(e));
  }
}

bool TVXUDPListener::Dispatch(TClient* player, PacketPtr& packet) {
  TPacket& p = *packet;
  if (player) player->LastActive = Now();
  if (p.IsVoiceC2S()) {
    // A kicked or banned player keeps its connection until everything queued
    // for it is delivered (up to 10 s); what it says meanwhile reaches nobody.
    if (!player || player->Removed) return false;
    const TRequest req(buffer, player, packet);
    switch (p.U8At(kOffVoiceTarget)) {
      case 0:
        Guarded("ProgressVoiceData_SendVoiceDataToChannel", [&]() VX_EVENT_LOCKS {
          try {
            ProgressVoiceData_SendVoiceDataToChannel(req);
          } catch (...) {
            voiceCopies_.clear();
            throw;
          }
        });
        break;
      case 1:
        try {
          ProgressVoiceData_SendVoiceDataWhisper(req);
        } catch (const std::exception&) {
          voiceCopies_.clear();
        }
        break;
      case 2:
        try {
          ProgressVoiceData_SendVoiceDataToParentChannel(req);
        } catch (const std::exception&) {
          voiceCopies_.clear();
        }
        break;
      default:
        break;
    }
    buffer.SendAll(voiceCopies_);
    return false;
  }
  if (p.IsControl() && p.Type() == kControlLoginRequest) {
    TRequest req(buffer, player, packet);
    Guarded("CMD_cs_LoginStep1", [&]() VX_EVENT_LOCKS { CMD_cs_LoginStep1(req); });
    return false;
  }
  if (!p.IsCommand()) return false;
  TRequest req(buffer, player, packet);
  if (p.Type() == kCommandLoginStep3) {
    // The step that logs a player in is not counted; a repeated one, which
    // changes nothing, counts for the flood detector like any other command
    // of a logged-in player.
    const bool repeated = player && player->LoggedIn;
    Guarded("CMD_cs_LoginStep3", [&]() VX_EVENT_LOCKS { CMD_cs_LoginStep3(req); });
    if (repeated) ClientIsSpammer(req);
    return req.DropPlayer;
  }
  if (!player || !player->LoggedIn || ClientIsSpammer(req)) return false;
  auto it = dispatch_.find(p.Type());
  if (it == dispatch_.end()) return false;
  Guarded(it->second.Name, [&]() VX_EVENT_LOCKS { (this->*(it->second.Handler))(req); });
  return false;
}

void TVXUDPListener::RemovePlayerOnDisconnect(uint32_t playerID, TClient* player, bool disconnect) {
  if (disconnect && player) {
    const bool registered = player->PlayerPrivileges & ppRegistered;
    if (registered && Settings.LogAccessRegistered)
      LogFmtSID(LMTALL, LMDINFO, "AccessLog", "client disconnected. [Nick: %1, LoginName: %2, DBID: %3]",
                {player->NickName.str(), player->LoginName.str(), player->DBID});
    else if (!registered && Settings.LogAccessUnregistered)
      LogFmtSID(LMTALL, LMDINFO, "AccessLog", "client disconnected. [Nick: %1]", {player->NickName.str()});
    if ((player->PlayerPrivileges & ppServerAdmin) && Settings.LogServerAdmin)
      LogFmtSID(LMTALL, LMDINFO, "SALog", "serveradmin disconnected [Nick: %1, LoginName: %2]",
                {player->NickName.str(), player->LoginName.str()});
    channels.ClientLeftChannel(channels.GetChannel(player->ChannelID), player);
    CMD_sc_NotifyPlayerLeftScope(player->PlayerID, kLeftReasonLeft, "", 0);
    TClientPtr owned = clients.DeleteClient(player);
    FreeAndClearClient(owned);
  }
  if (disconnect) {
    channels.ClearChannelClientLists(static_cast<int32_t>(playerID));
    channels.ClearChannelAttribs(static_cast<int32_t>(playerID));
    buffer.RemoveConnection(playerID);
    ClearChannelUp(-1);
  }
  if (buffer.ConnectionCount() == 0) {
    // Player ids start again at 1 only when nobody is connected, so an id
    // never names two players a client may still know about.
    if (clients.Players.Count() != 0)
      LogSID(LMTERROR, LMDALL, "UDP Listener", "unable to reset playerid.");
    else
      clients.ResetPlayerID();
  }
}

void TVXUDPListener::RunExternalCommand() {
  // Every command waiting is run, oldest first: one that was posted while
  // the listener was busy with an earlier one shares its wake-up.
  TExternalCommandBlock& block = server.CommandBlock();
  TExternalCommand command;
  uint64_t ticket = 0;
  while (block.Take(command, ticket)) {
    int32_t result = kExternalCommandPending;
    // An operation that raises leaves the result pending (-10).
    auto run = [&](const char* name, const std::function<int32_t()>& op) VX_EVENT_LOCKS {
      Guarded(name, [&]() VX_EVENT_LOCKS { result = op(); });
    };
    switch (command.Kind) {
      case eckMoveClientToChannel:
        run("ExternalCommand_MoveClientToChannel",
            [&]() VX_EVENT_LOCKS { return ExternalCommand_MoveClientToChannel(command); });
        break;
      case eckKickPlayer:
      case eckKickPlayerSilent:
        run("ExternalCommand_KickPlayer",
            [&]() VX_EVENT_LOCKS { return ExternalCommand_KickPlayer(command, command.Kind == eckKickPlayer); });
        break;
      case eckNotifyChangedServerProperties:
        run("ExternalCommand_NotifyChangedServerProperties",
            [&]() VX_EVENT_LOCKS { return ExternalCommand_NotifyChangedServerProperties(); });
        break;
      case eckCheckServerOK:
        result = ExternalCommand_CheckServerOK();
        break;
      case eckSetUserPrivilege:
        run("ExternalCommand_SetUserPrivilege",
            [&]() VX_EVENT_LOCKS { return ExternalCommand_SetUserPrivilege(command); });
        break;
      case eckSetChannel:
        run("ExternalCommand_SetChannel", [&]() VX_EVENT_LOCKS { return ExternalCommand_SetChannel(command); });
        break;
      default:
        break;
    }
    block.Finish(ticket, result);
  }
}

}  // namespace vx
