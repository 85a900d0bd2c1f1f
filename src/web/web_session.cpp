#include "web/web_session.h"

#include <sodium.h>

#include <algorithm>

#include "base/text.h"
#include "web/web_front_text.h"

namespace vx {

TWebSession::TWebSession(std::string id) : id_(std::move(id)), token_(NewSessionID()) {}

bool TWebSession::TokenMatches(std::string_view token) const {
  return token.size() == token_.size() && sodium_memcmp(token.data(), token_.data(), token_.size()) == 0;
}

std::string TWebSession::Get(std::string_view name) const {
  TLockGuard<TRecursiveMutex> lock(mutex_);
  for (const auto& [n, v] : vars_)
    if (EqualsNoCase(n, name)) return v;
  return {};
}

void TWebSession::Set(std::string_view name, const std::string& value) {
  if (value.empty()) return Remove(name);
  TLockGuard<TRecursiveMutex> lock(mutex_);
  for (auto& [n, v] : vars_)
    if (EqualsNoCase(n, name)) {
      v = value;
      return;
    }
  vars_.emplace_back(std::string(name), value);
}

void TWebSession::Remove(std::string_view name) {
  TLockGuard<TRecursiveMutex> lock(mutex_);
  vars_.erase(std::remove_if(vars_.begin(), vars_.end(),
                             [&](const auto& p) { return EqualsNoCase(p.first, name); }),
              vars_.end());
}

std::vector<std::pair<std::string, std::string>> TWebSession::Variables() const {
  TLockGuard<TRecursiveMutex> lock(mutex_);
  return vars_;
}

std::optional<TLoginProof> TWebSession::LoginProof() const {
  TLockGuard<TRecursiveMutex> lock(mutex_);
  return proof_;
}

void TWebSession::SetLoginProof(std::optional<TLoginProof> proof) {
  TLockGuard<TRecursiveMutex> lock(mutex_);
  if (proof_) sodium_memzero(proof_->data(), proof_->size());
  proof_ = proof;
}

std::string NewSessionID() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  // Two digits per byte plus the terminating zero: 16 * 2 + 1 = 33.
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

// The limit is at least 1. With 0, Start would look for a victim in an empty table and erase its
// end iterator.
TWebSessions::TWebSessions(TWebClock clock, THook onStart, THook onEnd, size_t maxSessions)
    : clock_(std::move(clock)),
      onStart_(std::move(onStart)),
      onEnd_(std::move(onEnd)),
      maxSessions_(std::max<size_t>(maxSessions, 1)) {}

TWebSessions::~TWebSessions() {
  std::map<std::string, Entry> all;
  {
    TLockGuard<TMutex> lock(mutex_);
    all.swap(entries_);
  }
  if (onEnd_)
    for (auto& [id, e] : all) onEnd_(*e.Session);
}

void TWebSessions::CollectExpiredLocked(TWebTime now, std::vector<std::shared_ptr<TWebSession>>& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Strictly greater: a session idle for exactly 900 seconds still lives.
    if (now - it->second.LastUsed > kIdleTimeout) {
      out.push_back(std::move(it->second.Session));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<TWebSession> TWebSessions::Find(const std::string& id) {
  std::shared_ptr<TWebSession> expired;
  std::shared_ptr<TWebSession> found;
  {
    TLockGuard<TMutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    const TWebTime now = clock_();
    if (now - it->second.LastUsed > kIdleTimeout) {
      expired = std::move(it->second.Session);
      entries_.erase(it);
    } else {
      it->second.LastUsed = now;
      found = it->second.Session;
    }
  }
  if (expired && onEnd_) onEnd_(*expired);
  return found;
}

std::shared_ptr<TWebSession> TWebSessions::Start() {
  std::vector<std::shared_ptr<TWebSession>> ended;
  std::shared_ptr<TWebSession> session;
  {
    TLockGuard<TMutex> lock(mutex_);
    const TWebTime now = clock_();
    if (entries_.size() >= maxSessions_) CollectExpiredLocked(now, ended);
    if (entries_.size() >= maxSessions_) {
      // Make room: the longest unused session, a logged-out one if any.
      auto victim = entries_.end();
      bool victimLoggedIn = true;
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const bool loggedIn = it->second.Session->Get("LOGGEDIN") == "1";
        if (victim == entries_.end() || (victimLoggedIn && !loggedIn) ||
            (loggedIn == victimLoggedIn && it->second.LastUsed < victim->second.LastUsed)) {
          victim = it;
          victimLoggedIn = loggedIn;
        }
      }
      ended.push_back(std::move(victim->second.Session));
      entries_.erase(victim);
    }
    std::string id;
    do id = NewSessionID();
    while (entries_.count(id));
    // The start hook only touches the new session, which nobody else can
    // reach yet; it runs before the session is listed.
    session = std::make_shared<TWebSession>(id);
    if (onStart_) onStart_(*session);
    entries_.emplace(id, Entry{session, now});
  }
  if (onEnd_)
    for (auto& s : ended) onEnd_(*s);
  return session;
}

void TWebSessions::End(const std::string& id) {
  std::shared_ptr<TWebSession> ended;
  {
    TLockGuard<TMutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    ended = std::move(it->second.Session);
    entries_.erase(it);
  }
  if (onEnd_) onEnd_(*ended);
}

void TWebSessions::ExpireIdle() {
  std::vector<std::shared_ptr<TWebSession>> ended;
  {
    TLockGuard<TMutex> lock(mutex_);
    const TWebTime now = clock_();
    if (lastSweep_ && now - *lastSweep_ < std::chrono::seconds(1)) return;
    lastSweep_ = now;
    CollectExpiredLocked(now, ended);
  }
  if (onEnd_)
    for (auto& s : ended) onEnd_(*s);
}

size_t TWebSessions::Count() const {
  TLockGuard<TMutex> lock(mutex_);
  return entries_.size();
}

}  // namespace vx
