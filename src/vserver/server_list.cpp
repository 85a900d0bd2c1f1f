/*
 * Keeps the process's running servers in two lists under one re-entrant lock: raw pointers for
 * lookup and order, and owning pointers for destruction. A server enters the first list by
 * registering during its own start and the second when it is adopted afterwards. Stopping works
 * from the back and takes a server out of both.
 */
#include "vserver/server_list.h"

#include <algorithm>

#include "base/text.h"
#include "vserver/server_object.h"

namespace vx {

std::unique_ptr<TServerList> ServerList;

TServerList::TServerList(TListenerFactory listenerFactory) : listenerFactory_(std::move(listenerFactory)) {}

TServerList::~TServerList() { StopServer(0); }

std::unique_ptr<TServerListener> TServerList::NewListener(TServerObject& server) {
  return listenerFactory_ ? listenerFactory_(server) : nullptr;
}

bool TServerList::RegisterServer(TServerObject* server, int32_t id) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  if (closed_) return false;
  // Id 0 skips the duplicate check, because a new server registers before its database row gives
  // it an id.
  if (id != 0)
    for (TServerObject* s : servers_)
      if (s->ServerID == id) return false;
  servers_.push_back(server);
  return true;
}

void TServerList::UnregisterServer(TServerObject* server) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  servers_.erase(std::remove(servers_.begin(), servers_.end(), server), servers_.end());
}

TServerObject* TServerList::FindServer(int32_t id) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  for (TServerObject* s : servers_)
    if (s->ServerID == id) return s;
  return nullptr;
}

TServerObject* TServerList::FindServerByText(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return nullptr;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // Eleven characters fit "-2147483648", and even 99999999999 fits a long long, so stoll cannot
  // overflow; the range check then rejects what exceeds 32 bits.
  if (i >= t.size() || t.size() > 11) return nullptr;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return nullptr;
  long long v = std::stoll(t);
  if (v < INT32_MIN || v > INT32_MAX) return nullptr;
  return FindServer(static_cast<int32_t>(v));
}

std::vector<std::pair<std::string, TServerObject*>> TServerList::ListServers() {
  TLockGuard<TRecursiveMutex> l(mutex_);
  std::vector<std::pair<std::string, TServerObject*>> out;
  for (TServerObject* s : servers_) out.emplace_back(std::to_string(s->ServerID.load()), s);
  return out;
}

void TServerList::StopServer(int32_t id) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  StopServerLocked(id);
}

void TServerList::StopServerLocked(int32_t id) {
  auto stopOne = [&](size_t index) REQUIRES(mutex_) {
    TServerObject* server = servers_[index];
    // Unlisted before Stop, so a lookup made on this thread during the stop no longer finds it.
    servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(index));
    server->Stop();
    auto it = std::find_if(owned_.begin(), owned_.end(), [&](const auto& p) { return p.get() == server; });
    // Destroying the server calls UnregisterServer, which re-enters the lock and finds nothing
    // left to remove. A server that was not adopted is only stopped here.
    if (it != owned_.end()) owned_.erase(it);
  };
  if (id == 0) {
    while (!servers_.empty()) stopOne(servers_.size() - 1);
    return;
  }
  for (size_t i = servers_.size(); i-- > 0;)
    if (servers_[i]->ServerID == id) {
      stopOne(i);
      return;
    }
}

void TServerList::CloseAndStopAll() {
  TLockGuard<TRecursiveMutex> l(mutex_);
  // A start waiting for the lock gets it after the stops and is then refused.
  closed_ = true;
  StopServerLocked(0);
}

size_t TServerList::Count() {
  TLockGuard<TRecursiveMutex> l(mutex_);
  return servers_.size();
}

void TServerList::Adopt(std::unique_ptr<TServerObject> server) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  owned_.push_back(std::move(server));
}

}  // namespace vx
