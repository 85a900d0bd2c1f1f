// TWebInterface: the web administration's front. One object per process
// (the global WebInterface), created by the start-up when the web
// administration is enabled and its port is above 0, destroyed by the
// shut-down.
//
// It answers every HTTP request on one handler: it keeps a session per
// browser (web_session.h), refuses addresses that failed to log in too
// often (login_failures.h, "whitelist.txt"), decides who is logged in and
// re-checks that login against the database at most every 10 seconds,
// applies the access rules (images public, the login pages, ".vxcmd"
// commands, nothing outside the document root), fills the page files with
// the template engine (templates.h) and hands every ".vxcmd" command except
// "LOGIN.VXCMD" and "LOGOUT.VXCMD", which belong to the front's session
// logic, to the command table (web_commands.h). Both work on the storage
// given to the constructor; a front made without one (some tests) sends
// page files as they are and leaves the answer to other commands empty.
//
// Commands must come from the site's own pages. A browser counts every
// port of a host as the same site and sends the SameSite cookie to any of
// them, so the cookie proves nothing about the page that sent a command.
// Every command but the logout therefore needs "Origin" (when sent) to be
// this site's own origin and "Sec-Fetch-Site" (when sent) to be
// "same-origin" or "none"; every command but the login and the logout also
// needs the session's token (web_session.h), which only our pages carry.
// Anything else is refused with 403 and a log line before a handler sees
// it. A successful login moves to a new session (new id, new token) and
// ends the old one; a logout ends its session.
//
// "/metrics" is answered before any of this (metrics.h): it has a token of
// its own and never reaches a session, the access rules or a page.
//
// Threads: HandleRequest runs on the connection's thread, concurrently for
// different browsers. The session table, the failed-login table and each
// session have locks of their own (see their headers); the settings cache
// and the login proof live under the session's lock; database access takes
// the storage lock from loading a script to reading its last row. Lock
// order: session table, then a session, then the storage.
//
// The login proof: a successful login does not keep the password. It keeps
// a keyed digest of the account's stored hash (key random per process), and
// the re-validation reads the account again and compares digests. So the
// check still notices a deleted account, a changed password (every change
// writes a new salted hash), a revoked server-admin flag and lost rights,
// while no password stays in memory, in a session variable or in the log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vserver/permissions.h"
#include "web/login_failures.h"
#include "web/mime_table.h"
#include "web/web_clock.h"
#include "web/web_request.h"
#include "web/web_session.h"

namespace vx {

class TCustomStorage;
class TServerList;
class TStorageTemplateData;
class TWebCommands;
class TWebHttpServer;

class TWebInterface {
 public:
  // The session variables the session page never changes.
  static const std::vector<std::string>& ReservedSessionVariables();

  // `servers`: the running virtual servers the pages show and the commands
  // start and stop; null in tests that need none (nothing runs then). The
  // storage and the list must outlive the object.
  explicit TWebInterface(TCustomStorage* storage, TWebClock clock = SteadyWebClock(), TServerList* servers = nullptr);
  ~TWebInterface();
  TWebInterface(const TWebInterface&) = delete;
  TWebInterface& operator=(const TWebInterface&) = delete;

  // HTTPS from these PEM files when both are set (before Startup()).
  void SetCertificate(const std::string& certFile, const std::string& keyFile);

  // The document root as an absolute path without a trailing separator
  // (Startup sets it; tests that drive HandleRequest directly may too).
  void SetDocRoot(const std::string& docRoot);

  // Loads the whitelist, builds the MIME table, binds the configured
  // addresses on `port` and starts listening. False (logged) on failure;
  // the caller then discards the object.
  bool Startup(int port, const std::string& docRoot);

  // ---- request handling ----
  // The HTTP layer's entry: finds the request's session from its cookie, or
  // starts one (and sets the cookie), then runs HandleRequest.
  void ServeHttp(TWebRequest& request, TWebResponse& response);
  // The rules for one request on its session (request.Session is set).
  void HandleRequest(TWebRequest& request, TWebResponse& response);
  // Ends the request's session now, as an expiry would.
  void EndSession(TWebRequest& request);
  void SessionStart(TWebSession& session);
  void SessionEnd(TWebSession& session);

  // ---- login ----
  // The login check with a password as typed (used by "LOGIN.VXCMD").
  // Cuts each text to 29 characters. Throws EConvertError when a server
  // admin login names a port that is not a number.
  bool CheckLogin(const std::string& username, const std::string& password, const std::string& serverPort,
                  TWebRequest& request);
  // True for a superadmin; otherwise asks the permission model with a
  // registered player (plus server admin when the session's "admin" is "1").
  bool HasWebPermission(TUserPermissions permission, const TGroupPermissions& groups,
                        const TWebRequest& request) const;
  // The player that session counts as where the voice protocol's own
  // checks decide (the channel commands): its PlayerPrivileges bits, super
  // admin as well for a superadmin.
  static uint16_t WebPlayerPrivileges(const TWebSession& session);
  // After a command changed the password of the session's own account: the
  // session stays valid with the new password.
  void RememberSessionPassword(TWebSession& session, const std::string& password);

