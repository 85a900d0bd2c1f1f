// Account passwords as the database keeps them: argon2id hashes in
// libsodium's self-describing text form ("$argon2id$v=19$m=...").
//
// A stored value that does not start with "$argon2" comes from a database
// written before hashing; it is compared as clear text, and the login code
// replaces it with its hash on the first successful login.
//
// Cost: production uses libsodium's INTERACTIVE limits (2 passes, 64 MiB),
// which keep a login well under a second while making guessing expensive.
// Tests switch to the MIN limits to stay fast; the hash text records its own
// limits, so hashes of either strength verify alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

enum class TPasswordHashStrength { Interactive, Minimal };

// Process-wide; set once before any hashing (tests only).
void SetPasswordHashStrength(TPasswordHashStrength strength);

// A new salted hash of `clear`; throws EDB when the hash cannot be made.
std::string HashPassword(std::string_view clear);
// How many hashes HashPassword has made in this process: each one is a
// deliberate tenth of a second, so callers that must not pay it needlessly
// can be held to that.
uint64_t PasswordHashesMade();

bool IsPasswordHash(std::string_view stored);

// True when `clear` matches `stored` (a hash, or an old clear-text value).
// Successful checks of a hash are remembered (as a keyed digest, never the
// password), so repeated checks of a logged-in session stay cheap.
bool VerifyPassword(std::string_view stored, std::string_view clear);

}  // namespace vx
