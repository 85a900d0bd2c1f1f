/*
 * Keeps servers in the order they were registered and finds them by id or port. A new server waits
 * in a starting list that lookups scan directly; the first lookup that sees it running moves it
 * into the indexes. Stopping unlists a server, stops it, then destroys it if the list owns it. One
 * recursive mutex guards these tables, and helpers that take no lock expect it held.
 */
#include "vserver/server_list.h"

#include <algorithm>

#include "base/text.h"
#include "vserver/server_object.h"

namespace vx {

std::unique_ptr<TServerList> ServerList;

namespace {

// Several servers may share a key, so the entry is matched by pointer. Returning at once matters:
// the erase invalidates the iterator.
template <typename Map, typename Key>
void EraseEntry(Map& map, const Key& key, const TServerObject* server) {
  auto [from, to] = map.equal_range(key);
  for (auto it = from; it != to; ++it)
    if (it->second == server) {
      map.erase(it);
      return;
    }
}

}  // namespace

TServerList::TServerList(TListenerFactory listenerFactory) : listenerFactory_(std::move(listenerFactory)) {}

TServerList::~TServerList() { StopServer(0); }

std::unique_ptr<TServerListener> TServerList::NewListener(TServerObject& server) {
  return listenerFactory_ ? listenerFactory_(server) : nullptr;
}

void TServerList::IndexStarted() {
  // A server's id and port are final once it runs; a server that stops is
  // taken out of the list before its Stop begins, so an indexed server
  // never changes either.
  auto still = std::remove_if(starting_.begin(), starting_.end(), [this](TServerObject* s) REQUIRES(mutex_) {
    // A server not yet running stays in starting_, where its current id and port are read afresh
    // on each lookup.
    if (!s->Running) return false;
    byID_.emplace(s->ServerID.load(), s);
    byPort_.emplace(s->UDPPort.load(), s);
    return true;
  });
  starting_.erase(still, starting_.end());
}

void TServerList::SortByPlace(std::vector<TServerObject*>& servers) {
  if (servers.size() < 2) return;
  std::sort(servers.begin(), servers.end(), [this](const TServerObject* a, const TServerObject* b) REQUIRES(mutex_) {
    // Every server passed in must still be listed, as at() throws otherwise.
    return listed_.at(a) < listed_.at(b);
  });
}

std::vector<TServerObject*> TServerList::WithID(int32_t id) {
  IndexStarted();
  std::vector<TServerObject*> found;
  auto [from, to] = byID_.equal_range(id);
  for (auto it = from; it != to; ++it) found.push_back(it->second);
  for (TServerObject* s : starting_)
    if (s->ServerID == id) found.push_back(s);
  SortByPlace(found);
  return found;
}

bool TServerList::RegisterServer(TServerObject* server, int32_t id) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  if (closed_) return false;
  // Id 0 skips the duplicate check. The check also finds the server itself, so registering it
  // again succeeds only with id 0 or an id no listed server has.
  if (id != 0 && !WithID(id).empty()) return false;
  if (listed_.count(server)) return true;
  listed_.emplace(server, nextPlace_++);
  servers_.push_back(server);
  starting_.push_back(server);
  return true;
}

void TServerList::Unlist(TServerObject* server) {
  if (listed_.erase(server) == 0) return;
  // Searched from the end: the servers taken out most often are the last
  // ones (a stop of every server, a start that failed).
  auto it = std::find(servers_.rbegin(), servers_.rend(), server);
  // A reverse iterator's base() lies one element further on, hence the next(): for the last of
  // three servers, base() is the end and next(it).base() is that server.
  if (it != servers_.rend()) servers_.erase(std::next(it).base());
  auto s = std::find(starting_.begin(), starting_.end(), server);
  // A server still in starting_ was never indexed, so the index erases below are skipped.
  if (s != starting_.end()) {
    starting_.erase(s);
    return;
  }
  EraseEntry(byID_, server->ServerID.load(), server);
  EraseEntry(byPort_, server->UDPPort.load(), server);
}

void TServerList::UnregisterServer(TServerObject* server) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  Unlist(server);
}

TServerObject* TServerList::FindServer(int32_t id) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  const std::vector<TServerObject*> found = WithID(id);
  // Of several servers with this id, the one registered first wins.
  return found.empty() ? nullptr : found.front();
}

TServerObject* TServerList::FindServerByText(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return nullptr;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // Eleven characters fit "-2147483648" and keep stoll from overflowing; a lone sign is refused.
  // "+7" and "007" both find server 7.
  if (i >= t.size() || t.size() > 11) return nullptr;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return nullptr;
  long long v = std::stoll(t);
  if (v < INT32_MIN || v > INT32_MAX) return nullptr;
  return FindServer(static_cast<int32_t>(v));
}

std::vector<TServerObject*> TServerList::ServersOnPort(int port) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  IndexStarted();
  std::vector<TServerObject*> found;
  auto [from, to] = byPort_.equal_range(port);
  for (auto it = from; it != to; ++it) found.push_back(it->second);
  for (TServerObject* s : starting_)
    if (s->UDPPort == port) found.push_back(s);
  SortByPlace(found);
  return found;
}

std::vector<std::pair<std::string, TServerObject*>> TServerList::ListServers() {
  TLockGuard<TRecursiveMutex> l(mutex_);
  std::vector<std::pair<std::string, TServerObject*>> out;
  out.reserve(servers_.size());
  for (TServerObject* s : servers_) out.emplace_back(std::to_string(s->ServerID.load()), s);
  return out;
}

void TServerList::CopyServers(std::vector<TServerObject*>& out) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  out.assign(servers_.begin(), servers_.end());
}

void TServerList::StopServer(int32_t id) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  StopServerLocked(id);
}

void TServerList::StopServerLocked(int32_t id) {
  auto stopOne = [&](TServerObject* server) REQUIRES(mutex_) {
    // Unlisting comes first because it looks up the index entries by the server's current id and
    // port; erasing from owned_ comes last because it may destroy the server.
    Unlist(server);
    server->Stop();
    owned_.erase(server);
  };
  if (id == 0) {
    while (!servers_.empty()) stopOne(servers_.back());
    return;
  }
  const std::vector<TServerObject*> found = WithID(id);
  // Stops one server only, the latest registered with this id, whereas FindServer returns the
  // earliest.
  if (!found.empty()) stopOne(found.back());
}

void TServerList::CloseAndStopAll() {
  TLockGuard<TRecursiveMutex> l(mutex_);
  // Set before the stops, so a registration made on this thread during a Stop is refused too.
  closed_ = true;
  StopServerLocked(0);
}

size_t TServerList::Count() {
  TLockGuard<TRecursiveMutex> l(mutex_);
  return servers_.size();
}

void TServerList::Adopt(std::unique_ptr<TServerObject> server) {
  TLockGuard<TRecursiveMutex> l(mutex_);
  // The key is read before the move, since the order in which arguments are evaluated is not
  // fixed. Adopting gives ownership only; listing takes RegisterServer.
  const TServerObject* key = server.get();
  owned_.emplace(key, std::move(server));
}

}  // namespace vx
