#include "transport/wrong_key_sources.h"

#include <random>

namespace vx {

TWrongKeySources::TWrongKeySources() {
  // A seed of our own per table, so that nobody can choose addresses that
  // all fall into one set and push the counting entries of others out.
  std::random_device rd;
  seed_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

size_t TWrongKeySources::SetOf(const std::string& ip, uint16_t port) const {
  // FNV-1a over the address, started from the seed, then a final mix
  // (splitmix64) so that every bit of the seed reaches the set index.
  uint64_t h = 14695981039346656037ull ^ seed_;
  for (unsigned char ch : ip) h = (h ^ ch) * 1099511628211ull;
  h = (h ^ port) * 1099511628211ull;
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return static_cast<size_t>(h % kSets);
}

bool TWrongKeySources::Blocked(const std::string& ip, uint16_t port, int64_t nowMs) const {
  if (nowMs >= lastBlockEnd_) return false;
  const TEntry* set = &entries_[SetOf(ip, port) * kWays];
  for (size_t i = 0; i < kWays; ++i) {
    const TEntry& e = set[i];
    if (e.used && e.port == port && e.ip == ip) return e.blockedUntil > nowMs;
  }
  return false;
}

bool TWrongKeySources::Count(const std::string& ip, uint16_t port, int64_t nowMs) {
  // Most servers never see a wrong key: the table takes its memory (some
  // 200 KB) only once one comes.
  if (entries_.empty()) entries_.resize(kSets * kWays);
  TEntry* set = &entries_[SetOf(ip, port) * kWays];
  TEntry* entry = nullptr;
  for (size_t i = 0; i < kWays && !entry; ++i)
    if (set[i].used && set[i].port == port && set[i].ip == ip) entry = &set[i];
  if (!entry) {
    // A full set gives up the entry that counted least (the oldest of
    // those): a flood of forged sources sending one wrong key each pushes
    // out its own kind, not the counter of a source that keeps guessing.
    TEntry* weakest = nullptr;
    for (size_t i = 0; i < kWays && !entry; ++i) {
      TEntry& e = set[i];
      if (Expired(e, nowMs)) entry = &e;
      else if (e.blockedUntil <= nowMs &&
               (!weakest || e.count < weakest->count ||
                (e.count == weakest->count && e.windowStart < weakest->windowStart)))
        weakest = &e;
    }
    if (!entry) entry = weakest;
    if (!entry) return false;  // its set holds only blocked sources
    entry->ip = ip;
    entry->port = port;
    entry->used = true;
    entry->count = 0;
    entry->windowStart = nowMs;
    entry->blockedUntil = 0;
  }
  if (entry->blockedUntil > nowMs) return false;  // already shut out
  if (nowMs - entry->windowStart >= kWindowMs) {
    entry->windowStart = nowMs;
    entry->count = 0;
  }
  if (++entry->count <= kLimit) return false;
  entry->blockedUntil = nowMs + kBlockMs;
  entry->count = 0;
  entry->windowStart = nowMs;
  if (entry->blockedUntil > lastBlockEnd_) lastBlockEnd_ = entry->blockedUntil;
  return true;
}

}  // namespace vx
