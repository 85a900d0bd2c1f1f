// TTCPQuery: the line-oriented TCP query interface for administrators and
// scripts: the dispatcher and the commands.
//
// One object per process (the global TCPQuery), created by the start-up when
// TCPQueryPort is above 0 and destroyed by the shut-down. Its TQueryServer
// (tcp_query_server.h) listens on the configured bind addresses and serves
// every connection on a thread of its own (at most 99 at once: the
// hundredth is closed without a word); this class greets with "[VX]" and
// then answers one request line at a time through a table of command words
// (CommandTable in tcp_query.cpp: word, handler, rights, permission,
// parameter count, flags), whose rows say everything the dispatcher checks
// before a handler runs.
//
// Threads and locks:
//   - every handler runs on the thread of the connection it answers, with
//     that connection's session;
//   - failedLogins_ has its own lock;
//   - commands that touch virtual servers run with the server list's lock
//     held, so a server selected by a session cannot be stopped and freed
//     under it; inside that lock come a server's ServerLock, the player
//     registry's and the channel tree's locks and the storage lock, in the
//     process's usual order. Logins, the log commands, "help" and "sql" do
//     not touch servers and run without it, so a slow password check or a
//     large log file never holds up other sessions' server commands. The
//     account commands that store a new password let the lock go while
//     they hash it (HashOutsideServerList).
//
// Shut-down (destructor): the server stops first, so every connection
// thread has ended before the commands' state goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "model/client.h"
#include "query/query_session.h"
#include "query/tcp_query_server.h"
#include "vserver/external_command.h"
#include "vserver/failed_logins.h"
#include "vserver/permissions.h"

namespace vx {

class TCustomStorage;
class TServerObject;

// One request while it is being answered: the parsed line, the session, and
// the reply being built (sent whole when the handler returns).
struct TQueryRequest {
  TQueryConnection& Connection;
  TQuerySession& Session;
  std::string Line;
  std::string Word;  // lower case
  std::vector<std::string> Params;
  std::string Reply;
  bool Close = false;
  // A pause before the reply goes out (the settle time of "serverstart" and
  // "serverstop"), taken without holding any lock.
  int64_t WaitAfterMs = 0;
  // The selected server, resolved once for this command under the server
  // list's lock (commands that act on servers only); null when none is
  // selected or the selected one is gone or not running.
  TServerObject* Server = nullptr;
  // The server list's lock as Dispatch holds it for this command (commands
  // that act on servers only), so a handler can let it go around a slow
  // step that needs no server (HashOutsideServerList).
  std::unique_lock<TRecursiveMutex>* ListLock = nullptr;

