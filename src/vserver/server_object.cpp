#include "vserver/server_object.h"

#include <chrono>
#include <thread>

#include "base/byte_io.h"
#include "base/errors.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/version.h"
#include "storage/record_operations.h"
#include "storage/script.h"
#include "storage/storage_fields.h"
#include "transport/packet_buffer.h"
#include "transport/protocol.h"
#include "transport/udp_transport.h"
#include "transport/udp_server.h"
#include "vserver/server_list.h"

namespace vx {

std::string DefaultWelcomeMessage() { return "[Welcome to Voxtrel, check https://voxtrel.example.org]"; }

TServerObject::TServerObject(TCustomStorage* storage) : storage_(storage) {
  for (auto& c : AllowedCodecs) c = true;
}

TServerObject::~TServerObject() {
  if (Running) Stop();
  if (registered_ && ServerList) ServerList->UnregisterServer(this);
}

TGroupPermissions TServerObject::GetGroupPermissions() const {
  TLockGuard<TMutex> l(permissionsLock_);
  return groupPermissions_;
}

void TServerObject::SetGroupPermissions(const TGroupPermissions& p) {
  TLockGuard<TMutex> l(permissionsLock_);
  groupPermissions_ = p;
}

uint32_t TServerObject::CodecMask() const {
  uint32_t mask = 0;
  for (int n = 0; n < kCodecCount; ++n)
    if (AllowedCodecs[static_cast<size_t>(n)]) mask |= 1u << n;
  return mask;
}

void TServerObject::LoadNew(int port) {
  SetGroupPermissions(DefaultGroupPermissions());
  ServerID = NewServerRecord(*storage_, kDefaultUDPPort);
  UDPPort = port == 0 ? kDefaultUDPPort : port;
  const TGroupPermissions groups = GetGroupPermissions();
  for (int g = 0; g < kUserGroupCount; ++g)
    WriteGroupPermissions(storage_, ServerID, UserGroupKey(static_cast<TUserGroup>(g)), groups[static_cast<size_t>(g)]);
}

bool TServerObject::LoadExisting(int32_t serverID) {
  TScript script(*storage_, "read_server.sql");
  TStorageContainerPtr rows = script.BindInt(":iServerID", serverID).Open();
  if (!rows) return false;
  const TStorageRow& row = rows->Row(0);
  ServerName = CutText(row.FieldByName("s_server_name").AsString(), 29);
  WelcomeMessage = CutText(row.FieldByName("s_server_welcomemessage").AsString(), 255);
  MaxUsers = static_cast<uint16_t>(row.FieldByName("i_server_maxusers").AsInteger());
  UDPPort = row.FieldByName("i_server_udpport").AsInteger();
  ServerPassword = CutText(row.FieldByName("s_server_password").AsString(), 29);
  if (!row.FieldByName("b_server_clan_server").AsBoolean())
    ServerFlags = static_cast<uint16_t>((ServerFlags & ~kServerFlagClan) | kServerFlagPublic);
  for (int n = 0; n < kCodecCount; ++n)
    AllowedCodecs[static_cast<size_t>(n)] = row.FieldByName(CodecTable()[static_cast<size_t>(n)].Column).AsBoolean();
  WebLinkURL = CutText(row.FieldByName("s_server_weblinkurl").AsString(), 255);
  WebPostURL = CutText(row.FieldByName("s_server_webposturl").AsString(), 255);
  ServerID = serverID;
  TGroupPermissions groups{};
  for (int g = 0; g < kUserGroupCount; ++g)
    groups[static_cast<size_t>(g)] = ReadGroupPermissions(storage_, serverID, UserGroupKey(static_cast<TUserGroup>(g)));
  SetGroupPermissions(groups);
  return true;
}

bool TServerObject::Start(int32_t serverID, int port) {
  if (!ServerList || !ServerList->RegisterServer(this, serverID)) {
    Log(LMTERROR, LMDALL, "SERVER", "unable to register VirtualServer");
    return false;
  }
  registered_ = true;
  startError_.clear();
  StartTime = Now();
  PlatformTag = CutText(vx::PlatformTag, 29);
  ServerVersion = {kVersionMajor, kVersionMinor, kVersionRelease, kVersionBuild};
  LoginCount = 0;
  {
    TLockGuard<TRecursiveMutex> l(bansLock_);
    bans_.reset();
  }
  ServerTypeChanged = false;
  Running = false;
  UDPPort = kDefaultUDPPort;
  ServerFlags = kServerFlagClan;
  ServerName = "Voxtrel Server";
  WelcomeMessage = DefaultWelcomeMessage();
  MaxUsers = 16;
  ServerPassword = "";
  for (auto& c : AllowedCodecs) c = true;
  WebLinkURL = "";
  WebPostURL = "";

  {
    TStorageLock lock(*storage_);
    if (serverID == 0) {
      LoadNew(port);
    } else if (!LoadExisting(serverID)) {
      ServerList->UnregisterServer(this);
      registered_ = false;
      return false;
    }
  }

  LogFmt(LMTALL, LMDINFO, "server", "Starting VirtualServer id:%1 with port:%2", {ServerID.load(), UDPPort.load()});
  ServerFlags = static_cast<uint16_t>((ServerFlags & ~(kServerFlagStarted | kServerFlagCleared)) | kServerFlagStarted);
  SaveServerSettings();

  clients_ = std::make_unique<TClients>(ServerID, storage_);
  channels_ = std::make_unique<TChannels>(ServerID, storage_);
  // The highest allowed of the speex codecs 5 to 9 becomes the codec of a
  // new default channel; 9 when none of them is allowed.
  uint16_t codec = 9;
  for (uint16_t c = 5; c <= 9; ++c)
    if (AllowedCodecs[c]) codec = c;
  channels_->DefaultCodec = codec;

  transport_ = std::make_unique<TUDPTransport>(7);
  const int32_t sid = ServerID;
  transport_->Buffer().SetSourceBlockedHandler([sid](const std::string& ip, uint16_t port) {
    LogFmt(LMTWARNING, LMDALL, "UDP Listener",
           "SID: %1 ignoring %2:%3 for %4 s: more than %5 packets with a wrong connection key within %6 s",
           {sid, ip, port, TWrongKeySources::kBlockMs / 1000, TWrongKeySources::kLimit,
            TWrongKeySources::kWindowMs / 1000});
  });
  transport_->SetThreadTag("vx" + std::to_string(sid));

  std::vector<TSocketBinding> bindings;
  ReadBindAddresses(UDPPort, bindings);
  ReloadBans();
  try {
    // A system out of threads fails here (std::system_error), like a port
    // that cannot be bound below: both are reported the same way.
    listener_ = ServerList->NewListener(*this);
    if (listener_) listener_->Start();
    transport_->StartSender();
    // A port outside the u16 range would be bound modulo 65536: a server
    // row saying 70000 must not end up listening on 4464.
    if (UDPPort < 1 || UDPPort > 65535) throw EVoxtrel("invalid port " + std::to_string(UDPPort.load()));
    transport_->Activate(bindings, UDPPort);
  } catch (const std::exception& e) {
    startError_ = e.what();
    LogFmt(LMTERROR, LMDALL, "SERVER",
           "VirtualServer startup failed with port %1, Exception: " + DescribeException(e), {UDPPort.load()});
    transport_->RequestStop();
    EndListener();
    transport_->EndSender();
    transport_.reset();
    channels_.reset();
    clients_.reset();
    ServerList->UnregisterServer(this);
    registered_ = false;
    return false;
  }
  Running = true;
  LogFmt(LMTALL, LMDINFO, "server", "Started VirtualServer id:%1 with port:%2", {ServerID.load(), UDPPort.load()});
  return true;
}

TCustomPacketBuffer* TServerObject::PacketBuffer() const { return transport_ ? &transport_->Buffer() : nullptr; }

TUDPServer* TServerObject::UDPServer() const { return transport_ ? &transport_->Udp() : nullptr; }

void TServerObject::EndListener() {
  if (!listener_) return;
  listener_->Terminate();
  listener_->WaitFor();
  listener_.reset();
}

void TServerObject::DrainOutgoing() {
  // Give the sender up to about 0.7 s to hand out what is queued, so the
  // players sent away actually receive their notifications.
  for (int i = 0; i < 350 && transport_ && transport_->Buffer().HasPacketsToSend(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void TServerObject::Stop() {
  const int32_t id = ServerID;
  // Set first: from here on the listener turns every login away.
  stopping_ = true;
  LogFmt(LMTALL, LMDINFO, "server", "Stopping VirtualServer id:%1 with port:%2", {id, UDPPort.load()});
  try {
    Running = false;
    auto sendAway = [&] {
      if (!clients_) return;
      TClientsLock lock(*clients_);
      RemoveAllClients();
    };
    sendAway();
    DrainOutgoing();
    // With both stop requests set the buffer counts as stopped, which the
    // listener and the sender notice within one scan period.
    if (transport_) transport_->RequestStop();
    EndListener();
    // Logins are refused once stopping began, so nobody should have arrived
    // meanwhile; anybody who did is freed here. There is no second drain:
    // the buffer is stopped, so the sender hands out nothing more.
    sendAway();
    {
      TLockGuard<TRecursiveMutex> l(bansLock_);
      bans_.reset();
    }
    if (transport_) {
      transport_->EndSender();
      // The sockets go before the buffer, so no read thread hands a
      // datagram to a buffer that no longer exists.
      transport_->CloseSockets();
      // A query or web thread may be about to post an external command.
      TLockGuard<TMutex> l(serverLock_);
      transport_.reset();
    }
    clients_.reset();
    channels_.reset();
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "SERVER",
        "TServerObject.Stop(" + std::to_string(id) + ") Exception: " + DescribeException(e));
  }
  LogFmt(LMTALL, LMDINFO, "server", "Stopped VirtualServer id:%1 with port:%2", {id, UDPPort.load()});
}

void TServerObject::RemoveAllClients() {
  try {
    // The channel lists refer to the records freed here; each player leaves
    // its channel first, or the listener (still running during the first
    // pass) would route voice to a freed record. Cached channel privileges
    // go too, as the ids will be handed out again.
    TChannelsLock channelsLock(*channels_);
    for (size_t i = clients_->Players.Count(); i-- > 0;) {
      TClient* player = clients_->Players.Item(i);
      player->Removed = 1;
      try {
        const uint32_t id = static_cast<uint32_t>(player->PlayerID);
        transport_->Buffer().Send(BuildPlayerLeftScope({player->ConnectionID, id}, {id, kLeftReasonLeft, 0, ""}),
                                  true);
      } catch (const std::exception&) {
      }
      channels_->ClearChannelClientLists(player->PlayerID);
      channels_->ClearChannelAttribs(player->PlayerID);
      TClientPtr owned = clients_->DeleteClient(player);
      FreeAndClearClient(owned);
    }
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "Server", "RemoveAllClients Exception: " + DescribeException(e));
  }
}

void TServerObject::SaveServerSettings() {
  TServerSettingsRecord r;
  r.ServerID = ServerID;
  r.MaxUsers = MaxUsers;
  r.UDPPort = UDPPort;
  r.ClanServer = IsClanServer();
  for (int n = 0; n < kCodecCount; ++n) r.AllowedCodecs[static_cast<size_t>(n)] = AllowedCodecs[static_cast<size_t>(n)];
  r.Name = ServerName.Get();
  r.WelcomeMessage = WelcomeMessage.Get();
  r.Password = ServerPassword.Get();
  r.WebPostURL = WebPostURL.Get();
  r.WebLinkURL = WebLinkURL.Get();
  vx::SaveServerSettings(*storage_, r);
}

void TServerObject::ReloadBans() {
  TLockGuard<TRecursiveMutex> l(bansLock_);
  bans_.reset();
  TScript script(*storage_, "read_bans.sql");
  if (!script.Loaded()) return;
  bans_ = script.BindInt(":iServerID", ServerID).Open();
}

int TServerObject::GetBanCount() const {
  TLockGuard<TRecursiveMutex> l(bansLock_);
  return bans_ ? bans_->RecordCount() : 0;
}

int32_t TServerObject::RunExternalCommand(const TExternalCommand& command, int64_t waitMs) {
  TLockGuard<TMutex> l(serverLock_);
  if (!transport_) return rcTimedOut;
  const uint64_t ticket = commandBlock_.Post(command);
  if (ticket == 0) return rcTimedOut;  // the listener answers nothing any more
  transport_->Buffer().Wake();
  return commandBlock_.WaitResult(ticket, waitMs);
}

}  // namespace vx
