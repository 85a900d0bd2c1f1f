/*
 * Turns sockets into request lines and request lines into handler calls. One accept thread polls
 * the listening sockets and a wake pipe, and gives each accepted peer a connection object with a
 * thread of its own. That thread has the handler greet the peer, feeds received bytes to a line
 * reader, hands each line to the handler and reports the disconnect at the end. A finished thread
 * only marks itself done; joining it is left to the accept thread or to the stop. The clock rate
 * has to be set before listening starts, and stopping may be repeated.
 */
#include "query/tcp_query_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/errors.h"
#include "base/named_thread.h"
#include "process/log.h"
#include "process/settings.h"
#include "query/query_text.h"

namespace vx {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// TQueryConnection

TQueryConnection::TQueryConnection(TQueryServer& server, int fd, std::string peerIP)
    : server_(server), fd_(fd), peerIP_(std::move(peerIP)) {}

// The join comes before the close because the thread uses the descriptor up to its final shutdown;
// closed earlier, the number could be reused for another socket.
TQueryConnection::~TQueryConnection() {
  if (thread_.joinable()) thread_.join();
  CloseFd(fd_);
}

bool TQueryConnection::SendText(const std::string& text) {
  TLockGuard<TMutex> lock(sendMutex_);
  size_t sent = 0;
  while (sent < text.size()) {
    // One send may take only part of the text, so the loop resumes at the first unsent byte.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void TQueryConnection::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

TQuerySessionView TQueryConnection::View() const {
  TLockGuard<TMutex> lock(viewMutex_);
  return view_;
}

void TQueryConnection::SetSession(std::unique_ptr<TQuerySession> session) {
  session_ = std::move(session);
  // The flag mirrors the pointer for other threads, which must not touch session_ itself.
  hasSession_ = session_ != nullptr;
}

void TQueryConnection::EndSession() {
  hasSession_ = false;
  session_.reset();
}

// The session is read without a lock because it belongs to the calling thread; only handing over
// the finished copy needs viewMutex_. Without a session a default view is published.
void TQueryConnection::PublishView() {
  TQuerySessionView v;
  if (session_) {
    const TQuerySession& s = *session_;
    v.LoggedIn = s.Login != nullptr;
    if (s.Login) v.LoginName = s.Login->LoginName.str();
    v.SessionServerID = s.SessionServerID;
    v.SuperAdmin = s.IsSuper();
    v.ServerAdmin = s.IsServerAdmin();
    v.LastCommand = s.LastCommand;
  }
  TLockGuard<TMutex> lock(viewMutex_);
  view_ = std::move(v);
}

void TQueryConnection::Run() {
  SetThreadName("vx-query-conn");
  if (server_.handler_.OnConnect(*this)) {
    TQueryLineReader reader;
    char buf[8192];
    bool open = true;
    // A connection without a login has a limited time to log in; the clock
    // starts at the greeting and again whenever a login is dropped.
    using Clock = std::chrono::steady_clock;
    const auto loginTimeout = server_.LoginTimeout();
    std::optional<Clock::time_point> loginDeadline = Clock::now() + loginTimeout;
    while (open && !server_.stopping_) {
      if (loginDeadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*loginDeadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        // The remaining time was cut to whole milliseconds, so one is added to keep poll from
        // returning before the deadline: 1500.7 ms left becomes 1500, and poll waits 1501.
        // Received bytes do not move the deadline.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count()) + 1) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) break;  // no login in time: closed without a word
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reader.Feed(buf, static_cast<size_t>(n));
      while (auto item = reader.Next()) {
        bool close = false;
        try {
          server_.handler_.Dispatch(*this, item->Text, item->Overlong);
        } catch (const std::exception& e) {
          // A command that let an error escape ends only its own request.
          Log(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery command Exception: " + DescribeException(e));
        }
        // Checked after a caught exception too, since the handler may have ended the session
        // before it threw. It must precede the use of session_ below; lines still in the reader
        // are dropped on closing.
        close = session_ == nullptr || quit_;
        if (close) {
          open = false;
          break;
        }
        if (session_->Login)
          loginDeadline.reset();
        else if (!loginDeadline)
          loginDeadline = Clock::now() + loginTimeout;
      }
    }
    // Reached only when OnConnect accepted the connection; a refused one gets no OnDisconnect.
    server_.handler_.OnDisconnect(*this);
  }
  ::shutdown(fd_, SHUT_RDWR);
  // Set last: from here on the accept thread may join this thread and destroy the object.
  done_ = true;
}

// ---------------------------------------------------------------------------
// TQueryServer: listening and connections

bool TQueryServer::Create(int port) {
  std::vector<TSocketBinding> bindings;
  ReadBindAddresses(port, bindings);
  if (bindings.empty()) bindings.push_back({"", port});
  try {
    for (const TSocketBinding& b : bindings) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw EVoxtrel(std::strerror(errno));
      // Stored before anything else can throw, so the catch block below closes this socket as
      // well. One failing address gives up all of them.
      listenFds_.push_back(fd);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(b.Port));
      if (b.IP.empty())
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
      else if (::inet_pton(AF_INET, b.IP.c_str(), &addr.sin_addr) != 1)
        throw EVoxtrel("invalid bind address " + b.IP);
      // Has to come before bind, because the cast above has already cut the port to 16 bits: 65536
      // would be bound as 0.
      if (b.Port <= 0 || b.Port > 65535) throw EVoxtrel("invalid port");
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
        throw EVoxtrel(std::strerror(errno));
    }
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw EVoxtrel(std::strerror(errno));
  } catch (const std::exception& e) {
    LogFmt(LMTERROR, LMDALL, "TCPQUERY", std::string("TCPQuery startup failed with port %1, Exception: ") + e.what(),
           {port});
    for (int& fd : listenFds_) CloseFd(fd);
    listenFds_.clear();
    CloseFd(wakePipe_[0]);
    CloseFd(wakePipe_[1]);
    return false;
  }
  acceptThread_ = std::thread(&TQueryServer::AcceptLoop, this);
  return true;
}

void TQueryServer::AcceptLoop() {
  SetThreadName("vx-query");
  std::vector<pollfd> fds;
  for (int fd : listenFds_) fds.push_back({fd, POLLIN, 0});
  // The wake pipe is kept as the last entry; the accept loop below relies on that when it stops
  // one short of the end.
  fds.push_back({wakePipe_[0], POLLIN, 0});
  while (!stopping_) {
    // The time-out only paces the reaping of finished connection threads:
    // with none left there is nothing to wait for but a connection or the
    // stop.
    bool anyConnection = false;
    {
      TLockGuard<TMutex> lock(connsMutex_);
      anyConnection = !conns_.empty();
    }
    const int n = ::poll(fds.data(), fds.size(), anyConnection ? 1000 : -1);
    ReapFinished();
    if (n <= 0) continue;
    if (fds.back().revents) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: give the connections a moment to end instead
        // of spinning on a socket that stays readable.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      char ip[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      TLockGuard<TMutex> lock(connsMutex_);
      // With 98 connections listed a new one is accepted as the 99th; with 99 listed, 99 + 1
      // reaches 100 and it is closed. Finished connections count towards this total until they are
      // reaped.
      if (stopping_ || conns_.size() + 1 >= kQueryMaxConnections || NotLoggedInFrom(ip) >= kQueryMaxNotLoggedInPerIP) {
        ::close(fd);
        continue;
      }
      conns_.push_back(std::make_unique<TQueryConnection>(*this, fd, ip));
      TQueryConnection* c = conns_.back().get();
      // Started only once the object is in the list, so that a stop finds it there to shut down
      // and join.
      c->thread_ = std::thread(&TQueryConnection::Run, c);
    }
  }
}

// Connections that are done but not yet reaped are skipped, so they don't use up their address's
// allowance.
size_t TQueryServer::NotLoggedInFrom(const std::string& ip) const {
  size_t count = 0;
  for (const auto& c : conns_)
    if (!c->Done() && c->PeerIP() == ip && !c->View().LoggedIn) ++count;
  return count;
}

// A rate outside the range falls back to 1, which also keeps zero out of the division in
// LoginTimeout. A rate of 1000 shortens the 60000 ms to 60 ms.
void TQueryServer::SetClockRate(int rate) { clockRate_ = rate >= 1 && rate <= 1000 ? rate : 1; }

std::chrono::milliseconds TQueryServer::LoginTimeout() const { return kQueryLoginTimeout / clockRate_; }

void TQueryServer::ReapFinished() {
  std::list<std::unique_ptr<TQueryConnection>> finished;
  {
    TLockGuard<TMutex> lock(connsMutex_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->Done()) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  finished.clear();  // joins outside the list's lock
}

void TQueryServer::Stop() {
  stopping_ = true;
  if (wakePipe_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &b, 1);
  }
  // With the accept thread joined first, no connection can be added after the list is taken below,
  // and nobody still polls the descriptors being closed.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (int& fd : listenFds_) CloseFd(fd);
  listenFds_.clear();
  std::list<std::unique_ptr<TQueryConnection>> all;
  {
    TLockGuard<TMutex> lock(connsMutex_);
    for (auto& c : conns_) c->Shutdown();
    // The list is emptied under the lock but joined outside it, since a connection thread may be
    // waiting for connsMutex_ in ForEachConnection and could then never end.
    all.swap(conns_);
  }
  all.clear();  // joins every connection thread
  CloseFd(wakePipe_[0]);
  CloseFd(wakePipe_[1]);
}

// The lock keeps each connection alive during its visit, so `visit` must not keep the reference or
// call anything that takes connsMutex_ again.
void TQueryServer::ForEachConnection(const std::function<void(const TQueryConnection&)>& visit) {
  TLockGuard<TMutex> lock(connsMutex_);
  for (const auto& c : conns_) visit(*c);
}

}  // namespace vx
