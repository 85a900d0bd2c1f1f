#include "storage/passwords.h"

#include <sodium.h>

#include <atomic>

#include "storage/storage_fields.h"

namespace vx {

namespace {

std::atomic<TPasswordHashStrength> gStrength{TPasswordHashStrength::Interactive};

void EnsureSodium() {
  // Idempotent and thread-safe; start-up has normally called it already.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw EDB("password hashing unavailable");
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
  return out;
}

bool IsPasswordHash(std::string_view stored) { return stored.substr(0, 7) == "$argon2"; }

bool VerifyPassword(std::string_view stored, std::string_view clear) {
  if (IsPasswordHash(stored)) {
    EnsureSodium();
    const std::string hash(stored);  // needs a terminated string
    return crypto_pwhash_str_verify(hash.c_str(), clear.data(), clear.size()) == 0;
  }
  // An old clear-text value; compare without leaking where it differs.
  return stored.size() == clear.size() && sodium_memcmp(stored.data(), clear.data(), clear.size()) == 0;
}

}  // namespace vx
