// A virtual server inside a fuzz target: a SQLite database in a temporary
// directory, the real TServerObject started on a loopback port, and no
// listener thread of its own. Each input gets a fresh voice listener whose
// event handling the target calls directly, so an input is handled to the
// end, on the fuzzer's thread, before the next one starts; Reset then sends
// every player away and drops every connection, so no input sees what an
// earlier one left behind but the channels and records it stored. Those are
// wiped by a restart on a fresh database once they pile up.
//
// The server's sender thread writes what the handlers queue to 127.0.0.1
// port 9 (discard); nothing else leaves the process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "model/channels.h"
#include "model/clients.h"
#include "private_access.h"
#include "temp_dir.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "session/listener.h"
#include "storage/account.h"
#include "storage/passwords.h"
#include "storage/record_operations.h"
#include "storage/schema.h"
#include "storage/sqlite_storage.h"
#include "transport/packet_buffer.h"
#include "vserver/server_list.h"
#include "vserver/server_object.h"

namespace vxfuzz {

struct HandleEventTag {
  using type = void (vx::TVXUDPListener::*)(uint32_t, vx::TBufferEvent, vx::PacketPtr);
};
template struct Expose<HandleEventTag, &vx::TVXUDPListener::HandleEvent>;

// Where the fake players are: nothing listens there.
constexpr const char* kPeerIP = "127.0.0.1";
constexpr uint16_t kPeerPort = 9;
constexpr const char* kAccountPassword = "secret";

class TVoiceServerHarness {
 public:
  static TVoiceServerHarness& Get() {
    static TVoiceServerHarness harness;
    return harness;
  }

  vx::TServerObject& Server() { return *server_; }
  vx::TClients& Clients() { return *server_->Clients(); }
  vx::TChannels& Channels() { return *server_->Channels(); }
  vx::TCustomPacketBuffer& Buffer() { return *server_->PacketBuffer(); }

  // A listener for one input: its failed logins and flood counts start
  // empty, so an input's outcome never depends on the inputs before it.
  std::unique_ptr<vx::TVXUDPListener> NewListener() { return std::make_unique<vx::TVXUDPListener>(*server_); }

  static void Handle(vx::TVXUDPListener& listener, uint32_t playerID, vx::TBufferEvent event, vx::PacketPtr packet) {
    (listener.*Member(HandleEventTag{}))(playerID, event, std::move(packet));
  }

  // A logged-in player in the default channel, as a finished login leaves it.
  int32_t AddPlayer(uint32_t connectionID, const std::string& nick, uint16_t playerPrivileges,
                    uint16_t channelPrivileges) {
    vx::TClientsLock clientsLock(Clients());
    vx::TChannelsLock channelsLock(Channels());
    vx::TClientPtr c = vx::NewClient();
    c->PlayerID = Clients().NextPlayerID();
    c->ConnectionID = connectionID;
    c->NickName = nick;
    c->LoginName = nick;
    c->PlayerPrivileges = playerPrivileges;
    c->LoggedIn = 1;
    c->LoginStep3Flag = 1;
    vx::TChannel* channel = Channels().GetDefaultChannelAsPointer();
    c->ChannelID = channel->ID;
    c->ChannelPrivileges = channelPrivileges;
    const int32_t id = c->PlayerID;
    const auto uid = static_cast<uint32_t>(id);
    Buffer().AddConnection(uid, connectionID, kPeerIP, 1, kPeerPort, kPeerIP);
    Buffer().WithConnection(uid, [](vx::TSingleConnection* conn) { conn->State = vx::csConnected; });
    vx::TClient* player = Clients().AddClient(std::move(c));
    Channels().ClientJoinedChannel(channel, player);
    if (channelPrivileges) Channels().SetChannelAttribs(channel, player);
    return id;
  }

  // Sends every player away and drops every connection, logins that never
  // finished included; player ids start again at 1.
  void Reset() {
    {
      vx::TClientsLock clientsLock(Clients());
      server_->RemoveAllClients();
      for (uint32_t id = 0; id <= kMaxPlayerID; ++id) Buffer().RemoveConnection(id);
      Clients().ResetPlayerID();
    }
    bool crowded;
    {
      vx::TChannelsLock lock(Channels());
      crowded = Channels().Channels.Count() > kMaxChannels;
    }
    if (crowded || ++inputs_ % kInputsPerRestart == 0) {
      StopServer();
      StartServer();
    }
  }

 private:
  static constexpr uint32_t kMaxPlayerID = 64;
  static constexpr size_t kMaxChannels = 64;
  static constexpr unsigned kInputsPerRestart = 20000;

  TVoiceServerHarness() {
    dir_ = dir.Path();
    std::ofstream(dir_ + "/server.ini") << "[Main Config]\nBoundToIp=127.0.0.1\n";
    vx::Paths.SqlDir = VX_SOURCE_DIR "/sql/sqlite_sql/";
    vx::Paths.IniPath = dir_ + "/server.ini";
    // Every line is formatted as in a running server, and thrown away.
    vx::CreateLog(vx::Paths.IniPath, "/dev/null");
    vx::SetPasswordHashStrength(vx::TPasswordHashStrength::Minimal);
    vx::Settings.LogChat = true;
    vx::Settings.LogAccessRegistered = true;
    vx::Settings.LogAccessUnregistered = true;
    vx::Settings.LogServerAdmin = true;
    // Flood protection depends on the clock; with it out of reach an input
    // always does the same.
    vx::Settings.SpamMaxCommands = 1 << 20;
    StartServer();
  }

  ~TVoiceServerHarness() {
    StopServer();
    vx::DestroyLog();
  }

  static int FreeLoopbackUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      abort();
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  void StartServer() {
    const std::string db = dir_ + "/server.dbs";
    std::filesystem::remove(db);
    storage_ = std::make_unique<vx::TSQLiteStorage>(db);
    if (!vx::CreateTables(*storage_)) abort();
    vx::ServerList = std::make_unique<vx::TServerList>();
    server_ = std::make_unique<vx::TServerObject>(storage_.get());
    if (!server_->Start(0, FreeLoopbackUdpPort())) abort();
    // Two accounts the registered logins of the seeds name.
    for (auto [name, admin] : {std::pair{"admin", true}, std::pair{"user", false}}) {
      vx::TAccount account;
      account.LoginName = name;
      account.Password = kAccountPassword;
      account.ServerAdmin = admin;
      if (vx::DBAddUser(*storage_, server_->ServerID, &account) != 0) abort();
    }
    // What the listener thread does first when it runs.
    vx::TChannelsLock lock(Channels());
    Channels().LoadChannels();
    Channels().SetDefaultChannelMaxUsers(server_->MaxUsers);
  }

  void StopServer() {
    server_.reset();
    vx::ServerList.reset();
    storage_.reset();
  }

  TTempDir dir;
  std::string dir_;
  std::unique_ptr<vx::TSQLiteStorage> storage_;
  std::unique_ptr<vx::TServerObject> server_;
  unsigned inputs_ = 0;
};

}  // namespace vxfuzz
