// Sessions of the web administration: one per browser, named by a random
// 128-bit id that travels only in an HttpOnly, SameSite=Strict cookie.
//
// TWebSession holds the session's variables (name=value texts, names
// compared without regard to case, the empty value removing a variable),
// its settings cache and the proof of its login. It also carries the
// command token: 128 random bits made with the session, which the pages put
// into every form and command link, so that a command is known to come
// from a page this session was shown (another site can make a browser send
// the cookie, but cannot read the token). The token never changes, so it is
// read without the lock; a login starts a new session and so a new token. Its re-entrant lock guards
// all three; every accessor takes it, and code that changes several
// variables that belong together (login, logout, the login check) holds it
// around the whole change.
//
// TWebSessions is the table of live sessions. Its own lock guards the table
// and each session's last-use time; it is taken before a session's lock,
// never after, so nobody calls the table while holding a session's lock.
// The end hook runs outside the table's lock.
// A session ends after 15 minutes without a request, when the session page
// closes it, or when the table is full and it is the longest unused one
// (logged-out sessions go first), so a flood of cookie-less requests cannot
// grow the table without bound.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "vserver/permissions.h"
#include "web/server_settings.h"
#include "web/web_clock.h"

namespace vx {

// One per session, empty at its start.
struct TSessionCache {
  std::optional<TWebTime> LastValidated;   // none: never checked
  std::optional<TWebTime> SettingsLoaded;  // none: stale
  ServerSettings Settings;
};

// What a successful login leaves for the re-validation instead of the
// password: a keyed digest (secret per process) of the account's server,
// id and stored password hash. A password change writes a new salted hash,
// so the digest then matches no more.
using TLoginProof = std::array<unsigned char, 32>;

// The form field and query parameter that carry the command token.
constexpr const char* kCommandTokenField = "vxtoken";

class TWebSession {
 public:
  explicit TWebSession(std::string id);
  TWebSession(const TWebSession&) = delete;
  TWebSession& operator=(const TWebSession&) = delete;

  const std::string& ID() const { return id_; }
  // 32 lower-case hex digits.
  const std::string& CommandToken() const { return token_; }
  // Compares in constant time, so the answer's timing tells nothing about
  // how much of a guess was right.
  bool TokenMatches(std::string_view token) const;
  TRecursiveMutex& Mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // "" when the variable is not set.
  std::string Get(std::string_view name) const;
  // The empty value removes the variable; a set variable keeps its place
  // and the spelling of its first name.
  void Set(std::string_view name, const std::string& value);
  void Remove(std::string_view name);
  // Every variable in the order it was first set.
  std::vector<std::pair<std::string, std::string>> Variables() const;

  // The settings cache; callers hold Mutex() while they use it.
  TSessionCache& Cache() REQUIRES(mutex_) { return cache_; }

  // The login proof; none while not logged in.
  std::optional<TLoginProof> LoginProof() const;
  void SetLoginProof(std::optional<TLoginProof> proof);

 private:
  const std::string id_;
  const std::string token_;
  // Re-entrant: the accessors take it, also inside a caller's longer hold.
  mutable TRecursiveMutex mutex_;
  std::vector<std::pair<std::string, std::string>> vars_ GUARDED_BY(mutex_);
  TSessionCache cache_ GUARDED_BY(mutex_);
  std::optional<TLoginProof> proof_ GUARDED_BY(mutex_);
};

class TWebSessions {
 public:
  using THook = std::function<void(TWebSession&)>;
  static constexpr std::chrono::seconds kIdleTimeout{900};
  static constexpr size_t kDefaultMaxSessions = 10000;

  TWebSessions(TWebClock clock, THook onStart, THook onEnd, size_t maxSessions = kDefaultMaxSessions);
  ~TWebSessions();
  TWebSessions(const TWebSessions&) = delete;
  TWebSessions& operator=(const TWebSessions&) = delete;

  // The live session of that id, marked as used now; null for an unknown
  // or expired id (an expired one is ended first).
  std::shared_ptr<TWebSession> Find(const std::string& id) EXCLUDES(mutex_);
  // A new session under a fresh random id, after the start hook.
  std::shared_ptr<TWebSession> Start() EXCLUDES(mutex_);
  // Ends the session (end hook) when it is still in the table.
  void End(const std::string& id) EXCLUDES(mutex_);
  // Ends every session idle for longer than the time-out. Called on every
  // request; the table is walked at most once a second.
  void ExpireIdle() EXCLUDES(mutex_);
  size_t Count() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::shared_ptr<TWebSession> Session;
    TWebTime LastUsed;
  };
  // Takes the expired entries out; the caller ends them after unlocking.
  void CollectExpiredLocked(TWebTime now, std::vector<std::shared_ptr<TWebSession>>& out) REQUIRES(mutex_);

  TWebClock clock_;
  THook onStart_, onEnd_;
  size_t maxSessions_;
  mutable TMutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::optional<TWebTime> lastSweep_ GUARDED_BY(mutex_);
};

// A fresh session id: 16 random bytes (libsodium) as 32 lower-case hex digits.
std::string NewSessionID();

}  // namespace vx
