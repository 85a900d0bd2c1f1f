// Account passwords as the database keeps them: argon2id hashes in
// libsodium's self-describing text form ("$argon2id$v=19$m=...,t=...").
//
// A stored value that does not start with "$argon2" comes from a database
// written before hashing; it is compared as clear text, and the login code
// replaces it with its hash on the first successful login.
//
// Cost: the hash cost is a setting (memory in KiB and passes, never below
// 19456 KiB and 2 passes in production). A hash text records the cost it was
// made with, so a stored hash verifies with its own cost whatever the current
// one is; the login code re-hashes it with the current cost at the next
// successful login (PasswordNeedsRehash). Tests switch to libsodium's MIN
// limits to stay fast.
//
// Work and memory: every argon2id computation (a hash made, a hash
// verified) takes one of a process-wide number of turns (PasswordCheckBound,
// the number of CPUs, at most 4) and waits for a free one, so a flood of
// logins from the web, the query and the voice servers together holds at most
// that many times the hash memory. Callers wait for a turn holding no
// registry, channel or server-list lock; a thread that must not wait (the
// voice listener, which holds its registry and channel locks for every event)
// marks itself with TPasswordTurnWithoutWaiting and takes a turn beyond the
// bound, one at a time.
//
// Names that do not exist: VerifyUnknownAccount verifies the password against
// a dummy hash of the current cost, so a failed check costs the same work
// whether or not the account exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

enum class TPasswordHashStrength { Interactive, Minimal };

// Interactive: the production default cost; Minimal: libsodium's least
// (tests only). Process-wide; set before hashing.
void SetPasswordHashStrength(TPasswordHashStrength strength);

// The cost of new hashes, taken as given (the settings enforce the
// production minimum); makes the dummy hash anew on its next use.
void SetPasswordHashCost(uint32_t memoryKiB, uint32_t passes);
uint32_t PasswordHashMemoryKiB();
uint32_t PasswordHashPasses();

// Makes the dummy hash of the current cost now, so the first failed check
// of an unknown name does not also pay for making it. Start-up calls it.
void PreparePasswordChecks();

// How many argon2id computations may run at once in this process.
int PasswordCheckBound();

// While one lives, the argon2id work of this thread does not wait for a
// turn (it still counts as one). For a thread that holds locks others need.
class TPasswordTurnWithoutWaiting {
 public:
  TPasswordTurnWithoutWaiting();
  ~TPasswordTurnWithoutWaiting();
  TPasswordTurnWithoutWaiting(const TPasswordTurnWithoutWaiting&) = delete;
  TPasswordTurnWithoutWaiting& operator=(const TPasswordTurnWithoutWaiting&) = delete;

 private:
  bool previous_;
};

// A new salted hash of `clear` with the current cost; throws EDB when the
// hash cannot be made.
std::string HashPassword(std::string_view clear);
// How many hashes HashPassword has made in this process: each one is a
// deliberate tenth of a second, so callers that must not pay it needlessly
// can be held to that.
uint64_t PasswordHashesMade();
// How many argon2id verifications ran (stored hashes and the dummy), and of
// those how many were of the dummy hash.
uint64_t PasswordVerificationsMade();
uint64_t DummyPasswordVerificationsMade();
// The most argon2id computations that ran at the same time so far (the
// listener's, which take a turn beyond the bound, included).
int PasswordChecksPeak();

bool IsPasswordHash(std::string_view stored);

// True when a stored hash was made with another cost than the current one
// (or with another algorithm): the next successful login re-hashes it.
// False for an old clear-text value (IsPasswordHash says that).
bool PasswordNeedsRehash(std::string_view stored);

// True when `clear` matches `stored` (a hash, or an old clear-text value) of
// the account `accountID` of server `serverID`. A successful check of a hash
// is remembered for that account as a keyed digest (a key random per
// process, never stored) of the stored hash and the password, so the same
// password on the same stored hash is not hashed again in this process; a
// changed password changes the stored hash and so misses it, and
// ForgetVerifiedPassword drops it at once. A failed check always costs one
// full verification (a clear-text value verifies the dummy hash on top).
bool VerifyAccountPassword(int32_t serverID, int32_t accountID, std::string_view stored, std::string_view clear);
// After the stored hash of an account was replaced by `stored` (made from
// `clear` just now), remembers that pair as checked.
void RememberVerifiedPassword(int32_t serverID, int32_t accountID, std::string_view stored, std::string_view clear);
void ForgetVerifiedPassword(int32_t serverID, int32_t accountID);
// The failed check of a name that has no account: verifies `clear` against
// the dummy hash, costing what a wrong password costs. Always false.
bool VerifyUnknownAccount(std::string_view clear);

// The check without an account (no memory of success); for the tests of
// the hash form.
bool VerifyPassword(std::string_view stored, std::string_view clear);

}  // namespace vx
