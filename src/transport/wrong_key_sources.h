// TWrongKeySources: the source addresses (IP and port) that sent datagrams
// with a wrong connection key for a player that exists, and those that are
// shut out for it.
//
// A connection key is all that proves a datagram belongs to a session, and a
// peer that knows a player id can try keys as fast as it can send. A real
// client never sends a wrong key but for a handful of stragglers after a
// reconnect, so a source that sends more than kLimit of them within
// kWindowMs is ignored for kBlockMs: every datagram from it, right key or
// not, as if it had never arrived.
//
// The table must not become a way to exhaust memory or time: it is a fixed
// array of kSets sets of kWays entries, chosen by a keyed hash of the
// address. A source that needs an entry takes a free or expired one of its
// set, else the counting (not blocked) entry with the lowest count; when
// all its set's entries are blocked it is not counted. Lookups and counts
// therefore cost a hash and at most kWays comparisons, and Blocked costs a
// single comparison while no source is shut out, which is nearly always: it
// runs for every datagram on the voice path.
//
// No lock of its own: the packet buffer owns it and uses it under the buffer
// lock. Times are milliseconds of the transport clock (TransportClockMs), so
// tests can move them.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vx {

class TWrongKeySources {
 public:
  static constexpr int32_t kLimit = 32;       // more wrong keys than this ...
  static constexpr int64_t kWindowMs = 5000;  // ... within this time ...
  static constexpr int64_t kBlockMs = 60000;  // ... shut the source out this long
  static constexpr size_t kSets = 1024;
  static constexpr size_t kWays = 4;

  TWrongKeySources();

  // True while the source is shut out.
  bool Blocked(const std::string& ip, uint16_t port, int64_t nowMs) const;
  // Counts one datagram with a wrong key from the source. True exactly when
  // this one starts the source's block (the caller logs it, once).
  bool Count(const std::string& ip, uint16_t port, int64_t nowMs);
  // Entries the table can ever hold.
  static constexpr size_t Capacity() { return kSets * kWays; }

 private:
  struct TEntry {
    std::string ip;
    uint16_t port = 0;
    bool used = false;
    int32_t count = 0;
    int64_t windowStart = 0;
    int64_t blockedUntil = 0;
  };

  size_t SetOf(const std::string& ip, uint16_t port) const;
  // True when the entry holds nothing that still matters at `nowMs`.
  static bool Expired(const TEntry& e, int64_t nowMs) {
    return !e.used || (e.blockedUntil <= nowMs && nowMs - e.windowStart >= kWindowMs);
  }

  std::vector<TEntry> entries_;  // kSets * kWays from the first Count on
  uint64_t seed_;
  // The end of the latest block started: past it no source is shut out.
  int64_t lastBlockEnd_ = std::numeric_limits<int64_t>::min();
};

}  // namespace vx
