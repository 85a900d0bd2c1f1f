// TQueryServer: the socket side of the TCP query. It listens on the bind
// addresses, accepts connections within the limits below, runs each
// connection on a thread of its own that reads request lines, and hands
// every line to its TQueryHandler (TTCPQuery: the dispatcher and the
// commands). It knows nothing of commands; the handler knows nothing of
// sockets beyond TQueryConnection's send.
//
// Threads and locks:
//   - the accept thread waits on the listening sockets and a wake pipe,
//     reaps finished connection threads and starts new ones;
//   - each connection thread owns its session; other threads see only the
//     session's public view (for "lc") under the connection's own mutex;
//   - connsMutex_ guards the connection list and is taken with nothing
//     else inside but a connection's view lock; the view and send locks of
//     a connection are leaf locks. All three are in the thread-safety build.
//
// Shut-down (Stop, also the destructor): the listening sockets close, every
// connection is shut down (which ends its blocking read or write) and every
// thread is joined.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "query/query_session.h"

namespace vx {

// At most this many connections are open at once, the newest included; the
// one that would reach it is closed without a word.
constexpr size_t kQueryMaxConnections = 100;
// Idle connections must not lock the administrator out: one address may
// hold at most this many connections that are not logged in (a further one
// is closed without a word), and a connection that has not logged in within
// the time-out is closed without a word. Both hold from the greeting on and
// again after a login is dropped.
constexpr size_t kQueryMaxNotLoggedInPerIP = 10;
constexpr std::chrono::milliseconds kQueryLoginTimeout{60000};

class TQueryConnection;

// What a connection's thread asks of the commands side, always on that
// thread.
class TQueryHandler {
 public:
  virtual ~TQueryHandler() = default;
  // A new connection: greets it and gives it a session, or refuses it
  // (false: it closes).
  virtual bool OnConnect(TQueryConnection& conn) = 0;
  // One request line (or the report of an overlong one). The handler ends
  // the session or calls Quit() to have the connection close.
  virtual void Dispatch(TQueryConnection& conn, const std::string& line, bool overlong) = 0;
  // The connection closes: the session goes.
  virtual void OnDisconnect(TQueryConnection& conn) = 0;
};

class TQueryServer;

class TQueryConnection {
 public:
  TQueryConnection(TQueryServer& server, int fd, std::string peerIP);
  ~TQueryConnection();
  TQueryConnection(const TQueryConnection&) = delete;
  TQueryConnection& operator=(const TQueryConnection&) = delete;

  const std::string& PeerIP() const { return peerIP_; }
  // Sends all bytes; false when the peer is gone.
  bool SendText(const std::string& text) EXCLUDES(sendMutex_);
  // Ends a blocking read or write of the connection thread.
  void Shutdown();
  TQuerySessionView View() const EXCLUDES(viewMutex_);
  bool HasSession() const { return hasSession_.load(); }
  bool Done() const { return done_.load(); }

  // ---- for the handler, on the connection's thread ----
  // The session; null before OnConnect made one and after it ended.
  TQuerySession* Session() { return session_.get(); }
  void SetSession(std::unique_ptr<TQuerySession> session);
  void EndSession();
  // Closes the connection after the current request.
  void Quit() { quit_ = true; }
  // Copies what "lc" shows of the session for other threads.
  void PublishView() EXCLUDES(viewMutex_);

 private:
  friend class TQueryServer;
  void Run();

  TQueryServer& server_;
  int fd_;
  std::string peerIP_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> hasSession_{false};
  bool quit_ = false;  // the connection thread's own: close after this request
  std::unique_ptr<TQuerySession> session_;
  // Leaf locks: the view that other threads read, and one whole send at a
  // time (an answer and a notice from another thread never interleave).
  mutable TMutex viewMutex_;
  TQuerySessionView view_ GUARDED_BY(viewMutex_);
  TMutex sendMutex_;
};

class TQueryServer {
 public:
  explicit TQueryServer(TQueryHandler& handler) : handler_(handler) {}
  ~TQueryServer() { Stop(); }
  TQueryServer(const TQueryServer&) = delete;
  TQueryServer& operator=(const TQueryServer&) = delete;

  // Binds the bind addresses on `port` and starts accepting. False (logged)
  // when listening fails; the object then serves nothing.
  bool Create(int port);
  bool Active() const { return !listenFds_.empty(); }
  // Runs the login time-out `rate` times as fast (1 to 1000; 1 is real
  // time). Set before Create.
  void SetClockRate(int rate);
  // Closes everything and joins every thread; the handler is not called
  // again once it returns.
  void Stop() EXCLUDES(connsMutex_);

  // Calls `visit` for each open connection, under the connection list's
  // lock.
  void ForEachConnection(const std::function<void(const TQueryConnection&)>& visit) EXCLUDES(connsMutex_);

 private:
  friend class TQueryConnection;

  void AcceptLoop() EXCLUDES(connsMutex_);
  void ReapFinished() EXCLUDES(connsMutex_);
  // Open connections from `ip` that are not logged in; connsMutex_ held.
  size_t NotLoggedInFrom(const std::string& ip) const REQUIRES(connsMutex_);
  std::chrono::milliseconds LoginTimeout() const;

  TQueryHandler& handler_;
  std::vector<int> listenFds_;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  int clockRate_ = 1;
  mutable TMutex connsMutex_;
  std::list<std::unique_ptr<TQueryConnection>> conns_ GUARDED_BY(connsMutex_);
};

}  // namespace vx
