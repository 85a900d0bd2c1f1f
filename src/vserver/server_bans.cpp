#include "vserver/server_bans.h"

#include "storage/record_operations.h"
#include "vserver/server_object.h"

namespace vx {

TBanStoreResult StoreServerBan(TServerObject& server, const std::string& ip, int32_t minutes, const std::string& by) {
  TCustomStorage& storage = *server.Storage();
  if (server.GetBanCount() >= kMaxAdminBans) return TBanStoreResult::Full;
  DeleteBanIP(storage, server.ServerID, ip);
  const bool written = NewBan(storage, server.ServerID, minutes, ip, by) != -1;
  server.ReloadBans();
  return written ? TBanStoreResult::Stored : TBanStoreResult::Failed;
}

bool DeleteServerBan(TServerObject& server, int32_t banID) {
  if (!DeleteBan(*server.Storage(), server.ServerID, banID)) return false;
  server.ReloadBans();
  return true;
}

bool ClearServerBans(TServerObject& server) {
  if (!RemoveBans(*server.Storage(), server.ServerID)) return false;
  server.ReloadBans();
  return true;
}

}  // namespace vx
