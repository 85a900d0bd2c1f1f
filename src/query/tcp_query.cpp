#include "query/tcp_query.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/errors.h"
#include "base/named_thread.h"
#include "base/result_codes.h"
#include "base/text.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "query/query_text.h"
#include "storage/passwords.h"
#include "storage/record_operations.h"
#include "vserver/server_list.h"
#include "vserver/server_object.h"

namespace vx {

std::unique_ptr<TTCPQuery> TCPQuery;

namespace {

constexpr const char* kGreeting = "[VX]";
constexpr const char* kStillBanned = "You are still banned or a failed password try caused a 30 second delay!";
constexpr const char* kLockedOut =
    "Your password failed 3 consecutive times, please wait 10 minutes before trying again!";
constexpr const char* kHiddenLogin = "login/slogin username=hidden password=hidden";
// How often a session's login is checked against the database again.
constexpr int64_t kLoginRecheckMs = 2000;

using R = TQueryRights;
using T = TTCPQuery;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// TQuerySession and TQueryRequest

void TQuerySession::Select(const TServerObject* server) {
  Selection.Server = server;
  Selection.ID = server ? server->ServerID.load() : 0;
}

void TQueryRequest::Select(TServerObject* server) {
  Server = server;
  Session.Select(server);
}

void TQueryRequest::AddLine(const std::string& text) { Reply += text + kCRLF; }
void TQueryRequest::Error(const std::string& text) { Reply += ErrorLine(text); }

// ---------------------------------------------------------------------------
// The command table

const std::vector<TTCPQuery::Command>& TTCPQuery::CommandTable() {
  // The command words with their rights. Rows marked UsesServers run under the
  // server list's lock; HidesParams rows carry passwords, so "lc" shows only
  // their word.
  static const std::vector<Command> kCommands = {
      // word, handler, rights, permission, uses servers, hides parameters
      {"login", &T::CmdLogin, R::None, upAccessTcpServer, false, true},
      {"slogin", &T::CmdSLogin, R::None, upAccessTcpServer, false, true},
      {"sl", &T::CmdSl, R::None, upAccessTcpServer, true, false},
      {"sel", &T::CmdSel, R::None, upAccessTcpServer, true, false},
      {"si", &T::CmdSi, R::None, upAccessTcpServer, true, false},
      {"gi", &T::CmdGi, R::None, upAccessTcpServer, true, false},
      {"ver", &T::CmdVer, R::None, upAccessTcpServer, false, false},
      {"serverstart", &T::CmdServerStart, R::Super, upAccessTcpServer, true, false},
      {"serverstop", &T::CmdServerStop, R::Custom, upAccessTcpServer, true, false},
      {"serveradd", &T::CmdServerAdd, R::Super, upAccessTcpServer, true, false},
      {"serverdel", &T::CmdServerDel, R::Custom, upAccessTcpServer, true, false},
      {"serverset", &T::CmdServerSet, R::SuperServer, upAccessTcpServer, true, false},
      {"dbserverlist", &T::CmdDbServerList, R::Super, upAccessTcpServer, true, false},
      {"globalset", &T::CmdGlobalSet, R::Super, upAccessTcpServer, false, false},
      {"rehash", &T::CmdRehash, R::SuperServer, upAccessTcpServer, true, false},
      {"checkserverok", &T::CmdCheckServerOk, R::SuperServer, upAccessTcpServer, true, false},
      {"log", &T::CmdLog, R::Super, upAccessTcpServer, false, false},
      {"logfind", &T::CmdLogFind, R::Super, upAccessTcpServer, false, false},
      {"logmark", &T::CmdLogMark, R::Super, upAccessTcpServer, false, false},
      {"msg", &T::CmdMsg, R::SuperServer, upAccessTcpServer, true, false},
      {"msgall", &T::CmdMsgAll, R::Super, upAccessTcpServer, true, false},
      {"lc", &T::CmdLc, R::Super, upAccessTcpServer, false, false},
      {"sql", &T::CmdSql, R::Super, upAccessTcpServer, false, false},
      {"pl", &T::CmdPl, R::None, upAccessTcpServer, true, false},
      {"cl", &T::CmdCl, R::None, upAccessTcpServer, true, false},
      {"gapl", &T::CmdGapl, R::None, upAccessTcpServer, true, false},
      {"fp", &T::CmdFp, R::SuperServer, upAccessTcpServer, true, false},
      {"pi", &T::CmdPi, R::SuperServer, upAccessTcpServer, true, false},
      {"ci", &T::CmdCi, R::SuperServer, upAccessTcpServer, true, false},
      {"fc", &T::CmdFc, R::SuperServer, upAccessTcpServer, true, false},
      {"dccl", &T::CmdDccl, R::SuperServer, upAccessTcpServer, true, false},
      {"dbfp", &T::CmdDbFp, R::SuperServer, upAccessTcpServer, true, false},
      {"dbpi", &T::CmdDbPi, R::SuperServer, upAccessTcpServer, true, false},
      {"dbci", &T::CmdDbCi, R::SuperServer, upAccessTcpServer, true, false},
      {"mptc", &T::CmdMptc, R::ServerPerm, upAdminMovePlayer, true, false},
      {"kick", &T::CmdKick, R::ServerPerm, upKickPlayerFromServer, true, false},
      {"removeclient", &T::CmdRemoveClient, R::ServerPerm, upKickPlayerFromServer, true, false},
      {"ki", &T::CmdKi, R::Custom, upAccessTcpServer, true, false},
      {"sppriv", &T::CmdSpPriv, R::SuperServer, upAccessTcpServer, true, false},
      {"msgu", &T::CmdMsgU, R::SuperServer, upAccessTcpServer, true, false},
      {"channelset", &T::CmdChannelSet, R::SuperServer, upAccessTcpServer, true, false},
      {"dbuseradd", &T::CmdDbUserAdd, R::ServerPerm, upAdminRegisterPlayer, true, true},
      {"dbuserdel", &T::CmdDbUserDel, R::ServerPerm, upPrivilegePlayerDelete, true, false},
      {"dbuserchangepw", &T::CmdDbUserChangePw, R::ServerPerm, upAdminChangeUserPassword, true, true},
      {"dbuserchangeattribs", &T::CmdDbUserChangeAttribs, R::Custom, upAccessTcpServer, true, false},
      {"dbuserlist", &T::CmdDbUserList, R::ServerPerm, upAdminListDBUsers, true, false},
      {"dbuserid", &T::CmdDbUserId, R::SuperServer, upAccessTcpServer, true, false},
      {"dbsuseradd", &T::CmdDbSUserAdd, R::Super, upAccessTcpServer, false, true},
      {"dbsuserdel", &T::CmdDbSUserDel, R::Super, upAccessTcpServer, false, false},
      {"dbsuserchangepw", &T::CmdDbSUserChangePw, R::Super, upAccessTcpServer, false, true},
      {"dbsuserlist", &T::CmdDbSUserList, R::Super, upAccessTcpServer, false, false},
      {"banlist", &T::CmdBanList, R::SuperServer, upAccessTcpServer, true, false},
      {"banadd", &T::CmdBanAdd, R::SuperServer, upAccessTcpServer, true, false},
      {"bandel", &T::CmdBanDel, R::SuperServer, upAccessTcpServer, true, false},
      {"banclear", &T::CmdBanClear, R::SuperServer, upAccessTcpServer, true, false},
      {"banplayer", &T::CmdBanPlayer, R::SuperServer, upAccessTcpServer, true, false},
      {"help", &T::CmdHelp, R::None, upAccessTcpServer, false, false},
      // "quit" has no handler: the connection closes without a reply.
      {"quit", nullptr, R::None, upAccessTcpServer, false, false},
  };
  return kCommands;
}

const TTCPQuery::Command* TTCPQuery::FindCommand(const std::string& lowerWord) {
  for (const Command& c : CommandTable())
    if (lowerWord == c.Word) return &c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TQueryConnection

TQueryConnection::TQueryConnection(TTCPQuery& query, int fd, std::string peerIP)
    : query_(query), fd_(fd), peerIP_(std::move(peerIP)) {}

TQueryConnection::~TQueryConnection() {
  if (thread_.joinable()) thread_.join();
  CloseFd(fd_);
}

bool TQueryConnection::SendText(const std::string& text) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void TQueryConnection::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

TQuerySessionView TQueryConnection::View() const {
  std::lock_guard<std::mutex> lock(viewMutex_);
  return view_;
}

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
  std::lock_guard<std::mutex> lock(viewMutex_);
  view_ = std::move(v);
}

void TQueryConnection::Run() {
  SetThreadName("vx-query-conn");
  if (query_.OnConnect(*this)) {
    TQueryLineReader reader;
    char buf[8192];
    bool open = true;
    while (open && !query_.stopping_) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reader.Feed(buf, static_cast<size_t>(n));
      while (auto item = reader.Next()) {
        bool close = false;
        try {
          query_.Dispatch(*this, item->Text, item->Overlong);
        } catch (const std::exception& e) {
          // A command that let an error escape ends only its own request.
          Log(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery command Exception: " + DescribeException(e));
        }
        close = session_ == nullptr || quit_;
        if (close) {
          open = false;
          break;
        }
      }
    }
    query_.OnDisconnect(*this);
  }
  ::shutdown(fd_, SHUT_RDWR);
  done_ = true;
}

// ---------------------------------------------------------------------------
// TTCPQuery: listening and connections

TTCPQuery::TTCPQuery(TCustomStorage* storage) : storage_(storage) {}

TTCPQuery::~TTCPQuery() { StopAll(); }

bool TTCPQuery::Create(int port) {
  std::vector<TSocketBinding> bindings;
  ReadBindAddresses(port, bindings);
  if (bindings.empty()) bindings.push_back({"", port});
  try {
    for (const TSocketBinding& b : bindings) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw EVoxtrel(std::strerror(errno));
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
  acceptThread_ = std::thread(&TTCPQuery::AcceptLoop, this);
  return true;
}

void TTCPQuery::AcceptLoop() {
  SetThreadName("vx-query");
  std::vector<pollfd> fds;
  for (int fd : listenFds_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wakePipe_[0], POLLIN, 0});
  while (!stopping_) {
    // The time-out only paces the reaping of finished connection threads:
    // with none left there is nothing to wait for but a connection or the
    // stop.
    bool anyConnection = false;
    {
      std::lock_guard<std::mutex> lock(connsMutex_);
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
      std::lock_guard<std::mutex> lock(connsMutex_);
      if (stopping_ || conns_.size() + 1 >= kQueryMaxConnections) {
        ::close(fd);
        continue;
      }
      conns_.push_back(std::make_unique<TQueryConnection>(*this, fd, ip));
      TQueryConnection* c = conns_.back().get();
      c->thread_ = std::thread(&TQueryConnection::Run, c);
    }
  }
}

void TTCPQuery::ReapFinished() {
  std::list<std::unique_ptr<TQueryConnection>> finished;
  {
    std::lock_guard<std::mutex> lock(connsMutex_);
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

void TTCPQuery::StopAll() {
  stopping_ = true;
  if (wakePipe_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &b, 1);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  for (int& fd : listenFds_) CloseFd(fd);
  listenFds_.clear();
  std::list<std::unique_ptr<TQueryConnection>> all;
  {
    std::lock_guard<std::mutex> lock(connsMutex_);
    for (auto& c : conns_) c->Shutdown();
    all.swap(conns_);
  }
  all.clear();  // joins every connection thread
  CloseFd(wakePipe_[0]);
  CloseFd(wakePipe_[1]);
}

// ---------------------------------------------------------------------------
// The connection's life

bool TTCPQuery::OnConnect(TQueryConnection& conn) {
  failedLogins_.ExpireFailedLogins(Now());
  if (failedLogins_.IsLoginBlocked(conn.PeerIP())) {
    conn.SendText(std::string(kStillBanned) + kCRLF);
    return false;
  }
  // The session's server snapshot is taken by the first command that
  // needs one, not here: a greeting must not wait for the server list while
  // another session stops a server.
  try {
    conn.session_ = std::make_unique<TQuerySession>();
  } catch (const std::exception&) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery.OnConnect: unable to initialize object");
  }
  conn.hasSession_ = conn.session_ != nullptr;
  conn.PublishView();
  return conn.SendText(std::string(kGreeting) + kCRLF);
}

void TTCPQuery::OnDisconnect(TQueryConnection& conn) {
  try {
    if (conn.session_) FreeAndClearClient(conn.session_->Login);
    conn.hasSession_ = false;
    conn.session_.reset();
  } catch (const std::exception&) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery.OnDisconnect: unable to deinitialize object");
  }
}

void TTCPQuery::RefreshServers(TQuerySession& s) {
  s.Servers.clear();
  if (ServerList) s.Servers = ServerList->ListServers();
}

bool TTCPQuery::ServerUsable(const TServerObject* server) const {
  return server && server->Running && server->Clients() && server->Channels() && server->PacketBuffer();
}

void TTCPQuery::OnBeforeCommand(TQueryConnection& conn, const std::string& line, const Command* command) {
  TQuerySession& s = *conn.session_;
  // Only commands that act on servers look at the server list (Dispatch
  // renews the snapshot and resolves the selection for them). The others
  // (the logins, "ver", "help", the log commands, "sql", ...) do not take
  // its lock, so a server being stopped elsewhere never holds them up.
  const bool usesServers = command && command->UsesServers;
  if (s.Login) {
    if (command && command->HidesParams) {
      const std::string lower = Lower(line.substr(0, 6));
      s.LastCommand = lower.rfind("login", 0) == 0 || lower.rfind("slogin", 0) == 0
                          ? kHiddenLogin
                          : std::string(command->Word) + " hidden";
    } else {
      s.LastCommand = line.substr(0, 255);
    }
  }
  if (!s.HasSelection()) s.SessionServerID = 0;

  if (!s.Login || MillisecondsBetween(s.Login->LoginTime, Now()) < kLoginRecheckMs) return;
  // A server administrator's login belongs to the selected server, which
  // only a command that looks at the server list can confirm; such a login
  // is checked again by the next command that does.
  if (!s.IsSuper() && !usesServers) return;
  s.Login->LoginTime = Now();
  // The password check itself runs outside the server list's lock: it may
  // be slow, and other sessions' server commands must not wait for it.
  bool selected = false;
  int32_t selectedID = 0;
  if (!s.IsSuper() && ServerList) {
    TLockGuard<TRecursiveMutex> lock(ServerList->Lock());
    selected = ResolveSelection(s) != nullptr;
    selectedID = s.Selection.ID;
  }
  bool keep = false;
  try {
    if (s.IsSuper())
      keep = CheckAccountLogin(*storage_, 0, s.Login->LoginName, s.Login->Password).has_value();
    else if (selected && selectedID == s.SessionServerID)
      keep = CheckAccountLogin(*storage_, selectedID, s.Login->LoginName, s.Login->Password).has_value();
  } catch (const std::exception&) {
    keep = false;  // a login that cannot be confirmed does not stay
  }
  if (!keep) FreeAndClearClient(s.Login);
}

void TTCPQuery::Dispatch(TQueryConnection& conn, const std::string& line, bool overlong) {
  if (overlong) {
    conn.SendText(std::string("error") + kCRLF);
    return;
  }
  if (!conn.session_) {
    conn.quit_ = true;
    return;
  }
  TQuerySession& s = *conn.session_;
  const TQueryRequestLine parsed = SplitRequestLine(line);
  const std::string word = Lower(parsed.Word);
  const Command* command = FindCommand(word);
  if (command && !command->Run) {  // quit
    conn.quit_ = true;
    return;
  }
  OnBeforeCommand(conn, line, command);
  conn.PublishView();
  if (!command) {
    conn.SendText(std::string("error") + kCRLF);
    return;
  }

  TQueryRequest r{conn, s, line, word, parsed.Params, {}, false, 0, nullptr, nullptr};
  {
    std::unique_lock<TRecursiveMutex> listLock;
    r.ListLock = &listLock;
    if (command->UsesServers) {
      if (ServerList) listLock = std::unique_lock<TRecursiveMutex>(ServerList->Lock());
      // Servers may have stopped since the last command: the snapshot and
      // the selection are renewed under the lock, so every server the
      // command sees stays alive until it has answered.
      RefreshServers(s);
      r.Server = ResolveSelection(s);
      if (r.Server && !ServerUsable(r.Server)) r.Select(nullptr);
    }
    try {
      if (CheckRights(r, *command)) (this->*command->Run)(r);
    } catch (const std::exception& e) {
      // A failure the command does not handle itself (a storage error in
      // the middle of a list) ends the command where it was, without "OK";
      // the connection and the other sessions go on.
      LogFmt(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery.%1 Exception: %2", {command->Word, DescribeException(e)});
    }
  }
  conn.PublishView();
  // The settle time of "serverstart" and "serverstop" comes before their
  // "OK", so a script that waits for it finds the server list settled.
  if (r.WaitAfterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.WaitAfterMs));
  if (!r.Reply.empty()) conn.SendText(r.Reply);
  if (r.Close) conn.quit_ = true;
}

bool TTCPQuery::CheckRights(TQueryRequest& r, const Command& c) {
  TQuerySession& s = r.Session;
  switch (c.Rights) {
    case R::None:
    case R::Custom:
      return true;
    case R::Super:
      if (!s.Login) return r.Error("not logged in"), false;
      if (!s.IsSuper()) return r.Error("invalid permissions"), false;
      return true;
    case R::SuperServer:
      if (!s.Login) return r.Error("not logged in"), false;
      if (!r.Server) return r.Error("no server selected"), false;
      if (!s.IsSuper()) return r.Error("invalid permissions"), false;
      return true;
    case R::ServerPerm:
      if (!s.Login) return r.Error("not logged in"), false;
      if (!r.Server) return r.Error("no server selected"), false;
      if (!s.IsSuper() && s.SessionServerID != r.Server->ServerID) return r.Error("invalid permissions"), false;
      if (!HasPermission(s.Login.get(), c.Permission, r.Server->GetGroupPermissions()))
        return r.Error("invalid permissions"), false;
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Shared helpers

TServerObject* TTCPQuery::ResolveSelection(TQuerySession& s) {
  if (!s.HasSelection()) return nullptr;
  TServerObject* found = nullptr;
  if (ServerList)
    for (const auto& [id, server] : ServerList->ListServers())
      if (server == s.Selection.Server && server->ServerID == s.Selection.ID) found = server;
  if (!found) s.Select(nullptr);
  return found;
}

TServerObject* TTCPQuery::ServerFromSelectionOrParam(TQueryRequest& r) {
  if (r.Server) return r.Server;
  if (r.Params.empty()) return r.Error("invalid paramcount"), nullptr;
  const auto port = ParseQueryNumber(r.Params[0]);
  if (!port) return r.Error("invalid number format"), nullptr;
  if (*port > 0)
    for (const auto& [id, server] : r.Session.Servers)
      if (server->UDPPort == *port && ServerUsable(server)) return server;
  return r.Error("invalid id"), nullptr;
}

void TTCPQuery::ReplyExternal(TQueryRequest& r, uint8_t kind, int32_t int1, int32_t int2, const std::string& text1,
                              const std::string& text2, uint8_t privilege, uint32_t connectionID) {
  TExternalCommand c;
  c.Kind = kind;
  c.Int1 = int1;
  c.Int2 = int2;
  c.Text1 = text1;
  c.Text2 = text2;
  c.Privilege = privilege;
  c.ConnectionID = connectionID;
  const int32_t result = r.Server->RunExternalCommand(c, 5000);
  if (result == 0)
    r.Ok();
  else
    r.Error(ResultCodeText(result));
}

bool TTCPQuery::HashOutsideServerList(TQueryRequest& r, const std::string& clear, std::optional<std::string>& hash) {
  hash.reset();
  const bool held = r.ListLock && r.ListLock->owns_lock();
  if (held) r.ListLock->unlock();
  try {
    hash = HashPassword(clear);
  } catch (const std::exception&) {
    hash.reset();
  }
  if (!held) return true;
  r.ListLock->lock();
  // The selected server may have been stopped or deleted meanwhile.
  RefreshServers(r.Session);
  r.Server = ResolveSelection(r.Session);
  if (r.Server && !ServerUsable(r.Server)) r.Select(nullptr);
  if (!r.Server) return r.Error("no server selected"), false;
  return true;
}

void TTCPQuery::FailedAttempt(TQueryRequest& r, const char* error) {
  if (failedLogins_.AddFailedLogin(r.Connection.PeerIP(), Now())) {
    r.Reply = std::string(kLockedOut) + kCRLF;
    r.Close = true;
  } else {
    r.Error(error);
  }
}

// ---------------------------------------------------------------------------
// login and slogin

void TTCPQuery::CmdLogin(TQueryRequest& r) {
  TQuerySession& s = r.Session;
  FreeAndClearClient(s.Login);
  // "login" does not hold the server list's lock while it checks the
  // password; it reads what it needs of the selected server first.
  int32_t serverID = 0;
  TGroupPermissions groups{};
  if (ServerList) {
    TLockGuard<TRecursiveMutex> lock(ServerList->Lock());
    if (const TServerObject* server = ResolveSelection(s)) {
      serverID = server->ServerID;
      groups = server->GetGroupPermissions();
    }
  }
  if (!s.HasSelection()) return r.Error("no server selected");
  if (r.Params.size() != 2) return r.Error("invalid paramcount");
  const std::string& name = r.Params[0];
  const std::string& password = r.Params[1];

  TClientPtr record;
  try {
    if (const std::optional<TAccount> account = DBCheckLogin(*storage_, serverID, name, password))
      record = NewClientFromAccount(*account);
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "login Exception: " + DescribeException(e));
  }
  if (!record) return FailedAttempt(r, "invalid login");
  if (!HasPermission(record.get(), upAccessTcpServer, groups)) {
    FreeAndClearClient(record);
    return FailedAttempt(r, "invalid permissions");
  }
  s.Login = std::move(record);
  if (Settings.LogServerAdmin)
    LogFmt(LMTALL, LMDINFO, "SALog", "tcpquery : client connected [IP: %1, LoginName: %2]",
           {r.Connection.PeerIP(), name});
  s.SessionServerID = serverID;
  s.Login->LoginTime = Now();
  s.Login->LoginName = name;
  s.Login->Password = password;
  SetClientLastOnline(*storage_, s.Login->DBID);
  r.Ok();
  failedLogins_.ClearFailedLogins(r.Connection.PeerIP());
}

void TTCPQuery::CmdSLogin(TQueryRequest& r) {
  TQuerySession& s = r.Session;
  FreeAndClearClient(s.Login);
  if (r.Params.size() != 2) return r.Error("invalid paramcount");
  const std::string& name = r.Params[0];
  const std::string& password = r.Params[1];
  std::optional<TAccountLogin> account;
  try {
    account = CheckAccountLogin(*storage_, 0, name, password);
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "slogin Exception: " + DescribeException(e));
  }
  if (!account) return FailedAttempt(r, "invalid login");
  s.Login = NewClient();
  s.Login->LoginName = name;
  s.Login->Password = password;
  s.Login->DBID = account->DBID;
  s.Login->LoginTime = Now();
  s.Login->PlayerPrivileges = ppServerAdmin | ppSuperServerAdmin;
  if (Settings.LogServerAdmin)
    LogFmt(LMTALL, LMDINFO, "SALog", "tcpquery : superserveradmin connected [IP: %1, LoginName: %2]",
           {r.Connection.PeerIP(), name});
  SetClientLastOnline(*storage_, account->DBID);
  r.Ok();
  failedLogins_.ClearFailedLogins(r.Connection.PeerIP());
}

}  // namespace vx
