// Address bans: does an address match a ban pattern such as "10.0.*", and how
// long until a timed ban ends.
#pragma once

#include <cstdint>
#include <string>

#include "base/datetime.h"

namespace vx {

class TStorageContainer;

// Four dot-separated parts; a missing part of the pattern counts as "*".
bool BanPatternMatches(const std::string& pattern, const std::string& address);

// Text of the time left: "%dD %2.2d:%2.2d:%2.2d" from one day on, else
// "%2.2d:%2.2d:%2.2d".
std::string RemainingBanTimeText(int64_t seconds);

struct TBanCheck {
  bool Banned = false;
  std::string RemainingText;  // empty for a permanent ban
};

// The first ban of `bans` (rows of read_bans.sql, in order) that matches
// `address` decides. `now` is the current time.
TBanCheck IsIPBanned(const std::string& address, const TStorageContainer* bans, TDateTime now);

}  // namespace vx
