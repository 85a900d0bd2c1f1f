#include "storage/passwords.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"
#include "process/settings.h"
#include "storage/storage_fields.h"

namespace vx {

namespace {

std::atomic<uint32_t> gMemoryKiB{kMinPasswordHashMemoryKiB};
std::atomic<uint32_t> gPasses{kMinPasswordHashPasses};
std::atomic<uint64_t> gHashesMade{0};
std::atomic<uint64_t> gVerifications{0};
std::atomic<uint64_t> gDummyVerifications{0};

thread_local bool tTurnWithoutWaiting = false;

void EnsureSodium() {
  // Idempotent and thread-safe; start-up has normally called it already.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw EDB("password hashing unavailable");
}

// The turns of argon2id work. Each computation holds its memory (the hash
// cost) for as long as it runs, so the number that run at once bounds the
// memory a flood of logins can take; the rest wait here, holding no lock of
// the caller's (the callers see to that).
class TPasswordTurns {
 public:
  TPasswordTurns() {
    const unsigned cpus = std::thread::hardware_concurrency();
    bound_ = static_cast<int>(std::clamp(cpus == 0 ? 1u : cpus, 1u, 4u));
  }
  int Bound() const { return bound_; }
  int Peak() EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    return peak_;
  }
  void Take(bool wait) EXCLUDES(mutex_) {
    TUniqueLock<TMutex> lock(mutex_);
    if (wait) free_.wait(lock, [&]() REQUIRES(mutex_) { return running_ < bound_; });
    ++running_;
    peak_ = std::max(peak_, running_);
  }
  void Give() EXCLUDES(mutex_) {
    {
      TLockGuard<TMutex> lock(mutex_);
      --running_;
    }
    free_.notify_one();
  }

 private:
  int bound_ = 1;
  TMutex mutex_;
  TConditionVariable free_;
  int running_ GUARDED_BY(mutex_) = 0;
  int peak_ GUARDED_BY(mutex_) = 0;
};

TPasswordTurns& Turns() {
  static TPasswordTurns turns;
  return turns;
}

class TTurn {
 public:
  TTurn() { Turns().Take(!tTurnWithoutWaiting); }
  ~TTurn() { Turns().Give(); }
  TTurn(const TTurn&) = delete;
  TTurn& operator=(const TTurn&) = delete;
};

std::string MakeHash(std::string_view clear, uint32_t memoryKiB, uint32_t passes) {
  EnsureSodium();
  char out[crypto_pwhash_STRBYTES];
  int rc;
  {
    TTurn turn;
    rc = crypto_pwhash_str_alg(out, clear.data(), clear.size(), passes, static_cast<size_t>(memoryKiB) * 1024,
                               crypto_pwhash_ALG_ARGON2ID13);
  }
  if (rc != 0) throw EDB("unable to hash password");
  return out;
}

// True when the hash verifies; one full argon2id computation.
bool VerifyHash(std::string_view stored, std::string_view clear) {
  EnsureSodium();
  const std::string hash(stored);  // needs a terminated string
  gVerifications.fetch_add(1, std::memory_order_relaxed);
  TTurn turn;
  return crypto_pwhash_str_verify(hash.c_str(), clear.data(), clear.size()) == 0;
}

// The hash an unknown name is checked against: of a random password nobody
// knows, with the current cost, made once per cost.
class TDummyHash {
 public:
  std::string Get() EXCLUDES(mutex_) {
    const uint32_t mem = gMemoryKiB, passes = gPasses;
    {
      TLockGuard<TMutex> lock(mutex_);
      if (!hash_.empty() && mem == memoryKiB_ && passes == passes_) return hash_;
    }
    std::array<unsigned char, 16> secret{};
    randombytes_buf(secret.data(), secret.size());
    std::string made = MakeHash(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()), mem,
                                passes);
    TLockGuard<TMutex> lock(mutex_);
    hash_ = std::move(made);
    memoryKiB_ = mem;
    passes_ = passes;
    return hash_;
  }
  void Clear() EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    hash_.clear();
  }

 private:
  TMutex mutex_;
  std::string hash_ GUARDED_BY(mutex_);
  uint32_t memoryKiB_ GUARDED_BY(mutex_) = 0;
  uint32_t passes_ GUARDED_BY(mutex_) = 0;
};

TDummyHash& DummyHash() {
  static TDummyHash dummy;
  return dummy;
}

// Players reconnect, the query re-checks its session every few seconds and
// the web front checks a login again and again with the same password:
// running argon2 each time would cost a tenth of a second and the hash
// memory per check. So a successful check is remembered per account as a
// keyed digest of (stored hash, password) under a key random per process.
// Wrong passwords always pay the full price; a changed password changes the
// stored hash (a new salt) and so misses what is remembered.
class TVerifiedCache {
 public:
  using Digest = std::array<unsigned char, crypto_generichash_BYTES>;
  using Key = std::pair<int32_t, int32_t>;  // server id, account id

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
  bool Matches(const Key& account, const Digest& d) EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    const auto it = known_.find(account);
    return it != known_.end() && sodium_memcmp(it->second.data(), d.data(), d.size()) == 0;
  }
  void Put(const Key& account, const Digest& d) EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    if (known_.size() >= kMaxEntries && known_.count(account) == 0) known_.clear();  // crude but bounded
    known_[account] = d;
  }
  void Forget(const Key& account) EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    known_.erase(account);
  }

 private:
  static constexpr size_t kMaxEntries = 65536;
  std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
  TMutex mutex_;
  std::map<Key, Digest> known_ GUARDED_BY(mutex_);
};

