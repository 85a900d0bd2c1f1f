#include "query/tcp_query.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "base/errors.h"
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
// Sent in place of the greeting, after which the connection ends without reading a request.
constexpr const char* kStillBanned = "You are still banned or a failed password try caused a 30 second delay!";
constexpr const char* kLockedOut =
    "Your password failed 3 consecutive times, please wait 10 minutes before trying again!";
// Stands in for the typed line in LastCommand, so neither name nor password gets into the
// published view.
constexpr const char* kHiddenLogin = "login/slogin username=hidden password=hidden";
// How often a session's login is checked against the database again.
constexpr int64_t kLoginRecheckMs = 2000;

using R = TQueryRights;
using T = TTCPQuery;

// A line meant as a login, also one mistyped so that it is no command
// (leading blanks, a tab or a comma after the word): "lc" shows every
// superadmin the stored line, so nothing after such a word may be kept.
// Any first word that begins with one of the two counts, which hides a few
// harmless lines more rather than one password.
bool LooksLikeLogin(const std::string& line) {
  size_t begin = 0;
  while (begin < line.size() && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
  const std::string start = Lower(line.substr(begin, 6));
  return start.rfind("login", 0) == 0 || start.rfind("slogin", 0) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TQuerySession and TQueryRequest

void TQuerySession::Select(const TServerObject* server) {
  // Pointer and ID are kept together because ResolveSelection compares both: a new server that
  // happens to sit at an old address does not match by its address alone.
  Selection.Server = server;
  Selection.ID = server ? server->ServerID.load() : 0;
}

// Changes the running request and the session together; with only the request changed, the next
// command would resolve the former selection again.
void TQueryRequest::Select(TServerObject* server) {
  Server = server;
  Session.Select(server);
}

void TQueryRequest::AddLine(const std::string& text) { Reply += text + kCRLF; }
// Adds to the reply without ending the handler, so callers return right after it.
void TQueryRequest::Error(const std::string& text) { Reply += ErrorLine(text); }

// ---------------------------------------------------------------------------
// The command table

const std::vector<TTCPQuery::Command>& TTCPQuery::CommandTable() {
  // The command words with what the dispatcher checks before each handler
  // (tcp_query.h: TQueryRights, TQueryParamCount, TQueryFlags). The
  // permission counts only in ServerPerm rows. Rows that take any count
  // check their parameters themselves: most of them name a server by its
  // port when none is selected (ServerFromSelectionOrParam).
  constexpr TUserPermissions kUnchecked = upAccessTcpServer;
  static const std::vector<Command> kCommands = {
      // word, handler, rights, permission, parameters, flags
      {"login", &T::CmdLogin, R::Selected, kUnchecked, Exactly(2), qfDropsLogin | qfHidesParams},
      {"slogin", &T::CmdSLogin, R::None, kUnchecked, Exactly(2), qfDropsLogin | qfHidesParams},
      {"sl", &T::CmdSl, R::None, kUnchecked, AnyCount(), qfUsesServers},
      {"sel", &T::CmdSel, R::None, kUnchecked, AnyCount(), qfUsesServers},
      {"si", &T::CmdSi, R::None, kUnchecked, AnyCount(), qfUsesServers},
      {"gi", &T::CmdGi, R::None, kUnchecked, AnyCount(), qfUsesServers},
      {"ver", &T::CmdVer, R::None, kUnchecked, AnyCount(), qfNone},
      {"serverstart", &T::CmdServerStart, R::Super, kUnchecked, Exactly(1), qfUsesServers},
      {"serverstop", &T::CmdServerStop, R::Custom, kUnchecked, AnyCount(), qfUsesServers},
      {"serveradd", &T::CmdServerAdd, R::Super, kUnchecked, Exactly(1), qfUsesServers},
      {"serverdel", &T::CmdServerDel, R::Super, kUnchecked, Exactly(1), qfUsesServers | qfCountFirst},
      {"serverset", &T::CmdServerSet, R::SuperServer, kUnchecked, AtLeast(2), qfUsesServers},
      {"dbserverlist", &T::CmdDbServerList, R::Super, kUnchecked, AnyCount(), qfUsesServers},
      {"globalset", &T::CmdGlobalSet, R::Super, kUnchecked, AtLeast(2), qfNone},
      {"rehash", &T::CmdRehash, R::SuperServer, kUnchecked, AnyCount(), qfUsesServers},
      {"checkserverok", &T::CmdCheckServerOk, R::SuperServer, kUnchecked, AnyCount(), qfUsesServers},
      {"log", &T::CmdLog, R::Super, kUnchecked, AnyCount(), qfNone},  // a count, or 30
      {"logfind", &T::CmdLogFind, R::Super, kUnchecked, AtLeast(1), qfNone},
      {"logmark", &T::CmdLogMark, R::Super, kUnchecked, AtLeast(1), qfNone},
      {"msg", &T::CmdMsg, R::SuperServer, kUnchecked, AtLeast(1), qfUsesServers},
      {"msgall", &T::CmdMsgAll, R::Super, kUnchecked, AnyCount(), qfUsesServers},  // counted per server
      {"lc", &T::CmdLc, R::Super, kUnchecked, AnyCount(), qfNone},
      {"sql", &T::CmdSql, R::Super, kUnchecked, AnyCount(), qfNone},
      {"pl", &T::CmdPl, R::None, kUnchecked, AnyCount(), qfUsesServers},
      {"cl", &T::CmdCl, R::None, kUnchecked, AnyCount(), qfUsesServers},
      {"gapl", &T::CmdGapl, R::None, kUnchecked, AnyCount(), qfUsesServers},
      {"fp", &T::CmdFp, R::SuperServer, kUnchecked, Exactly(1), qfUsesServers},
      {"pi", &T::CmdPi, R::SuperServer, kUnchecked, Exactly(1), qfUsesServers},
      {"ci", &T::CmdCi, R::SuperServer, kUnchecked, Exactly(1), qfUsesServers},
      {"fc", &T::CmdFc, R::SuperServer, kUnchecked, Exactly(1), qfUsesServers},
      {"dccl", &T::CmdDccl, R::SuperServer, kUnchecked, AnyCount(), qfUsesServers},
      {"dbfp", &T::CmdDbFp, R::SuperServer, kUnchecked, AtLeast(1), qfUsesServers},
      {"dbpi", &T::CmdDbPi, R::SuperServer, kUnchecked, Exactly(1), qfUsesServers},
      {"dbci", &T::CmdDbCi, R::SuperServer, kUnchecked, Exactly(1), qfUsesServers},
      {"mptc", &T::CmdMptc, R::ServerPerm, upAdminMovePlayer, Exactly(2), qfUsesServers},
      {"kick", &T::CmdKick, R::ServerPerm, upKickPlayerFromServer, AtLeast(1), qfUsesServers},
      {"removeclient", &T::CmdRemoveClient, R::ServerPerm, upKickPlayerFromServer, AtLeast(1), qfUsesServers},
      {"ki", &T::CmdKi, R::SuperServer, kUnchecked, AtLeast(2), qfUsesServers | qfCountBeforeAdmin},
      {"sppriv", &T::CmdSpPriv, R::SuperServer, kUnchecked, AtLeast(3), qfUsesServers},
      {"msgu", &T::CmdMsgU, R::SuperServer, kUnchecked, AtLeast(2), qfUsesServers},
      {"channelset", &T::CmdChannelSet, R::SuperServer, kUnchecked, Exactly(2), qfUsesServers},
      {"dbuseradd", &T::CmdDbUserAdd, R::ServerPerm, upAdminRegisterPlayer, AtLeast(4), qfUsesServers | qfHidesParams},
      {"dbuserdel", &T::CmdDbUserDel, R::ServerPerm, upPrivilegePlayerDelete, AtLeast(1), qfUsesServers},
      {"dbuserchangepw", &T::CmdDbUserChangePw, R::ServerPerm, upAdminChangeUserPassword, AtLeast(3),
       qfUsesServers | qfHidesParams},
      // The permission depends on the parameter: the handler checks it.
      {"dbuserchangeattribs", &T::CmdDbUserChangeAttribs, R::OwnServer, kUnchecked, Exactly(2), qfUsesServers},
      {"dbuserlist", &T::CmdDbUserList, R::ServerPerm, upAdminListDBUsers, AnyCount(), qfUsesServers},
      {"dbuserid", &T::CmdDbUserId, R::SuperServer, kUnchecked, Exactly(1), qfUsesServers},
      {"dbsuseradd", &T::CmdDbSUserAdd, R::Super, kUnchecked, AtLeast(3), qfHidesParams},
      {"dbsuserdel", &T::CmdDbSUserDel, R::Super, kUnchecked, Exactly(1), qfNone},
      {"dbsuserchangepw", &T::CmdDbSUserChangePw, R::Super, kUnchecked, AtLeast(3), qfHidesParams},
      {"dbsuserlist", &T::CmdDbSUserList, R::Super, kUnchecked, AnyCount(), qfNone},
      {"banlist", &T::CmdBanList, R::SuperServer, kUnchecked, AnyCount(), qfUsesServers},
      {"banadd", &T::CmdBanAdd, R::SuperServer, kUnchecked, AtLeast(1), qfUsesServers},
      {"bandel", &T::CmdBanDel, R::SuperServer, kUnchecked, Exactly(1), qfUsesServers},
      {"banclear", &T::CmdBanClear, R::SuperServer, kUnchecked, AnyCount(), qfUsesServers},
      {"banplayer", &T::CmdBanPlayer, R::SuperServer, kUnchecked, AtLeast(1), qfUsesServers},
      {"help", &T::CmdHelp, R::None, kUnchecked, AnyCount(), qfNone},  // a topic, or the overview
      // "quit" has no handler: the connection closes without a reply.
      {"quit", nullptr, R::None, kUnchecked, AnyCount(), qfNone},
  };
  return kCommands;
}

// The comparison is exact, so the word must already be in lower case. The result points into a
// static table and stays valid after the call; null means an unknown word.
const TTCPQuery::Command* TTCPQuery::FindCommand(const std::string& lowerWord) {
  for (const Command& c : CommandTable())
    if (lowerWord == c.Word) return &c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TTCPQuery: the server and the connection's life

TTCPQuery::TTCPQuery(TCustomStorage* storage) : storage_(storage) {}

// The connection threads call into this object: they end before it goes.
TTCPQuery::~TTCPQuery() { server_.Stop(); }

bool TTCPQuery::OnConnect(TQueryConnection& conn) {
  failedLogins_.ExpireFailedLogins(Now());
  if (failedLogins_.IsLoginBlocked(conn.PeerIP())) {
    conn.SendText(std::string(kStillBanned) + kCRLF);
    return false;
  }
  // The session's server snapshot is taken by the first command that
  // needs one, not here: a greeting must not wait for the server list while
  // another session stops a server.
  std::unique_ptr<TQuerySession> session;
  try {
    session = std::make_unique<TQuerySession>();
  } catch (const std::exception&) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery.OnConnect: unable to initialize object");
  }
  conn.SetSession(std::move(session));
  conn.PublishView();
  return conn.SendText(std::string(kGreeting) + kCRLF);
}

void TTCPQuery::OnDisconnect(TQueryConnection& conn) {
  try {
    if (TQuerySession* s = conn.Session()) FreeAndClearClient(s->Login);
    conn.EndSession();
  } catch (const std::exception&) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery.OnDisconnect: unable to deinitialize object");
  }
}

void TTCPQuery::RefreshServers(TQuerySession& s) {
  s.Servers.clear();
  if (ServerList) ServerList->CopyServers(s.Servers);
}

// A listed server may be stopped or only partly set up; it counts as usable when it runs and has
// its clients, channels and packet buffer.
bool TTCPQuery::ServerUsable(const TServerObject* server) const {
  return server && server->Running && server->Clients() && server->Channels() && server->PacketBuffer();
}

void TTCPQuery::OnBeforeCommand(TQueryConnection& conn, const std::string& line, const Command* command) {
  TQuerySession& s = *conn.Session();
  // Only commands that act on servers look at the server list (Dispatch
  // renews the snapshot and resolves the selection for them). The others
  // (the logins, "ver", "help", the log commands, "sql", ...) do not take
  // its lock, so a server being stopped elsewhere never holds them up.
  const bool usesServers = command && command->Has(qfUsesServers);
  if (s.Login) {
    if (LooksLikeLogin(line)) {
      s.LastCommand = kHiddenLogin;
    } else if (command && command->Has(qfHidesParams)) {
      s.LastCommand = std::string(command->Word) + " hidden";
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
  } catch (const std::exception& e) {
    // The database could not be asked (stopped, locked, full): that says
    // nothing against the login, which stays and is checked again by the
    // next command. Dropping it here once made the command after a storage
    // failure answer "not logged in".
    LogFmt(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery.OnBeforeCommand Exception: %1", {DescribeException(e)});
    keep = true;
  }
  if (!keep) FreeAndClearClient(s.Login);
}

void TTCPQuery::Dispatch(TQueryConnection& conn, const std::string& line, bool overlong) {
  if (overlong) {
    conn.SendText(std::string("error") + kCRLF);
    return;
  }
  if (!conn.Session()) {
    conn.Quit();
    return;
  }
  TQuerySession& s = *conn.Session();
  const TQueryRequestLine parsed = SplitRequestLine(line);
  const std::string word = Lower(parsed.Word);
  const Command* command = FindCommand(word);
  if (command && !command->Run) {  // quit
    conn.Quit();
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
    if (command->Has(qfUsesServers)) {
      if (ServerList) listLock = std::unique_lock<TRecursiveMutex>(ServerList->Lock());
      // Servers may have stopped since the last command: the snapshot and
      // the selection are renewed under the lock, so every server the
      // command sees stays alive until it has answered.
      RefreshServers(s);
      r.Server = ResolveSelection(s);
      if (r.Server && !ServerUsable(r.Server)) r.Select(nullptr);
    }
    // Failures that a record operation caught itself are answered too.
    TStorageFailureWatch storageFailures;
    try {
      if (CheckRow(r, *command)) (this->*command->Run)(r);
    } catch (const EDB& e) {
      // A storage failure the command does not handle itself (the database
      // stopped, locked or full) ends the command where it was with the
      // database's own words; the connection, its login and the other
      // sessions go on.
      LogFmt(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery.%1 Exception: %2", {command->Word, DescribeException(e)});
      r.Error(e.Reason());
    } catch (const std::exception& e) {
      LogFmt(LMTERROR, LMDALL, "TCPQUERY", "TTCPQuery.%1 Exception: %2", {command->Word, DescribeException(e)});
      r.Error("error");
    }
    // Whatever the command made of it, the database did not answer: the
    // reply is its error alone (a lockout text that closes stays).
    if (storageFailures.Failed() && !r.Close) r.Reply = ErrorLine(storageFailures.Reason());
  }
  conn.PublishView();
  // The settle time of "serverstart" and "serverstop" comes before their
  // "OK", so a script that waits for it finds the server list settled.
  if (r.WaitAfterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.WaitAfterMs));
  if (!r.Reply.empty()) conn.SendText(r.Reply);
  if (r.Close) conn.Quit();
}

bool TTCPQuery::CheckRow(TQueryRequest& r, const Command& c) {
  TQuerySession& s = r.Session;
  if (c.Has(qfDropsLogin)) FreeAndClearClient(s.Login);
  const bool countLater = !c.Has(qfCountFirst) && !c.Has(qfCountBeforeAdmin);
  auto count = [&] { return c.Count.Accepts(r.Params.size()) || (r.Error("invalid paramcount"), false); };
  auto admin = [&](bool allowed) {
    if (c.Has(qfCountBeforeAdmin) && !count()) return false;
    return allowed || (r.Error("invalid permissions"), false);
  };
  if (c.Has(qfCountFirst) && !count()) return false;
  switch (c.Rights) {
    case R::None:
    case R::Custom:
      break;
    case R::Selected:
      // Looked at without holding the server list's lock for the command;
      // the handler reads the server under the lock again.
      if (ServerList) {
        TLockGuard<TRecursiveMutex> lock(ServerList->Lock());
        ResolveSelection(s);
      }
      if (!s.HasSelection()) return r.Error("no server selected"), false;
      break;
    case R::Super:
      if (!s.Login) return r.Error("not logged in"), false;
      if (!admin(s.IsSuper())) return false;
      break;
    case R::SuperServer:
      if (!s.Login) return r.Error("not logged in"), false;
      if (!r.Server) return r.Error("no server selected"), false;
      if (!admin(s.IsSuper())) return false;
      break;
    case R::OwnServer:
    case R::ServerPerm:
      if (!s.Login) return r.Error("not logged in"), false;
      if (!r.Server) return r.Error("no server selected"), false;
      if (!admin(s.IsSuper() || s.SessionServerID == r.Server->ServerID)) return false;
      if (c.Rights == R::ServerPerm && !HasPermission(s.Login.get(), c.Permission, r.Server->GetGroupPermissions()))
        return r.Error("invalid permissions"), false;
      break;
  }
  return !countLater || count();
}

// ---------------------------------------------------------------------------
// Shared helpers

TServerObject* TTCPQuery::ResolveSelection(TQuerySession& s) {
  if (!s.HasSelection()) return nullptr;
  // Looked up by the id, then compared: the selected server may be gone,
  // so it is never read before the list has it under that id.
  TServerObject* found = ServerList ? ServerList->FindServer(s.Selection.ID) : nullptr;
  if (found != s.Selection.Server) found = nullptr;
  if (!found) s.Select(nullptr);
  return found;
}

TServerObject* TTCPQuery::ServerFromSelectionOrParam(TQueryRequest& r) {
  if (r.Server) return r.Server;
  if (r.Params.empty()) return r.Error("invalid paramcount"), nullptr;
  const auto port = ParseQueryNumber(r.Params[0]);
  if (!port) return r.Error("invalid number format"), nullptr;
  if (*port > 0 && ServerList)
    for (TServerObject* server : ServerList->ServersOnPort(static_cast<int>(*port)))
      if (ServerUsable(server)) return server;
  return r.Error("invalid id"), nullptr;
}

void TTCPQuery::ReplyExternal(TQueryRequest& r, const TExternalCommand& command) {
  const int32_t result = r.Server->RunExternalCommand(command, 5000);
  if (result == 0)
    r.Ok();
  else
    r.Error(ResultCodeText(result));
}

// Hashing may be slow, so the lock is given up meanwhile. False means the selection was lost and
// the error is written; true with an empty hash means hashing failed and the caller has to answer.
// Server pointers taken before the call must be fetched again from r.Server.
bool TTCPQuery::HashOutsideServerList(TQueryRequest& r, const std::string& clear, std::optional<std::string>& hash) {
  hash.reset();
  const bool held = r.ListLock && r.ListLock->owns_lock();
  if (held) r.ListLock->unlock();
  // Nothing may escape here: the lock has to be taken back below before the handler goes on using
  // servers.
  try {
    hash = HashPassword(clear);
  } catch (const std::exception&) {
    hash.reset();
  }
  // Without the lock no server was in use, so there is no selection to renew.
  if (!held) return true;
  r.ListLock->lock();
  // The selected server may have been stopped or deleted meanwhile.
  RefreshServers(r.Session);
  r.Server = ResolveSelection(r.Session);
  if (r.Server && !ServerUsable(r.Server)) r.Select(nullptr);
  if (!r.Server) return r.Error("no server selected"), false;
  return true;
}

void TTCPQuery::StampLastOnline(int32_t accountID) {
  // The login is confirmed; a last-online time that cannot be written
  // (logged by the storage) does not undo it.
  TStorageFailureWatch ignored;
  try {
    SetClientLastOnline(*storage_, accountID);
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "SetClientLastOnline Exception: " + DescribeException(e));
  }
}

// Failures are counted by peer address, so a new connection does not start afresh. When the list
// reports the limit reached, the assignment replaces whatever was collected, and Dispatch closes
// after sending.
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
  // The server may have gone since the dispatcher looked.
  if (!s.HasSelection()) return r.Error("no server selected");
  const std::string& name = r.Params[0];
  const std::string& password = r.Params[1];

  TClientPtr record;
  try {
    if (const std::optional<TAccount> account = DBCheckLogin(*storage_, serverID, name, password))
      record = NewClientFromAccount(*account);
  } catch (const EDB& e) {
    // The database could not answer: no verdict on the password, so the
    // attempt does not count towards the lockout.
    Log(LMTERROR, LMDALL, "TCPQUERY", "login Exception: " + DescribeException(e));
    return r.Error(e.Reason());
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
  StampLastOnline(s.Login->DBID);
  r.Ok();
  failedLogins_.ClearFailedLogins(r.Connection.PeerIP());
}

void TTCPQuery::CmdSLogin(TQueryRequest& r) {
  TQuerySession& s = r.Session;
  const std::string& name = r.Params[0];
  const std::string& password = r.Params[1];
  std::optional<TAccountLogin> account;
  try {
    account = CheckAccountLogin(*storage_, 0, name, password);
  } catch (const EDB& e) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "slogin Exception: " + DescribeException(e));
    return r.Error(e.Reason());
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
  StampLastOnline(account->DBID);
  r.Ok();
  failedLogins_.ClearFailedLogins(r.Connection.PeerIP());
}

}  // namespace vx
