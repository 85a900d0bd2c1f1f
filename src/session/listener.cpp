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
    : server_(server),
      clients_(*server.Clients()),
      channels_(*server.Channels()),
      buffer_(*server.PacketBuffer()),
      VoiceBuffer(16385) {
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
      [this](const std::string& name, const std::string& password) { return clients_.DBValidLogin(name, password); },
      [this] { buffer_.WorkDone(); }, loginCheckHook_);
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

void TVXUDPListener::LogSID(int type, int depth, const std::string& category, const std::string& text) const {
  Log(type, depth, category, "SID: " + std::to_string(LogServerID) + " " + text);
}

void TVXUDPListener::LogFmtSID(int type, int depth, const std::string& category, const std::string& templ,
                               const std::vector<LogArg>& args) const {
  LogFmt(type, depth, category, "SID: " + std::to_string(LogServerID) + " " + templ, args);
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
  LogServerID = server_.ServerID;
  {
    TChannelsLock lock(channels_);
    channels_.LoadChannels();
    channels_.SetDefaultChannelMaxUsers(server_.MaxUsers);
  }
  for (;;) {
    uint32_t playerID = 0;
    int event = 0;
    PacketPtr packet;
    try {
      buffer_.WaitEvent(playerID, event, packet);
    } catch (const std::exception&) {
      continue;
    }
    if (event == beStopped) return;
    if (terminated_ && buffer_.Stopped()) return;
    if (SkipEvents) continue;
    HandleEvent(playerID, event, std::move(packet));
  }
}

void TVXUDPListener::HandleEvent(uint32_t playerID, int event, PacketPtr packet) {
  TClientsLock clientsLock(clients_);
  TChannelsLock channelsLock(channels_);
  TClient* player = clients_.GetClient(static_cast<int32_t>(playerID));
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
    } else if (event == beExternal && server_.CommandBlock().HasPending()) {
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
    const TRequest req(buffer_, player, packet);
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
    buffer_.SendAll(voiceCopies_);
    return false;
  }
  if (p.IsControl() && p.Type() == kControlLoginRequest) {
    TRequest req(buffer_, player, packet);
    Guarded("CMD_cs_LoginStep1", [&]() VX_EVENT_LOCKS { CMD_cs_LoginStep1(req); });
    return false;
  }
  if (!p.IsCommand()) return false;
  TRequest req(buffer_, player, packet);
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
    channels_.ClientLeftChannel(channels_.GetChannel(player->ChannelID), player);
    CMD_sc_NotifyPlayerLeftScope(player->PlayerID, kLeftReasonLeft, "", 0);
    TClientPtr owned = clients_.DeleteClient(player);
    FreeAndClearClient(owned);
  }
  if (disconnect) {
    channels_.ClearChannelClientLists(static_cast<int32_t>(playerID));
    channels_.ClearChannelAttribs(static_cast<int32_t>(playerID));
    buffer_.RemoveConnection(playerID);
    ClearChannelUp(-1);
  }
  if (buffer_.ConnectionCount() == 0) {
    // Player ids start again at 1 only when nobody is connected, so an id
    // never names two players a client may still know about.
    if (clients_.Players.Count() != 0)
      LogSID(LMTERROR, LMDALL, "UDP Listener", "unable to reset playerid.");
    else
      clients_.ResetPlayerID();
  }
}

