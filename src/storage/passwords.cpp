#include "storage/passwords.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include "storage/storage_fields.h"

namespace vx {

namespace {

std::atomic<TPasswordHashStrength> gStrength{TPasswordHashStrength::Interactive};
std::atomic<uint64_t> gHashesMade{0};

void EnsureSodium() {
  // Idempotent and thread-safe; start-up has normally called it already.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw EDB("password hashing unavailable");
}

// Logins are checked again and again with the same password: the query
// re-checks its session every few seconds, the web front on every request.
// Running argon2 each time would cost a tenth of a second and 64 MiB per
// check, so successful checks are remembered as a keyed digest of (stored
// hash, password) under a random per-process key. Wrong passwords always
// pay the full price; a changed password changes the stored hash and so
// misses the cache.
class TVerifiedCache {
 public:
  using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

  TVerifiedCache() { crypto_generichash_keygen(key_.data()); }

  Digest Of(std::string_view stored, std::string_view clear) const {
    Digest d{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, key_.data(), key_.size(), d.size());
    const unsigned char sep = 0;
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
    crypto_generichash_update(&st, &sep, 1);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(clear.data()), clear.size());
    crypto_generichash_final(&st, d.data(), d.size());
    return d;
  }
  bool Contains(const Digest& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    return known_.count(d) != 0;
  }
  void Add(const Digest& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (known_.size() >= kMaxEntries) known_.clear();  // crude but bounded
    known_.insert(d);
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
  std::mutex mutex_;
  std::set<Digest> known_;
};

TVerifiedCache& VerifiedCache() {
  EnsureSodium();
  static TVerifiedCache cache;
  return cache;
}

}  // namespace

void SetPasswordHashStrength(TPasswordHashStrength strength) { gStrength = strength; }

std::string HashPassword(std::string_view clear) {
  EnsureSodium();
  const bool minimal = gStrength == TPasswordHashStrength::Minimal;
  const unsigned long long ops = minimal ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
  const size_t mem = minimal ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, clear.data(), clear.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw EDB("unable to hash password");
  gHashesMade.fetch_add(1, std::memory_order_relaxed);
  return out;
}

uint64_t PasswordHashesMade() { return gHashesMade.load(std::memory_order_relaxed); }

bool IsPasswordHash(std::string_view stored) { return stored.substr(0, 7) == "$argon2"; }

bool VerifyPassword(std::string_view stored, std::string_view clear) {
  if (IsPasswordHash(stored)) {
    TVerifiedCache& cache = VerifiedCache();
    const TVerifiedCache::Digest digest = cache.Of(stored, clear);
    if (cache.Contains(digest)) return true;
    const std::string hash(stored);  // needs a terminated string
    if (crypto_pwhash_str_verify(hash.c_str(), clear.data(), clear.size()) != 0) return false;
    cache.Add(digest);
    return true;
  }
  // An old clear-text value; compare without leaking where it differs.
  return stored.size() == clear.size() && sodium_memcmp(stored.data(), clear.data(), clear.size()) == 0;
}

}  // namespace vx