  // ---- the settings cache ----
  ServerSettings GetServerSettings(TWebSession& session, int32_t serverID);
  ServerSettings LoadServerSettings(int32_t serverID);
  // A command that changed a server's settings or permissions.
  static void MarkSettingsStale(TWebSession& session);

  // ---- failed logins ----
  bool RegisterLoginFailure(const std::string& address);
  void ClearLoginFailures(const std::string& address);
  bool IsAddressBlocked(const std::string& address) const;
  void ExpireLoginFailures();
  bool IsWhitelisted(const std::string& address) const;

  // ---- where a request comes from ----
  // The scheme, host and port the request was sent to, as the browser
  // names them in "Origin" ("http://127.0.0.1:14534"), from its "Host"
  // header; "" without one.
  std::string OwnOrigin(const TWebRequest& request) const;
  // Whether the "Origin" and "Sec-Fetch-Site" headers, where present, say
  // that the request comes from a page of this site; else `reason` says
  // what was wrong. Another port of the same host is another site.
  bool FromOwnSite(const TWebRequest& request, std::string& reason) const;
  // A Referer of this site as the path it names (with its query), or "".
  std::string OwnPathOf(const TWebRequest& request, const std::string& url) const;

  // ---- answers ----
  static void AccessDenied(TWebResponse& response);
  std::string GetMIMEType(const std::string& path) const;

  // ---- commands ----
  // Every ".vxcmd" request; always answers (possibly with an empty page).
  void Progress_COMMAND(TWebRequest& request, TWebResponse& response);
  void CommandLogin(TWebRequest& request, TWebResponse& response);
  void CommandLogout(TWebRequest& request, TWebResponse& response);
  // The 403 answer (and one log line) for a command that did not come from
  // a page of this site.
  void RefuseCommand(const std::string& command, const TWebRequest& request, TWebResponse& response,
                     const std::string& reason);

  const std::string& DocRoot() const { return docRoot_; }
  TWebSessions& Sessions() { return sessions_; }
  TWebLoginFailures& LoginFailures() { return loginFailures_; }
  TCustomStorage* Storage() const { return storage_; }
  TWebTime NowTime() const { return clock_(); }
  bool Secure() const { return secure_; }

 private:
  // One account row as the login script returns it.
  struct TLoginRow {
    int32_t DBID = 0;
    bool ServerAdmin = false;
    std::string Stored;
  };
  // How the login check knows the person: the password as typed, or the
  // proof of an earlier login.
  struct TCredential {
    const std::string* Password = nullptr;
    const TLoginProof* Proof = nullptr;
  };
  struct TAccountMatch {
    int32_t DBID = 0;
    bool ServerAdmin = false;
    TLoginProof Proof{};
  };

  bool CheckLoginWith(const std::string& username, const TCredential& credential, const std::string& serverPort,
                      TWebRequest& request, std::optional<TLoginProof>& proofOut);
  std::optional<TAccountMatch> MatchAccount(int32_t serverID, const std::string& name, const TCredential& credential);
  std::vector<TLoginRow> ReadLoginRows(int32_t serverID, const std::string& name);
  TLoginProof ProofOf(int32_t serverID, const TLoginRow& row) const;
  // The re-validation of a logged-in session; false refuses the request.
  bool Revalidate(TWebRequest& request);
  void LoadWhitelist();
  // The request's session is replaced by a new one (new id and token) that
  // takes over the login; the old one ends.
  void RenewSession(TWebRequest& request, TWebResponse& response);
  void SetSessionCookie(TWebResponse& response, const std::string& id) const;
  bool ServePage(const std::string& fileName, TWebRequest& request, TWebResponse& response);
  void ServeVirtualFolder(TWebRequest& request, TWebResponse& response);

  TCustomStorage* storage_;
  TWebClock clock_;
  TWebSessions sessions_;
  TWebLoginFailures loginFailures_{TWebLoginFailures::kWebRules};
  std::vector<std::string> whitelist_;
  std::unique_ptr<TMimeTable> mimeTable_;
  std::string docRoot_;
  std::unique_ptr<TStorageTemplateData> pageData_;
  std::unique_ptr<TWebCommands> commands_;
  std::string certFile_, keyFile_;
  bool secure_ = false;
  std::array<unsigned char, 32> proofKey_{};
  std::unique_ptr<TWebHttpServer> http_;
};

// The name of the session cookie.
constexpr const char* kSessionCookie = "VXSESSION";

extern std::unique_ptr<TWebInterface> WebInterface;

}  // namespace vx