void TVXUDPListener::RunExternalCommand() {
  // Every command waiting is run, oldest first: one that was posted while
  // the listener was busy with an earlier one shares its wake-up.
  TExternalCommandBlock& block = server_.CommandBlock();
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

// ---- packets ----------------------------------------------------------------

PacketPtr TVXUDPListener::NewPacketTo(const TClient& to, uint16_t type, size_t payloadSize) {
  return NewCommandPacket(type, to.ConnectionID, static_cast<uint32_t>(to.PlayerID), payloadSize);
}

void TVXUDPListener::SendTo(PacketPtr packet, bool closeAfter) { buffer_.Send(std::move(packet), closeAfter); }

void TVXUDPListener::WritePlayerEntry(uint8_t* at, const TClient& player) {
  PutLE32(at, static_cast<uint32_t>(player.PlayerID));
  PutLE32(at + 4, static_cast<uint32_t>(player.ChannelID));
  PutLE16(at + 8, player.ChannelPrivileges);
  PutLE16(at + 10, player.PlayerPrivileges);
  PutLE16(at + 12, player.PlayerFlags);
  PutShortString(at + 14, 29, player.NickName.str());
}

bool TVXUDPListener::IsInScope(const TClient* player, const TClient* other) const {
  if (server_.IsClanServer()) return true;
  if (!player || !other || player->Removed) return false;
  auto top = [&](const TClient* c) VX_EVENT_LOCKS -> const TChannel* {
    const TChannel* ch = channels_.GetChannel(c->ChannelID);
    if (ch && ch->ParentID != -1) ch = channels_.GetChannel(ch->ParentID);
    return ch;
  };
  const TChannel* a = top(player);
  const TChannel* b = top(other);
  return a && b && a == b;
}

void TVXUDPListener::CMD_sc_NotifyPlayerEnteredScope(int32_t playerID) {
  TClient* entering = clients_.GetClient(playerID);
  if (!entering) return;
  for (size_t i = 0; i < clients_.Players.Count(); ++i) {
    TClient* p = clients_.Players.Item(i);
    if (p == entering || !IsInScope(entering, p)) continue;
    PacketPtr packet = NewPacketTo(*p, 100, kPlayerEntrySize);
    WritePlayerEntry(packet->Data() + 24, *entering);
    SendTo(std::move(packet));
  }
}

void TVXUDPListener::CMD_sc_NotifyPlayerLeftScope(int32_t playerID, uint16_t reason, const std::string& text,
                                                  int32_t actorID) {
  TClient* leaving = clients_.GetClient(playerID);
  if (!leaving || !leaving->LoggedIn || leaving->Removed) return;
  for (size_t i = 0; i < clients_.Players.Count(); ++i) {
    TClient* p = clients_.Players.Item(i);
    if (!IsInScope(leaving, p)) continue;
    PacketPtr packet = NewPacketTo(*p, 101, 40);
    packet->SetU32At(24, static_cast<uint32_t>(playerID));
    packet->SetU16At(28, reason);
    packet->SetU32At(30, static_cast<uint32_t>(actorID));
    PutShortString(packet->Data() + 34, 29, text);
    // The leaving player's own copy closes its connection once everything
    // queued for it has been delivered.
    SendTo(std::move(packet), p == leaving);
  }
  leaving->Removed = 1;
}

bool TVXUDPListener::PlayerHasPermission(const TClient* player, int permission) const {
  return HasPermission(player, permission, server_.GetGroupPermissions());
}

TClient* TVXUDPListener::GetTargetPlayer(int32_t playerID) {
  TClient* player = clients_.GetClient(playerID);
  return player && player->LoggedIn ? player : nullptr;
}

void TVXUDPListener::StoreChannelPrivileges(TChannel* channel, TClient* player) {
  if (!channel || !player) return;
  const uint16_t held = player->ChannelPrivileges;
  if (isInheritedChannelAdmin(channel, player))
    player->ChannelPrivileges = static_cast<uint16_t>(held & ~cpChannelAdmin);
  channels_.SetChannelAttribs(channel, player);
  player->ChannelPrivileges = held;
}

bool TVXUDPListener::isInheritedChannelAdmin(TChannel* channel, const TClient* player) {
  if (!channel || !player) return false;
  if (channels_.GetChannelAttribs(channel, player) & cpChannelAdmin) return false;
  TChannel* parent = channel->ParentID != -1 ? channels_.GetChannel(channel->ParentID) : nullptr;
  return parent && (channels_.GetChannelAttribs(parent, player) & cpChannelAdmin);
}

bool TVXUDPListener::CheckClientChannelPermission(TChannel* channel, const TClient* player, int permission) {
  if (!channel || !player) return false;
  TClient probe;
  probe.PlayerPrivileges = player->PlayerPrivileges;
  probe.PlayerFlags = player->PlayerFlags;
  probe.ChannelPrivileges = channels_.GetChannelAttribs(channel, player);
  TChannel* parent = channel->ParentID != -1 ? channels_.GetChannel(channel->ParentID) : nullptr;
  if (parent && (channels_.GetChannelAttribs(parent, player) & cpChannelAdmin))
    probe.ChannelPrivileges |= cpChannelAdmin;
  return PlayerHasPermission(&probe, permission);
}

bool TVXUDPListener::CheckClientCAPermission(const TClient* player, int permission) {
  if (!player) return false;
  TClient probe;
  probe.PlayerPrivileges = player->PlayerPrivileges;
  probe.ChannelPrivileges = cpChannelAdmin;
  return PlayerHasPermission(&probe, permission);
}

void TVXUDPListener::SetPlayerChannelFlagsAndPrivileges(TChannel* channel, TClient* player) {
  if (!channel || !player) return;
  uint16_t privs = channels_.GetChannelAttribs(channel, player);
  if (isInheritedChannelAdmin(channel, player)) privs |= cpChannelAdmin;
  if (privs & cpAutoOperator) privs |= cpOperator;
  if (privs & cpAutoVoice) privs |= cpVoice;
  player->PlayerFlags &= static_cast<uint16_t>(~pfRequestsVoice);
  if (!(channel->Flags & cfModerated)) privs &= cpChannelAdmin;
  player->ChannelPrivileges = privs;
}

void TVXUDPListener::CMD_sc_NotifyTextMessage(const std::string& text, uint32_t value, uint8_t kind,
                                              const std::string& sender, int32_t target) {
  if (Settings.LogChat && kind <= 1) {
    const TChannel* channel = kind == 1 ? channels_.GetChannel(target) : nullptr;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t end = text.find_first_of("\r\n", pos);
      std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (kind == 0)
        LogFmtSID(LMTALL, LMDINFO, "ChatLog", "[to all, from %1] %2", {sender, line});
      else if (channel)
        LogFmtSID(LMTALL, LMDINFO, "ChatLog", "[to channel: %1, from %2] %3", {channel->Name, sender, line});
      if (end == std::string::npos) break;
      pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
  }
  for (size_t i = 0; i < clients_.Players.Count(); ++i) {
    TClient* p = clients_.Players.Item(i);
    const bool to = kind == 0 || (kind == 1 && p->ChannelID == target) || (kind == 2 && p->PlayerID == target);
    if (!to) continue;
    PacketPtr packet = NewPacketTo(*p, 130, 35);
    packet->SetU32At(24, value);
    packet->SetU8At(28, kind);
    PutShortString(packet->Data() + 29, 29, sender);
    packet->SetPosition(59);
    packet->WriteString(text);
    SendTo(std::move(packet));
  }
}

void TVXUDPListener::DEBUGMessageToALLServerADMINS(const std::string& text) {
  for (size_t i = 0; i < clients_.Players.Count(); ++i) {
    TClient* p = clients_.Players.Item(i);
    if (!(p->PlayerPrivileges & ppServerAdmin)) continue;
    CMD_sc_NotifyTextMessage(text, 255, 2, "SERVER", p->PlayerID);
  }
}

void TVXUDPListener::CMD_sc_NotifyPlayerPrivilegesChanged(TClient* target, int32_t actorID, uint8_t action,
                                                          uint8_t index) {
  if (!target) return;
  for (size_t i = 0; i < clients_.Players.Count(); ++i) {
    TClient* p = clients_.Players.Item(i);
    if (!IsInScope(target, p) && p != target) continue;
    PacketPtr packet = NewPacketTo(*p, 107, 10);
    packet->SetU32At(24, static_cast<uint32_t>(target->PlayerID));
    packet->SetU8At(28, action);
    packet->SetU8At(29, index);
    packet->SetU32At(30, static_cast<uint32_t>(actorID));
    SendTo(std::move(packet));
  }
}

// ---- channel helpers --------------------------------------------------------

int TVXUDPListener::GetPlayersInChannel(TChannel* channel) {
  return channel ? static_cast<int>(channel->Players.Count()) : 0;
}

int TVXUDPListener::GetPlayersInChannelTree(TChannel* channel) {
  if (!channel) return 0;
  TChannel* top = channel->ParentID == -1 ? channel : channels_.GetChannel(channel->ParentID);
  if (!top) return GetPlayersInChannel(channel);
  int n = GetPlayersInChannel(top);
  for (size_t i = 0; i < channels_.Channels.Count(); ++i) {
    TChannel* c = channels_.Channels.Item(i);
    if (c->ParentID == top->ID) n += GetPlayersInChannel(c);
  }
  return n;
}

bool TVXUDPListener::CheckChannelTreeForPlayers(TChannel* channel) {
  if (!channel) return false;
  if (channel->Players.Count() > 0) return true;
  if (channel->ParentID != -1) return false;
  for (size_t i = 0; i < channels_.Channels.Count(); ++i) {
    TChannel* c = channels_.Channels.Item(i);
    if (c->ParentID == channel->ID && c->Players.Count() > 0) return true;
  }
  return false;
}

void TVXUDPListener::CMD_sc_NotifyChannelDestroyed(int32_t channelID, int32_t actorID) {
  for (size_t i = 0; i < clients_.Players.Count(); ++i) {
    TClient* p = clients_.Players.Item(i);
    PacketPtr packet = NewPacketTo(*p, 115, 6);
    packet->SetU16At(24, static_cast<uint16_t>(channelID));
    packet->SetU32At(26, static_cast<uint32_t>(actorID));
    SendTo(std::move(packet));
  }
}

void TVXUDPListener::ClearChannelUp(int32_t channelID, int32_t actorID) {
  auto deleteTree = [&](TChannel* c, int32_t actor) VX_EVENT_LOCKS {
    if (channels_.DeleteChannelTree(c->ID) != 0) return false;
    const std::vector<int32_t> changed = channels_.ChangedIDs;
    for (int32_t id : changed) CMD_sc_NotifyChannelDestroyed(id, actor);
    return true;
  };
  auto removable = [&](TChannel* c) VX_EVENT_LOCKS {
    return c && (c->Flags & cfUnregistered) && c->ParentID == -1 && !CheckChannelTreeForPlayers(c);
  };
  if (channelID >= 0) {
    try {
      TChannel* c = channels_.GetChannel(channelID);
      if (removable(c)) deleteTree(c, actorID);
      return;
    } catch (const std::exception&) {
      // fall through to the pass over every channel
    }
  }
  for (int pass = 0; pass < 1001; ++pass) {
    bool deleted = false;
    for (size_t i = channels_.Channels.Count(); i-- > 0;) {
      TChannel* c = channels_.Channels.Item(i);
      if (removable(c)) {
        deleted = deleteTree(c, 0);
        break;
      }
    }
    if (!deleted) return;
  }
}

int32_t TVXUDPListener::CheckChannelJoin(int32_t channelID, const std::string& password) {
  TChannel* channel = channels_.GetChannel(channelID);
  if (!channel) return -102;
  const int n = GetPlayersInChannelTree(channel);
  if (n >= channel->MaxUsers) return -113;
  if (channel->ParentID != -1) {
    TChannel* parent = channels_.GetChannel(channel->ParentID);
    if (!parent) return -102;
    if (password.empty() && !parent->Password.empty()) return -110;
    if (parent->Password != password) return 1;
    return n >= parent->MaxUsers ? -113 : 0;
  }
  if (password.empty() && !channel->Password.empty()) return -110;
  if (!channel->Password.empty() && channel->Password != password) return 1;
  return 0;
}

}  // namespace vx
