/*
 * Joins and splits the text that holds a ban's author and reason, and changes a server's stored
 * bans. Each change goes to storage first, then the server reloads its bans from there.
 */
#include "vserver/server_bans.h"

#include <string_view>

#include "storage/record_operations.h"
#include "vserver/server_object.h"

namespace vx {

namespace {
constexpr std::string_view kReasonMark = ", reason: ";
}  // namespace

std::string BanAuthorText(const std::string& by, const std::string& reason) {
  return reason.empty() ? by : by + std::string(kReasonMark) + reason;
}

TBanAuthor SplitBanAuthor(const std::string& text) {
  // Only the first mark splits, so a reason may contain it: "Ann, reason: x, reason: y" gives
  // "Ann" and "x, reason: y".
  const size_t mark = text.find(kReasonMark);
  if (mark == std::string::npos) return {text, ""};
  return {text.substr(0, mark), text.substr(mark + kReasonMark.size())};
}

TBanStoreResult StoreServerBan(TServerObject& server, const std::string& ip, int32_t minutes, const std::string& by) {
  TCustomStorage& storage = *server.Storage();
  if (server.GetBanCount() >= kMaxAdminBans) return TBanStoreResult::Full;
  DeleteBanIP(storage, server.ServerID, ip);
  const bool written = NewBan(storage, server.ServerID, minutes, ip, by) != -1;
  // Reloads even when NewBan failed, because DeleteBanIP may already have removed a row.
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
