// TTemplateData: the rows and figures the page templates show that come
// from the database and from the running virtual servers. The process uses
// TStorageTemplateData (the record scripts and ServerList); tests give fakes.
//
// Process-wide values (the settings of server.ini, the version) are read
// from their globals directly, and the selected server's settings come
// through the session's cache (TPageRequest::GetServerSettings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "web/live_server.h"

namespace vx {

class TCustomStorage;
class TServerList;

// One row of read_servers.sql, with whether that server is running now.
struct TServerListRow {
  int32_t ServerID = 0;
  std::string Name;
  int32_t UDPPort = 0;
  bool Running = false;
};

// One account as read_clients.sql or _DBLoadUser give it.
struct TAccountRow {
  int32_t ID = 0;
  std::string LoginName;
  TDateTime Created = 0;
  TDateTime LastOnline = 0;  // 0: never
  uint16_t PlayerPrivileges = 0;  // bit 1: server admin
};

// Live figures of a running server.
struct TServerStatistics {
  uint64_t PacketsSent = 0;
  uint64_t BytesSent = 0;
  uint64_t PacketsReceived = 0;
  uint64_t BytesReceived = 0;
  double BandwidthInLastSecond = 0;
  double BandwidthInLastMinute = 0;
  double BandwidthOutLastSecond = 0;
  double BandwidthOutLastMinute = 0;
  int64_t UptimeSeconds = 0;
  int64_t Players = 0;
  int64_t Channels = 0;
};

// A running server with its figures, as "/metrics" lists them.
struct TRunningServerFigures {
  int32_t ServerID = 0;
  int32_t UDPPort = 0;
  TServerStatistics Figures;
};

// One ban as read_bans.sql gives it.
struct TBanRow {
  int32_t ID = 0;
  std::string IP;
  TDateTime Created = 0;
  int32_t Minutes = 0;  // 0: for ever
  std::string By;
};

class TServerObject;
// The figures of a listed server; the caller holds the server list's lock.
TServerStatistics StatisticsOf(TServerObject& server);

class TTemplateData {
 public:
  virtual ~TTemplateData() = default;
  // Every virtual server in the script's order. Throws on storage errors.
  virtual std::vector<TServerListRow> ReadServers() = 0;
  // Every account of a server (0: the super administrators). Throws on
  // storage errors.
  virtual std::vector<TAccountRow> ReadAccounts(int32_t serverID) = 0;
  // One account of a server, or none.
  virtual std::optional<TAccountRow> ReadAccount(int32_t serverID, int32_t accountID) = 0;
  // The figures of the running server whose id the text names (trimmed
  // decimal); none when no such server runs.
  virtual std::optional<TServerStatistics> RunningServerStatistics(const std::string& serverIDText) = 0;
  // The players and channels of the running server whose id the text
  // names; none when no such server runs.
  virtual std::optional<TLiveServer> LiveServer(const std::string& /*serverIDText*/) { return std::nullopt; }
  // The bans of a server. Throws on storage errors.
  virtual std::vector<TBanRow> ReadBans(int32_t /*serverID*/) { return {}; }
};

// The process's data source: the record scripts on `storage` and the
// running servers of `servers`. Both must outlive it; without a server list
// (a front driven by tests) no server counts as running.
class TStorageTemplateData : public TTemplateData {
 public:
  TStorageTemplateData(TCustomStorage& storage, TServerList* servers) : storage_(storage), servers_(servers) {}
  std::vector<TServerListRow> ReadServers() override;
  std::vector<TAccountRow> ReadAccounts(int32_t serverID) override;
  std::optional<TAccountRow> ReadAccount(int32_t serverID, int32_t accountID) override;
  std::optional<TServerStatistics> RunningServerStatistics(const std::string& serverIDText) override;
  std::optional<TLiveServer> LiveServer(const std::string& serverIDText) override;
  std::vector<TBanRow> ReadBans(int32_t serverID) override;
  // Every running server of the list in list order, with the figures the
  // server pages show; empty without a server list.
  std::vector<TRunningServerFigures> RunningServers();

 private:
  TCustomStorage& storage_;
  TServerList* servers_;
};

}  // namespace vx
