// Address bans of a running server as administrators change them: the TCP
// query ("banadd", "banplayer", "bandel", "banclear") and the web pages run
// the same operations, so both keep the same limit and the server's copy of
// its bans is re-read after every change.
#pragma once

#include <cstdint>
#include <string>

namespace vx {

class TServerObject;

// A server holds at most this many bans set by an administrator.
constexpr int kMaxAdminBans = 20;

enum class TBanStoreResult : uint8_t {
  Stored,
  Full,    // kMaxAdminBans bans exist already
  Failed,  // nothing was written
};

// Who set a ban and why, as its "s_ban_by" text holds both: the name, then
// ", reason: " and the reason when there is one, as the server's own flood
// ban writes it ("by Server, reason: Excess flood").
std::string BanAuthorText(const std::string& by, const std::string& reason);
struct TBanAuthor {
  std::string By;
  std::string Reason;  // empty when the text names none
};
// The two parts of a stored text: the reason is what follows the first
// ", reason: ", the name what stands before it.
TBanAuthor SplitBanAuthor(const std::string& text);

// Bans `ip` for `minutes` (0: for ever) in the name of `by` (stored as
// "s_ban_by", see BanAuthorText); a ban of the same address is replaced.
TBanStoreResult StoreServerBan(TServerObject& server, const std::string& ip, int32_t minutes, const std::string& by);
// False when no ban was removed (or the storage failed).
bool DeleteServerBan(TServerObject& server, int32_t banID);
bool ClearServerBans(TServerObject& server);

}  // namespace vx
