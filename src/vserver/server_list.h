// ServerList: the running virtual servers of the process, under one lock
// that every operation holds for its whole duration (a stop therefore blocks
// other list users until the stopped server's threads have ended). The list
// owns its servers, and makes the listener of each server it runs with the
// factory it was given (start-up gives the voice listener of the session
// layer; a list without one runs servers that answer no voice client).
//
// The lock is re-entrant: the query, web and web-list threads hold it while
// they use a server and call the list operations meanwhile. The operations
// therefore take it themselves (no EXCLUDES); inside the list, steps that run
// under it say so with REQUIRES.
//
// A host may run ten thousand servers, and every start, every query command
// and every web page looks servers up: the look-ups by id and by port go
// through hash indexes, not along the list. A server enters the indexes once
// it runs (its id and port are final then; a new server learns its id only
// during its start); until then it sits in a short list of starting servers
// that the look-ups search as well, field by field.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace vx {

class TServerObject;
class TServerListener;

using TListenerFactory = std::function<std::unique_ptr<TServerListener>(TServerObject&)>;

class TServerList {
 public:
  explicit TServerList(TListenerFactory listenerFactory = nullptr);
  ~TServerList();
  TServerList(const TServerList&) = delete;
  TServerList& operator=(const TServerList&) = delete;

  // False when a server with that id (other than 0) is already listed, or
  // once the list is closed; otherwise the list takes the server over.
  bool RegisterServer(TServerObject* server, int32_t id);
  // Takes a server out without destroying it (its creator destroys it).
  void UnregisterServer(TServerObject* server);
  // The first listed server with that id, or null.
  TServerObject* FindServer(int32_t id);
  // The text, trimmed, must be a decimal integer; otherwise null.
  TServerObject* FindServerByText(const std::string& text);
  // The listed servers on UDP port `port`, in list order (mostly none or
  // one).
  std::vector<TServerObject*> ServersOnPort(int port);
  // (id as decimal text, server) pairs in list order.
  std::vector<std::pair<std::string, TServerObject*>> ListServers();
  // The listed servers in list order, copied into `out` (whose memory is
  // reused): what a query command walks, without a text per server.
  void CopyServers(std::vector<TServerObject*>& out);
  // id 0: every server, last to first; otherwise the last one with that id.
  // Each is taken out of the list, stopped and destroyed.
  void StopServer(int32_t id);
  // The process shuts down: stops every server like StopServer(0) and
  // refuses every later registration, so a start that an administrator
  // asked for meanwhile cannot bring a server back.
  void CloseAndStopAll();
  size_t Count();

  // Hands ownership of a listed server to the list (it was registered by
  // its own Start).
  void Adopt(std::unique_ptr<TServerObject> server);

  TRecursiveMutex& Lock() RETURN_CAPABILITY(mutex_) { return mutex_; }

  // The listener for a server that starts; null without a factory.
  std::unique_ptr<TServerListener> NewListener(TServerObject& server);

 private:
  void StopServerLocked(int32_t id) REQUIRES(mutex_);
  // Moves the starting servers that run by now into the indexes.
  void IndexStarted() REQUIRES(mutex_);
  void Unlist(TServerObject* server) REQUIRES(mutex_);
  // The listed servers with that id, first listed first.
  std::vector<TServerObject*> WithID(int32_t id) REQUIRES(mutex_);
  void SortByPlace(std::vector<TServerObject*>& servers) REQUIRES(mutex_);

  TListenerFactory listenerFactory_;
  TRecursiveMutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  // The servers in list order (registration order), and each one's place
  // in that order: a number that only grows, so that of several servers
  // found in an index the first listed is the one with the lowest.
  std::vector<TServerObject*> servers_ GUARDED_BY(mutex_);
  std::unordered_map<const TServerObject*, uint64_t> listed_ GUARDED_BY(mutex_);
  uint64_t nextPlace_ GUARDED_BY(mutex_) = 0;
  // Listed servers that did not run yet when last looked at, in list order.
  std::vector<TServerObject*> starting_ GUARDED_BY(mutex_);
  std::unordered_multimap<int32_t, TServerObject*> byID_ GUARDED_BY(mutex_);
  std::unordered_multimap<int, TServerObject*> byPort_ GUARDED_BY(mutex_);
  std::unordered_map<const TServerObject*, std::unique_ptr<TServerObject>> owned_ GUARDED_BY(mutex_);
};

extern std::unique_ptr<TServerList> ServerList;

}  // namespace vx
