/*
 * Serves the page templates and the metrics with rows from the database scripts and with figures
 * copied out of running servers. The database readers map each result row to a plain struct. The
 * live readers take the server list's lock first, look the server up and copy what they need
 * before they return, so the results hold no pointer to a server. StatisticsOf and ReadLiveServer
 * take the inner locks in the same order, clients before channels; a reader that took them the
 * other way round could deadlock against them.
 */
#include "web/template_data.h"

#include "model/channels.h"
#include "model/clients.h"
#include "process/paths.h"
#include "storage/custom_storage.h"
#include "storage/record_operations.h"
#include "storage/script.h"
#include "transport/packet_buffer.h"
#include "vserver/server_list.h"
#include "vserver/server_object.h"

namespace vx {

std::vector<TServerListRow> TStorageTemplateData::ReadServers() {
  std::vector<TServerListRow> out = TScript(storage_, "read_servers.sql").Rows([](const TStorageRow& row) {
    TServerListRow r;
    r.ServerID = row.FieldByName("i_server_id").AsInteger();
    r.Name = row.FieldByName("s_server_name").AsString();
    r.UDPPort = row.FieldByName("i_server_udpport").AsInteger();
    return r;
  });
  // The server list's lock comes before the storage lock, so the running
  // state is looked up after the storage is released.
  if (servers_)
    for (TServerListRow& r : out) r.Running = servers_->FindServer(r.ServerID) != nullptr;
  // Without a server list each row keeps Running at its default, false.
  return out;
}

std::vector<TAccountRow> TStorageTemplateData::ReadAccounts(int32_t serverID) {
  return TScript(storage_, "read_clients.sql").BindInt(":iServerID", serverID).Rows([](const TStorageRow& row) {
    TAccountRow a;
    a.ID = row.FieldByName("i_client_id").AsInteger();
    a.LoginName = row.FieldByName("s_client_name").AsString();
    a.Created = row.FieldByName("dt_client_created").AsDateTime();
    a.LastOnline = row.FieldByName("dt_client_lastonline").AsDateTime();
    // Only the server admin bit is taken over; for other accounts PlayerPrivileges stays 0.
    if (row.FieldByName("b_client_privilege_serveradmin").AsBoolean()) a.PlayerPrivileges = ppServerAdmin;
    return a;
  });
}

// LastOnline is not filled here, so its 0 does not mean "never" as it does in the rows of
// ReadAccounts.
std::optional<TAccountRow> TStorageTemplateData::ReadAccount(int32_t serverID, int32_t accountID) {
  const std::optional<TAccount> account = _DBLoadUser(storage_, serverID, accountID);
  if (!account) return std::nullopt;
  TAccountRow a;
  a.ID = account->DBID;
  a.LoginName = account->LoginName.str();
  a.Created = account->Created;
  a.PlayerPrivileges = account->ServerAdmin ? ppServerAdmin : 0;
  return a;
}

// The server list's lock, held by the caller, keeps the server from being
// stopped and destroyed while its parts are read; the registry and channel
// locks come after it.
TServerStatistics StatisticsOf(TServerObject& server) {
  TServerStatistics st;
  // Set before the test below, so a listed server that is not running still reports its uptime,
  // with the other figures at 0.
  st.UptimeSeconds = SecondsBetween(server.StartTime, Now());
  if (!server.Running || !server.PacketBuffer() || !server.Clients() || !server.Channels()) return st;
  const TBufferStatistics b = server.PacketBuffer()->GetStatistics();
  st.PacketsSent = b.PacketsSent;
  st.BytesSent = b.BytesSent;
  st.PacketsReceived = b.PacketsReceived;
  st.BytesReceived = b.BytesReceived;
  // Receive counts as in and send as out, seen from the server.
  st.BandwidthInLastSecond = b.ReceiveRateSecond;
  st.BandwidthInLastMinute = b.ReceiveRateMinute;
  st.BandwidthOutLastSecond = b.SendRateSecond;
  st.BandwidthOutLastMinute = b.SendRateMinute;
  TClientsLock clientsLock(*server.Clients());
  st.Players = static_cast<int64_t>(server.Clients()->Players.Count());
  TChannelsLock channelsLock(*server.Channels());
  st.Channels = static_cast<int64_t>(server.Channels()->Channels.Count());
  return st;
}

std::optional<TServerStatistics> TStorageTemplateData::RunningServerStatistics(const std::string& serverIDText) {
  if (!servers_) return std::nullopt;
  TLockGuard<TRecursiveMutex> listLock(servers_->Lock());
  TServerObject* server = servers_->FindServerByText(serverIDText);
  if (!server) return std::nullopt;
  // The result is built before listLock is released, since locals are destroyed after the return
  // value is made.
  return StatisticsOf(*server);
}

std::optional<TLiveServer> TStorageTemplateData::LiveServer(const std::string& serverIDText) {
  if (!servers_) return std::nullopt;
  TLockGuard<TRecursiveMutex> listLock(servers_->Lock());
  TServerObject* server = servers_->FindServerByText(serverIDText);
  if (!server || !server->Running) return std::nullopt;
  // A full copy leaves here: the page is built from it with no server lock held.
  return ReadLiveServer(*server);
}

std::vector<TBanRow> TStorageTemplateData::ReadBans(int32_t serverID) {
  return TScript(storage_, "read_bans.sql").BindInt(":iServerID", serverID).Rows([](const TStorageRow& row) {
    TBanRow b;
    b.ID = row.FieldByName("i_ban_id").AsInteger();
    b.IP = row.FieldByName("s_ban_ip").AsString();
    b.Created = row.FieldByName("dt_ban_created").AsDateTime();
    b.Minutes = row.FieldByName("i_ban_minutes").AsInteger();
    b.By = row.FieldByName("s_ban_by").AsString();
    return b;
  });
}

std::vector<TRunningServerFigures> TStorageTemplateData::RunningServers() {
  std::vector<TRunningServerFigures> out;
  if (!servers_) return out;
  TLockGuard<TRecursiveMutex> listLock(servers_->Lock());
  for (const auto& listed : servers_->ListServers()) {
    TServerObject* server = listed.second;
    // A server still starting or already stopping has no figures to give.
    if (!server->Running) continue;
    // StatisticsOf takes this server's registry locks while the list lock is held, so the order
    // list, clients, channels holds here too.
    out.push_back({server->ServerID, server->UDPPort, StatisticsOf(*server)});
  }
  return out;
}

}  // namespace vx
