// TWebCommands: every action of the web administration except logging in
// and out (which belong to the front's session logic, web_login.cpp). The
// forms and links of the pages send their fields to a path ending in
// ".vxcmd" ("ADD_SERVER.VXCMD", in any letter case); the front hands the
// upper-cased name here, and the dispatcher finds its row in one table
// (web_commands.cpp: name, handler, who may run it, the right it needs,
// whether it touches running servers), checks the row, and runs the
// handler, which answers with a redirect: to a page or to one of the
// message boxes (templates.h).
//
// Who may run a command:
//   - super-admin rows: a logged-in super administrator; for anybody else
//     the name counts as unknown and falls through to the next rule;
//   - everything else needs a selected server: a logged-in session whose
//     "serverid" names an existing server, else the error box "your
//     selected server is invalid". A server-scoped row's right (when the
//     row names one) is then checked with that server's group permissions;
//     rows whose rights depend on the fields (own account, per-field
//     rights) check them in their handler, in the order the command needs.
//   A name that matches no row leaves the answer empty.
//
// Threads and locks: Run() is called on the request's thread, for many
// requests at once. Rows that start, stop, delete or change a running
// server hold the server list's lock for the whole command, so a server
// found running stays alive while the command works on it (the order is
// the process's usual one: server list, a server's ServerLock inside
// RunExternalCommand, then a session, then the storage). Session variables
// that belong together change under the session's lock; the storage lock is
// taken by each script run; no session lock is ever taken while the
// storage lock is held.
//
// Failures: an exception (a field that must be a number and is not, a
// storage error) leaves the command where it was; the front logs it as
// "Progress_COMMAND Exception: ..." and sends what the answer holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vserver/permissions.h"
#include "web/front_page_request.h"
#include "web/server_settings.h"

namespace vx {

class TCustomStorage;
class TServerList;
class TServerObject;
class TWebInterface;
class TWebSession;
struct TWebRequest;
struct TWebResponse;

class TWebCommands {
 public:
  // `servers` may be null (a front driven by tests): then no server runs and
  // none can be started.
  TWebCommands(TWebInterface& front, TCustomStorage& storage, TServerList* servers);

  // Runs `command` (the request path upper-cased without its "/").
  void Run(const std::string& command, TWebRequest& request, TWebResponse& response);

  // Who may run a row.
  enum class TScope {
    SuperAdmin,      // a logged-in super administrator
    SelectedServer,  // any logged-in session with a valid selected server
  };
  // The row's right is checked by its handler.
  static constexpr int kRightInHandler = -1;

  // One request while a command answers it.
  struct TCall {
    TWebRequest& Request;
    TWebResponse& Response;
    TFrontPageRequest Page;
    TWebSession& Session;
    // The selected server's settings (server-scoped rows only).
    ServerSettings Settings;
    // The selected server when it runs (rows that touch running servers;
    // valid while the command runs, under the server list's lock).
    TServerObject* Running = nullptr;

    std::string Field(const char* name) const;
    bool SuperAdmin() const;
  };
  using THandler = void (TWebCommands::*)(TCall&);

  struct TCommand {
    const char* Name;
    THandler Run;
    TScope Scope;
    int Right;         // a TUserPermissions member, or kRightInHandler
    bool UsesServers;  // runs under the server list's lock
  };
  static const std::vector<TCommand>& Table();

 private:
  // Super administrators.
  void SettingsBasic(TCall& c);
  void AskDeleteSuperClient(TCall& c);
  void DeleteSuperClient(TCall& c);
  void AddSuperClient(TCall& c);
  void EditSuperClient(TCall& c);
  void SelectServer(TCall& c);
  void AddServer(TCall& c);
  void StopServer(TCall& c);
  void AskDeleteServer(TCall& c);
  void DeleteServer(TCall& c);
  void StartServer(TCall& c);
  // The selected server.
  void PermissionsServer(TCall& c);
  void SettingsServer(TCall& c);
  void AskDeleteClient(TCall& c);
  void DeleteClient(TCall& c);
  void AddClient(TCall& c);
  void EditClient(TCall& c);
  // The players and bans of the selected running server.
  void PlayerMessage(TCall& c);
  void PlayerMove(TCall& c);
  void PlayerKick(TCall& c);
  void PlayerKickChannel(TCall& c);
  void PlayerBan(TCall& c);
  void BanAdd(TCall& c);
  void BanDelete(TCall& c);
  void BanClear(TCall& c);
  void PlayersJson(TCall& c);
  void ChannelsJson(TCall& c);
  void ChannelSet(TCall& c);
  void ChannelCreate(TCall& c);
  void ChannelEdit(TCall& c);
  void ChannelDelete(TCall& c);

  // The answer to an action on the running server: the OK box with `done`
  // for result 0, else the error box with the result's text.
  void Answer(TCall& c, int32_t result, const std::string& done);
  // The same for a channel change, whose refused rights answer
  // "invalid permissions".
  void AnswerChannel(TCall& c, int32_t result, const std::string& done);
  // Fills c.Settings for the session's "serverid"; false when no valid
  // server is selected.
  bool LoadSelectedServer(TCall& c);
  bool Allowed(TCall& c, int right);
  // The account `accountID` of `serverID` is the session's own.
  bool OwnAccount(TCall& c, int32_t serverID, int32_t accountID, bool* exists = nullptr);
  // Tells the running server's listener that its settings or permissions
  // changed (command 8) and waits at most `waitMs` for it.
  void NotifyRunningServer(TServerObject& server, int64_t waitMs);

  TWebInterface& front_;
  TCustomStorage& storage_;
  TServerList* servers_;
};

// The decimal (or "$"/"0x" hexadecimal) 32-bit number of a form field or
// session variable; anything else throws EConvertError, which ends a
// command through its exception path.
int32_t WebFieldToInt(const std::string& text);

}  // namespace vx
