/*
 * Decides whether an address is banned by comparing it part by part with the stored patterns in
 * row order, and words the time left; it takes no lock, so the caller must keep the rows unchanged
 * meanwhile.
 */
#include "session/ban_match.h"

#include <cstdio>
#include <vector>

#include "storage/storage_fields.h"

namespace vx {
namespace {

// Yields exactly four parts: "10.0" becomes 10, 0, *, *, so a short pattern covers a range; text
// after a fourth dot is dropped.
std::vector<std::string> SplitAddress(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  while (parts.size() < 4) parts.push_back("*");
  return parts;
}

}  // namespace

bool BanPatternMatches(const std::string& pattern, const std::string& address) {
  const auto p = SplitAddress(pattern);
  const auto a = SplitAddress(address);
  for (size_t i = 0; i < 4; ++i)
    if (p[i] != "*" && p[i] != a[i]) return false;
  return true;
}

std::string RemainingBanTimeText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400;
  const int h = static_cast<int>(seconds / 3600 % 24), m = static_cast<int>(seconds / 60 % 60),
            s = static_cast<int>(seconds % 60);
  char buf[64];
  // 93784 seconds give "1D 02:03:04"; below one day the day part is left out.
  if (days >= 1)
    std::snprintf(buf, sizeof buf, "%lldD %2.2d:%2.2d:%2.2d", static_cast<long long>(days), h, m, s);
  else
    std::snprintf(buf, sizeof buf, "%2.2d:%2.2d:%2.2d", h, m, s);
  return buf;
}

TBanCheck IsIPBanned(const std::string& address, const TStorageContainer* bans, TDateTime now) {
  TBanCheck result;
  if (!bans) return result;
  for (int i = 0; i < bans->RecordCount(); ++i) {
    const TStorageRow& row = bans->Row(static_cast<size_t>(i));
    if (!BanPatternMatches(row.FieldByName("s_ban_ip").AsString(), address)) continue;
    result.Banned = true;
    const int64_t minutes = row.FieldByName("i_ban_minutes").AsInteger();
    const int64_t age = SecondsBetween(row.FieldByName("dt_ban_created").AsDateTime(), now);
    // The first match decides. A 10-minute ban 90 seconds old leaves 600 - 90 + 5 = 515,
    // "00:08:35"; with zero minutes the text stays unset.
    if (minutes >= 1 && age - 60 * minutes < 1) result.RemainingText = RemainingBanTimeText(60 * minutes - age + 5);
    return result;
  }
  return result;
}

}  // namespace vx