  // Makes `server` (or none) the session's selection and this command's server.
  void Select(TServerObject* server);
  void AddLine(const std::string& text);
  void Ok() { AddLine("OK"); }
  void Error(const std::string& text);
};

// Who may run a command; checked by the dispatcher in the order the classes
// name, before the handler.
enum class TQueryRights {
  None,         // anybody
  Selected,     // a server selected (the login to it)
  Super,        // logged in, super administrator
  SuperServer,  // logged in, a server selected, super administrator
  OwnServer,    // logged in, a server selected, its own server or super
  ServerPerm,   // as OwnServer, and the permission of the row
  Custom,       // the handler checks (its order differs)
};

// How many parameters a command takes; the dispatcher answers any other
// count with "invalid paramcount". Commands whose parameters are optional
// or depend on the session (a server given by port when none is selected)
// take any count and check for themselves.
struct TQueryParamCount {
  uint8_t Min = 0;
  bool Exact = false;
  bool Accepts(size_t count) const { return Exact ? count == Min : count >= Min; }
};
constexpr TQueryParamCount AnyCount() { return {0, false}; }
constexpr TQueryParamCount Exactly(uint8_t n) { return {n, true}; }
constexpr TQueryParamCount AtLeast(uint8_t n) { return {n, false}; }

// What else a row tells the dispatcher.
enum TQueryFlags : uint8_t {
  qfNone = 0,
  // Runs under the server list's lock, with the selection resolved.
  qfUsesServers = 1 << 0,
  // The line carries a password: "lc" shows only the word.
  qfHidesParams = 1 << 1,
  // Ends the session's login before anything is checked, whatever comes of
  // the command (the two logins).
  qfDropsLogin = 1 << 2,
  // The count is checked before the rights, not after them.
  qfCountFirst = 1 << 3,
  // The count is checked after the login and the selection but before the
  // administrator bit.
  qfCountBeforeAdmin = 1 << 4,
};
constexpr TQueryFlags operator|(TQueryFlags a, TQueryFlags b) {
  return static_cast<TQueryFlags>(unsigned(a) | unsigned(b));
}

class TTCPQuery : public TQueryHandler {
 public:
  using Handler = void (TTCPQuery::*)(TQueryRequest&);
  // One row of the command table: everything the dispatcher checks before
  // the handler runs.
  struct Command {
    const char* Word;
    Handler Run;
    TQueryRights Rights;
    TUserPermissions Permission;  // for ServerPerm
    TQueryParamCount Count;
    TQueryFlags Flags;
    bool Has(TQueryFlags f) const { return (Flags & f) != 0; }
  };
  static const std::vector<Command>& CommandTable();
  static const Command* FindCommand(const std::string& lowerWord);

  explicit TTCPQuery(TCustomStorage* storage);
  ~TTCPQuery() override;
  TTCPQuery(const TTCPQuery&) = delete;
  TTCPQuery& operator=(const TTCPQuery&) = delete;

  // Binds the bind addresses on `port` and starts accepting. False (logged)
  // when listening fails; the object then serves nothing.
  bool Create(int port) { return server_.Create(port); }
  bool Active() const { return server_.Active(); }
  // Runs the login time-out `rate` times as fast (1 to 1000; 1 is real
  // time). Only for tests, through the hidden "QueryClockRate" key of
  // section [debug]; set before Create.
  void SetClockRate(int rate) { server_.SetClockRate(rate); }
  TFailedLogins& FailedLogins() { return failedLogins_; }

  // ---- the connection's life, on its thread (tcp_query.cpp) ----
  bool OnConnect(TQueryConnection& conn) override;
  void OnDisconnect(TQueryConnection& conn) override;
  void Dispatch(TQueryConnection& conn, const std::string& line, bool overlong) override;

 private:
  void OnBeforeCommand(TQueryConnection& conn, const std::string& line, const Command* command);

  // ---- shared helpers ----
  // The checks of the row before its handler: the login it drops, the
  // rights and the parameter count, each in the row's order. False when one
  // failed and its error is the reply.
  bool CheckRow(TQueryRequest& r, const Command& c);
  // The session's selected server while it is still listed as the server
  // that was selected (a stopped server's address may pass to a new one,
  // hence the id); otherwise the selection is dropped and the result is
  // null. The caller holds the server list's lock and uses the server only
  // while it holds it.
  TServerObject* ResolveSelection(TQuerySession& s);
  // The server of the selection or of the first parameter; writes the
  // error and returns null when there is none.
  TServerObject* ServerFromSelectionOrParam(TQueryRequest& r);
  // Runs an external command on the selected server and answers "OK" or
  // the result's text.
  void ReplyExternal(TQueryRequest& r, const TExternalCommand& command);
  void FailedAttempt(TQueryRequest& r, const char* error);
  // SetClientLastOnline after a login, whose failure the login ignores.
  void StampLastOnline(int32_t accountID);
  // Hashes `clear` with the server list's lock let go meanwhile: a hash
  // takes a tenth of a second on purpose, and every other session's server
  // commands wait for that lock. The lock is taken again and the selection
  // resolved anew; false (answered "no server selected", as for any command
  // whose server went away) when the server is gone. `hash` stays empty when
  // it could not be made: the record operation then tries again and logs.
  bool HashOutsideServerList(TQueryRequest& r, const std::string& clear, std::optional<std::string>& hash);
  bool ServerUsable(const TServerObject* server) const;
  void RefreshServers(TQuerySession& s);