TVerifiedCache& VerifiedCache() {
  EnsureSodium();
  static TVerifiedCache cache;
  return cache;
}

bool ClearTextMatches(std::string_view stored, std::string_view clear) {
  // Compared without leaking where it differs.
  return stored.size() == clear.size() && sodium_memcmp(stored.data(), clear.data(), clear.size()) == 0;
}

}  // namespace

void SetPasswordHashStrength(TPasswordHashStrength strength) {
  if (strength == TPasswordHashStrength::Minimal)
    SetPasswordHashCost(static_cast<uint32_t>(crypto_pwhash_MEMLIMIT_MIN / 1024),
                        static_cast<uint32_t>(crypto_pwhash_OPSLIMIT_MIN));
  else
    SetPasswordHashCost(kMinPasswordHashMemoryKiB, kMinPasswordHashPasses);
}

void SetPasswordHashCost(uint32_t memoryKiB, uint32_t passes) {
  const uint32_t leastKiB = static_cast<uint32_t>(crypto_pwhash_MEMLIMIT_MIN / 1024);
  gMemoryKiB = std::max(memoryKiB, leastKiB);
  gPasses = std::max(passes, static_cast<uint32_t>(crypto_pwhash_OPSLIMIT_MIN));
  DummyHash().Clear();
}

uint32_t PasswordHashMemoryKiB() { return gMemoryKiB; }
uint32_t PasswordHashPasses() { return gPasses; }

void PreparePasswordChecks() { DummyHash().Get(); }

int PasswordCheckBound() { return Turns().Bound(); }

TPasswordTurnWithoutWaiting::TPasswordTurnWithoutWaiting() : previous_(tTurnWithoutWaiting) {
  tTurnWithoutWaiting = true;
}
TPasswordTurnWithoutWaiting::~TPasswordTurnWithoutWaiting() { tTurnWithoutWaiting = previous_; }

std::string HashPassword(std::string_view clear) {
  std::string out = MakeHash(clear, gMemoryKiB, gPasses);
  gHashesMade.fetch_add(1, std::memory_order_relaxed);
  return out;
}

uint64_t PasswordHashesMade() { return gHashesMade.load(std::memory_order_relaxed); }
uint64_t PasswordVerificationsMade() { return gVerifications.load(std::memory_order_relaxed); }
uint64_t DummyPasswordVerificationsMade() { return gDummyVerifications.load(std::memory_order_relaxed); }
int PasswordChecksPeak() { return Turns().Peak(); }

bool IsPasswordHash(std::string_view stored) { return stored.substr(0, 7) == "$argon2"; }

bool PasswordNeedsRehash(std::string_view stored) {
  if (!IsPasswordHash(stored)) return false;
  EnsureSodium();
  const std::string hash(stored);
  // -1 (not a hash of this algorithm, or unreadable) also asks for a new one.
  return crypto_pwhash_str_needs_rehash(hash.c_str(), gPasses, static_cast<size_t>(gMemoryKiB) * 1024) != 0;
}

bool VerifyAccountPassword(int32_t serverID, int32_t accountID, std::string_view stored, std::string_view clear) {
  if (!IsPasswordHash(stored)) {
    if (ClearTextMatches(stored, clear)) return true;
    return VerifyUnknownAccount(clear);
  }
  TVerifiedCache& cache = VerifiedCache();
  const TVerifiedCache::Key account{serverID, accountID};
  const TVerifiedCache::Digest digest = cache.Of(stored, clear);
  if (cache.Matches(account, digest)) return true;
  if (!VerifyHash(stored, clear)) return false;
  cache.Put(account, digest);
  return true;
}

void RememberVerifiedPassword(int32_t serverID, int32_t accountID, std::string_view stored, std::string_view clear) {
  TVerifiedCache& cache = VerifiedCache();
  cache.Put({serverID, accountID}, cache.Of(stored, clear));
}

void ForgetVerifiedPassword(int32_t serverID, int32_t accountID) { VerifiedCache().Forget({serverID, accountID}); }

bool VerifyUnknownAccount(std::string_view clear) {
  const std::string dummy = DummyHash().Get();
  gDummyVerifications.fetch_add(1, std::memory_order_relaxed);
  VerifyHash(dummy, clear);
  return false;
}

bool VerifyPassword(std::string_view stored, std::string_view clear) {
  if (!IsPasswordHash(stored)) return ClearTextMatches(stored, clear);
  return VerifyHash(stored, clear);
}

}  // namespace vx
