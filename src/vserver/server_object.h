// TServerObject: one virtual server, a voice conference on its own UDP port.
//
// It owns, for its life, its UDP transport (packet buffer, sockets and
// sender thread, transport/udp_transport.h), channel tree, player registry,
// listener thread, its bans and its external command block, and starts and
// stops them in a fixed order (players are sent away and outgoing packets
// drained before the threads end). The listener comes from the server list's
// factory (the session layer's TVXUDPListener in the running process).
// Running servers live in the process-wide ServerList.
//
// Threads: the UDP read threads hand datagrams to the packet buffer; the
// listener and the sender run the protocol; query and web threads read the
// settings and hand work to the listener through RunExternalCommand under
// ServerLock. Settings that administrators change while the listener reads
// them are atomics or locked texts, and the permission sets sit behind their
// own small lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/codecs.h"
#include "base/datetime.h"
#include "base/thread_annotations.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/settings.h"
#include "vserver/external_command.h"
#include "vserver/permissions.h"

namespace vx {

class TCustomStorage;
class TStorageContainer;
class TCustomPacketBuffer;
class TUDPServer;
class TUDPTransport;
class TServerObject;

// The thread that runs the voice protocol of one server. The server makes it
// through the server list's listener factory once its registries and its
// packet buffer exist, starts it, and later ends it with Terminate and
// WaitFor after it has set the buffer's stop requests.
class TServerListener {
 public:
  virtual ~TServerListener() = default;
  virtual void Start() = 0;
  virtual void Terminate() = 0;
  virtual void WaitFor() = 0;
};

// ServerFlags bits.
constexpr uint16_t kServerFlagClan = 1;
constexpr uint16_t kServerFlagPublic = 2;
constexpr uint16_t kServerFlagStarted = 4;
constexpr uint16_t kServerFlagCleared = 8;

constexpr int kDefaultUDPPort = 8767;

std::string DefaultWelcomeMessage();

class TServerObject {
 public:
  explicit TServerObject(TCustomStorage* storage);
  ~TServerObject();
  TServerObject(const TServerObject&) = delete;
  TServerObject& operator=(const TServerObject&) = delete;

  // Starts server `serverID` (0 creates a new server row, then `port` is
  // used, 0 meaning 8767). On false the server is not listed and the caller
  // destroys the object.
  bool Start(int32_t serverID, int port);
  // Why the last Start returned false when its socket or one of its
  // threads could not be had ("" otherwise): the query and the web show it
  // beside their answer.
  const std::string& StartError() const { return startError_; }
  // Takes the server down; the caller has removed it from ServerList.
  void Stop();
  // True from the moment Stop begins: the listener accepts no new login,
  // so no player arrives while those present are sent away.
  bool Stopping() const { return stopping_.load(); }

  void SaveServerSettings();
  void ReloadBans();
  int GetBanCount() const;
  // The current bans as read by read_bans.sql; null when there are none.
  // Caller holds BansLock.
  const TStorageContainer* Bans() const REQUIRES(bansLock_) { return bans_.get(); }
  TRecursiveMutex& BansLock() const RETURN_CAPABILITY(bansLock_) { return bansLock_; }

  // Sends every connected player away, takes each out of its channel and
  // frees it; caller holds the Clients lock (the channel lock is taken
  // inside, in the usual order).
  void RemoveAllClients() REQUIRES(clients_->Section());

  // Caller side of the external command block: takes ServerLock, posts the
  // command, wakes the listener and waits up to `waitMs`. Returns the
  // command's result, or rcTimedOut when the listener did not answer in
  // time.
  int32_t RunExternalCommand(const TExternalCommand& command, int64_t waitMs) EXCLUDES(serverLock_);

  // Group permission sets, copied out and in under their lock.
  TGroupPermissions GetGroupPermissions() const EXCLUDES(permissionsLock_);
  void SetGroupPermissions(const TGroupPermissions& p) EXCLUDES(permissionsLock_);

  // Codec bits for the wire: bit n set when codec n is allowed.
  uint32_t CodecMask() const;

  // ---- parts the server owns (valid while Running) ----
  TCustomPacketBuffer* PacketBuffer() const;
  TChannels* Channels() const { return channels_.get(); }
  TClients* Clients() const { return clients_.get(); }
  // The server's UDP socket layer; its Send operations are safe from any
  // thread while the server runs (the web list sends its announcement here).
  TUDPServer* UDPServer() const;
  TCustomStorage* Storage() const { return storage_; }
  TExternalCommandBlock& CommandBlock() { return commandBlock_; }
  TMutex& ServerLock() RETURN_CAPABILITY(serverLock_) { return serverLock_; }

  // ---- settings ----
  std::atomic<int32_t> ServerID{0};
  std::atomic<int> UDPPort{kDefaultUDPPort};
  SettingText ServerName{"Voxtrel Server"};
  std::string PlatformTag;
  std::array<uint16_t, 4> ServerVersion{};
  std::atomic<uint16_t> ServerFlags{kServerFlagClan};
  SettingText WelcomeMessage{""};
  std::array<std::atomic<bool>, kCodecCount> AllowedCodecs{};
  std::atomic<uint16_t> MaxUsers{16};
  SettingText ServerPassword{""};
  std::atomic<TDateTime> StartTime{0};
  SettingText WebLinkURL{""};
  SettingText WebPostURL{""};
  std::atomic<int32_t> LoginCount{0};
  std::atomic<TDateTime> BanCheckTime{0};
  std::atomic<bool> ServerTypeChanged{false};
  std::atomic<bool> Running{false};

  bool IsClanServer() const { return (ServerFlags & kServerFlagClan) != 0; }

 private:
  void LoadNew(int port);
  bool LoadExisting(int32_t serverID);
  void EndListener();
  void DrainOutgoing();

  TCustomStorage* storage_;
  // Keeps a poster's command and its wake-up from meeting the transport's
  // end in Stop (which resets transport_ under it).
  TMutex serverLock_;
  TExternalCommandBlock commandBlock_;
  mutable TMutex permissionsLock_;
  TGroupPermissions groupPermissions_ GUARDED_BY(permissionsLock_){};
  // Re-entrant: a login checks the bans under it and may reload them.
  mutable TRecursiveMutex bansLock_;
  std::unique_ptr<TStorageContainer> bans_ GUARDED_BY(bansLock_);

  std::unique_ptr<TUDPTransport> transport_;
  std::unique_ptr<TChannels> channels_;
  std::unique_ptr<TClients> clients_;
  std::unique_ptr<TServerListener> listener_;
  bool registered_ = false;
  std::atomic<bool> stopping_{false};
  std::string startError_;
};

}  // namespace vx