  // ---- login commands ----
  void CmdLogin(TQueryRequest& r);
  void CmdSLogin(TQueryRequest& r);

  // ---- servers and settings (query_server_commands.cpp) ----
  void CmdSl(TQueryRequest& r);
  void CmdSel(TQueryRequest& r);
  void CmdSi(TQueryRequest& r);
  void CmdGi(TQueryRequest& r);
  void CmdVer(TQueryRequest& r);
  void CmdServerStart(TQueryRequest& r);
  void CmdServerStop(TQueryRequest& r);
  void CmdServerAdd(TQueryRequest& r);
  void CmdServerDel(TQueryRequest& r);
  void CmdServerSet(TQueryRequest& r);
  void CmdDbServerList(TQueryRequest& r);
  void CmdGlobalSet(TQueryRequest& r);
  void CmdRehash(TQueryRequest& r);
  void CmdCheckServerOk(TQueryRequest& r);
  void CmdLog(TQueryRequest& r);
  void CmdLogFind(TQueryRequest& r);
  void CmdLogMark(TQueryRequest& r);
  void CmdMsg(TQueryRequest& r);
  void CmdMsgAll(TQueryRequest& r);
  void CmdLc(TQueryRequest& r);
  void CmdSql(TQueryRequest& r);
  void SendServerMessage(TQueryRequest& r);

  // ---- players, channels, accounts, bans (query_player_commands.cpp) ----
  void CmdPl(TQueryRequest& r);
  void CmdCl(TQueryRequest& r);
  void CmdGapl(TQueryRequest& r);
  void CmdFp(TQueryRequest& r);
  void CmdPi(TQueryRequest& r);
  void CmdCi(TQueryRequest& r);
  void CmdFc(TQueryRequest& r);
  void CmdDccl(TQueryRequest& r);
  void CmdDbFp(TQueryRequest& r);
  void CmdDbPi(TQueryRequest& r);
  void CmdDbCi(TQueryRequest& r);
  void CmdMptc(TQueryRequest& r);
  void CmdKick(TQueryRequest& r);
  void CmdRemoveClient(TQueryRequest& r);
  void CmdKi(TQueryRequest& r);
  void CmdSpPriv(TQueryRequest& r);
  void CmdMsgU(TQueryRequest& r);
  void CmdChannelSet(TQueryRequest& r);
  void CmdDbUserAdd(TQueryRequest& r);
  void CmdDbUserDel(TQueryRequest& r);
  void CmdDbUserChangePw(TQueryRequest& r);
  void CmdDbUserChangeAttribs(TQueryRequest& r);
  void CmdDbUserList(TQueryRequest& r);
  void CmdDbUserId(TQueryRequest& r);
  void CmdDbSUserAdd(TQueryRequest& r);
  void CmdDbSUserDel(TQueryRequest& r);
  void CmdDbSUserChangePw(TQueryRequest& r);
  void CmdDbSUserList(TQueryRequest& r);
  void CmdBanList(TQueryRequest& r);
  void CmdBanAdd(TQueryRequest& r);
  void CmdBanDel(TQueryRequest& r);
  void CmdBanClear(TQueryRequest& r);
  void CmdBanPlayer(TQueryRequest& r);
  void CmdHelp(TQueryRequest& r);
  void KickOne(TQueryRequest& r, bool announced);
  void StoreBan(TQueryRequest& r, const std::string& ip, int32_t minutes);

  TCustomStorage* storage_;
  TFailedLogins failedLogins_{TFailedLogins::kQueryRules};
  // Last, so that its threads, which call into the members above, are
  // stopped before those go (the destructor stops it first anyway).
  TQueryServer server_{*this};
};

extern std::unique_ptr<TTCPQuery> TCPQuery;

}  // namespace vx
