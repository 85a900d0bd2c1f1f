// The front's session logic: the login check and its re-validation, the
// web permission check, the per-session settings cache, and the two
// commands that log a session in and out.
#include <sodium.h>

#include "base/byte_io.h"
#include "base/errors.h"
#include "base/text.h"
#include "model/client.h"
#include "process/ini_file.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "storage/custom_storage.h"
#include "storage/record_operations.h"
#include "storage/script.h"
#include "storage/storage_fields.h"
#include "vserver/server_object.h"
#include "web/web_commands.h"
#include "web/web_front_text.h"
#include "web/web_interface.h"

namespace vx {

namespace {

// A login and its later re-check share one path, CheckLoginWith, and differ only in the
// credential: the typed password or the proof kept from an earlier login. MatchAccount turns
// either into an account row plus a fresh proof. CommandLogin stores that proof with the name and
// port in the renewed session, and Revalidate feeds all three back in. The check leaves its
// verdict in the session variables "superadmin", "admin" and "serverid", which the permission
// methods read afterwards. The session's lock is recursive because these methods take it again
// while a caller holds it.
constexpr int64_t kRevalidateSeconds = 10;
// A copy whose age counts as 20 whole seconds is still used and one of 21 is loaded again, unless
// MarkSettingsStale forces that earlier.
constexpr int64_t kSettingsCacheSeconds = 20;

const char* const kCommandRefusedBody =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "This command was not sent from a page of this site. Open the page again and repeat it there: "
    "<a href=\"index.html\">index.html</a></body></html>";

const char* const kBannedBody =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "Your IP is currently banned.</body></html>";

// A number as the web forms give it; anything else is a conversion error,
// as a text field that must hold a number and does not.
int32_t WebTextToInt(const std::string& text) {
  // Parsed into a wider type so the range can be tested before narrowing: 2147483648 is refused
  // here instead of turning into a negative number.
  long long v = 0;
  if (!ParseConfigInteger(Trim(text), v) || v < INT32_MIN || v > INT32_MAX)
    throw EConvertError("'" + text + "' is not a valid integer value");
  return static_cast<int32_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Accounts and proofs

std::vector<TWebInterface::TLoginRow> TWebInterface::ReadLoginRows(int32_t serverID, const std::string& name) {
  TScript script(*storage_, "read_client_login.sql");
  // A script that cannot be loaded gives no rows, which callers treat like an unknown account, so
  // the login fails.
  if (!script.Loaded()) return {};
  script.BindText(":sName", name).BindInt(":iServerID", serverID).BindBool(":bServerChecksPassword", true);
  return script.Rows([](const TStorageRow& row) {
    TLoginRow r;
    r.DBID = row.FieldByName("i_client_id").AsInteger();
    r.ServerAdmin = row.FieldByName("b_client_privilege_serveradmin").AsBoolean();
    r.Stored = row.FieldByName("s_client_password").AsString();
    return r;
  });
}

// The digest covers the server id, the account id and the stored hash, so a change in one of them
// gives another proof. The same stored text under a different account or server does not match
// either.
TLoginProof TWebInterface::ProofOf(int32_t serverID, const TLoginRow& row) const {
  TLoginProof proof{};
  // Both ids have a fixed width, so they cannot run into the hash that follows. Server 0 with
  // account 258 gives the bytes 00 00 00 00 02 01 00 00.
  uint8_t ids[8];
  PutLE32(ids, static_cast<uint32_t>(serverID));
  PutLE32(ids + 4, static_cast<uint32_t>(row.DBID));
  crypto_generichash_state st;
  crypto_generichash_init(&st, proofKey_.data(), proofKey_.size(), proof.size());
  crypto_generichash_update(&st, ids, sizeof ids);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(row.Stored.data()), row.Stored.size());
  crypto_generichash_final(&st, proof.data(), proof.size());
  return proof;
}

// A password takes precedence over a proof; with neither, nothing matches. Either way the admin
// flag comes from a row read now, not from the earlier login.
std::optional<TWebInterface::TAccountMatch> TWebInterface::MatchAccount(int32_t serverID, const std::string& name,
                                                                        const TCredential& credential) {
  if (credential.Password) {
    // The shared check verifies the password (and upgrades an old
    // clear-text one); the row read after it gives the hash to remember.
    const std::optional<TAccountLogin> login = CheckAccountLogin(*storage_, serverID, name, *credential.Password);
    if (!login) return std::nullopt;
    // The name is looked up again, so the row is picked by the id the password check returned. If
    // that row is gone by now, the login fails.
    for (const TLoginRow& row : ReadLoginRows(serverID, name))
      if (row.DBID == login->DBID) return TAccountMatch{row.DBID, row.ServerAdmin, ProofOf(serverID, row)};
    return std::nullopt;
  }
  if (!credential.Proof) return std::nullopt;
  // The proof does not say which row it came from, so each row's proof is computed and compared,
  // in constant time.
  for (const TLoginRow& row : ReadLoginRows(serverID, name)) {
    const TLoginProof p = ProofOf(serverID, row);
    if (sodium_memcmp(p.data(), credential.Proof->data(), p.size()) == 0)
      return TAccountMatch{row.DBID, row.ServerAdmin, p};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The login check

bool TWebInterface::CheckLogin(const std::string& username, const std::string& password,
                               const std::string& serverPort, TWebRequest& request) {
  std::optional<TLoginProof> proof;
  // TCredential only holds pointers, so the shortened text needs a variable that lives until the
  // check returns.
  const std::string pw = CutText(password, 29);
  return CheckLoginWith(username, TCredential{&pw, nullptr}, serverPort, request, proof);
}

bool TWebInterface::CheckLoginWith(const std::string& username, const TCredential& credential,
                                   const std::string& serverPort, TWebRequest& request,
                                   std::optional<TLoginProof>& proofOut) {
  const std::string name = CutText(username, 29);
  const std::string port = CutText(serverPort, 29);
  TWebSession& session = *request.Session;
  // Held to the end, database reads included, so another request of the same session cannot see
  // half-updated login variables.
  TLockGuard<TRecursiveMutex> lock(session.Mutex());
  // Dropped before each check and set again only from a current row, so a revoked server-admin
  // flag does not survive a re-check.
  session.Remove("admin");

  // At login the form's field chooses this branch; on a re-check the variable left by the earlier
  // success does.
  if (request.Param("superadmin") == "1" || session.Get("superadmin") == "1") {
    // Superadmin accounts are looked up under server 0. A proof made for server 5 cannot match
    // here, because the server id is part of the digest.
    const std::optional<TAccountMatch> account = MatchAccount(0, name, credential);
    if (!account) {
      session.Remove("superadmin");
      session.Remove("serverid");
      return false;
    }
    SetClientLastOnline(*storage_, account->DBID);
    session.Set("superadmin", "1");
    if (Settings.LogServerAdmin)
      LogFmt(LMTALL, LMDINFO, "SALog", "web : superserveradmin connected [IP: %1, LoginName: %2]",
             {request.PeerAddress, name});
    proofOut = account->Proof;
    return true;
  }

  // Removed first, so that each early return below, and the exception for a port that is not a
  // number, leaves no server selected.
  session.Remove("serverid");
  const int32_t portNumber = WebTextToInt(port);
  int32_t serverID = 0;
  {
    // The block ends the script before the settings and the account are read with further database
    // calls.
    TScript script(*storage_, "read_server_port.sql");
    if (!script.Loaded()) return false;
    script.BindInt(":iPort", portNumber);
    const std::optional<int32_t> found =
        script.First([](const TStorageRow& row) { return row.FieldByName("i_server_id").AsInteger(); });
    if (!found) return false;
    serverID = *found;
  }
  // May come from the session's cache, so the group permissions tested below can be some seconds
  // old unless they were marked stale.
  const ServerSettings settings = GetServerSettings(session, serverID);
  const std::optional<TAccountMatch> account = MatchAccount(serverID, name, credential);
  if (!account) return false;
  // Must come before HasWebPermission, which reads this variable through WebPlayerPrivileges; set
  // later, the server-admin bit would be missing from the decision.
  if (account->ServerAdmin) session.Set("admin", "1");
  session.Set("serverid", std::to_string(serverID));
  if (HasWebPermission(upAccessWebAdminServer, settings.GroupPermissions, request)) {
    SetClientLastOnline(*storage_, account->DBID);
    if (Settings.LogServerAdmin)
      LogFmt(LMTALL, LMDINFO, "SALog", "web : serveradmin connected [IP: %1, LoginName: %2, ServerPort: %3]",
             {request.PeerAddress, name, port});
    proofOut = account->Proof;
    return true;
  }
  // The credential was right but the account may not use the web administration, so what was set
  // for the permission test is taken back.
  session.Set("admin", "0");
  session.Remove("serverid");
  return false;
}

bool TWebInterface::Revalidate(TWebRequest& request) {
  TWebSession& session = *request.Session;
  TLockGuard<TRecursiveMutex> lock(session.Mutex());
  TSessionCache& cache = session.Cache();
  const TWebTime now = clock_();
  // A session never validated has no time here and is checked at once. A count of 10 seconds still
  // passes, 11 goes to the database.
  if (cache.LastValidated && WholeSecondsBetween(*cache.LastValidated, now) <= kRevalidateSeconds) return true;
  const std::optional<TLoginProof> proof = session.LoginProof();
  if (!proof) return false;
  bool valid = false;
  try {
    // Not stored: a match by proof returns the same digest that was passed in.
    std::optional<TLoginProof> renewed;
    valid = CheckLoginWith(session.Get("username"), TCredential{nullptr, &*proof}, session.Get("serverport"), request,
                           renewed);
  } catch (const std::exception&) {
    valid = false;  // a login that cannot be confirmed is not taken as valid
  }
  // Only a success moves the time, so after a failure the next call checks again instead of
  // relying on an older result.
  if (valid) cache.LastValidated = now;
  return valid;
}

// A new password means a new stored hash, so the old proof would fail at the next re-check and
// refuse the user who just changed it.
void TWebInterface::RememberSessionPassword(TWebSession& session, const std::string& password) {
  TLockGuard<TRecursiveMutex> lock(session.Mutex());
  int32_t serverID = 0;
  // The account must be looked up under the server id used at login, because the proof contains
  // it: 0 for a superadmin, otherwise "serverid". Without a readable id the old proof stays.
  if (session.Get("superadmin") != "1") {
    long long id = 0;
    if (!ParseConfigInteger(session.Get("serverid"), id)) return;
    serverID = static_cast<int32_t>(id);
  }
  const std::string pw = CutText(password, 29);
  const std::optional<TAccountMatch> account =
      MatchAccount(serverID, CutText(session.Get("username"), 29), TCredential{&pw, nullptr});
  if (account) session.SetLoginProof(account->Proof);
}

uint16_t TWebInterface::WebPlayerPrivileges(const TWebSession& session) {
  uint16_t privileges = ppRegistered;
  // Only "1" counts; the "0" left by a refused login has the same effect as a missing variable.
  if (session.Get("admin") == "1") privileges |= ppServerAdmin;
  if (session.Get("superadmin") == "1") privileges |= ppServerAdmin | ppSuperServerAdmin;
  return privileges;
}

bool TWebInterface::HasWebPermission(TUserPermissions permission, const TGroupPermissions& groups,
                                     const TWebRequest& request) const {
  if (!request.Session) return false;
  if (request.Session->Get("superadmin") == "1") return true;
  // The permission model judges a player, so a temporary one carries the session's bits. It is
  // freed only after the answer has been taken.
  TClientPtr person = NewClient();
  person->PlayerPrivileges = WebPlayerPrivileges(*request.Session);
  const bool allowed = HasPermission(person.get(), permission, groups);
  FreeAndClearClient(person);
  return allowed;
}

// ---------------------------------------------------------------------------
// The settings cache

ServerSettings TWebInterface::GetServerSettings(TWebSession& session, int32_t serverID) {
  TLockGuard<TRecursiveMutex> lock(session.Mutex());
  TSessionCache& cache = session.Cache();
  const TWebTime now = clock_();
  // The cache holds one server at a time: with server 3 cached, asking for server 4 loads it and
  // replaces 3.
  if (cache.Settings.ServerID == serverID && cache.SettingsLoaded &&
      WholeSecondsBetween(*cache.SettingsLoaded, now) <= kSettingsCacheSeconds)
    return cache.Settings;
  cache.SettingsLoaded = now;
  cache.Settings = LoadServerSettings(serverID);
  return cache.Settings;
}

void TWebInterface::MarkSettingsStale(TWebSession& session) {
  TLockGuard<TRecursiveMutex> lock(session.Mutex());
  // Clearing the time is enough, since GetServerSettings does not use the cached copy without one.
  session.Cache().SettingsLoaded.reset();
}

ServerSettings TWebInterface::LoadServerSettings(int32_t serverID) {
  // The qualifier is needed: inside the class the plain name finds this member and hides the free
  // function.
  return vx::LoadServerSettings(*storage_, serverID);
}

// ---------------------------------------------------------------------------
// Commands

void TWebInterface::Progress_COMMAND(TWebRequest& request, TWebResponse& response) {
  // Exceptions from the handlers called here end in the log, and the response keeps what was
  // filled in so far. A login with a port that is not a number arrives here too.
  try {
    // The path without its "/", upper-cased: a path in a subdirectory names
    // no command.
    const std::string command = Upper(request.Path.empty() ? request.Path : request.Path.substr(1));
    // Logging out is open to anybody: the worst another site can do with
    // it is end a login.
    if (command == "LOGOUT.VXCMD") return CommandLogout(request, response);
    // Every other command must come from a page of this site: the browser's
    // own headers where it sends them, and for everything but the login
    // the session's token, which only our pages know.
    std::string reason;
    if (!FromOwnSite(request, reason)) return RefuseCommand(command, request, response, reason);
    // Placed after the origin check but before the token check, because a login does not need the
    // token.
    if (command == "LOGIN.VXCMD") return CommandLogin(request, response);
    const std::string token = request.Param(kCommandTokenField);
    if (!request.Session || !request.Session->TokenMatches(token))
      return RefuseCommand(command, request, response, token.empty() ? "no command token" : "wrong command token");
    // Null in a front made without storage; the answer then stays empty.
    if (commands_)
      commands_->Run(command, request, response);
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "WEBINTERFACE", "Progress_COMMAND Exception: " + DescribeException(e));
  }
}

void TWebInterface::RefuseCommand(const std::string& command, const TWebRequest& request, TWebResponse& response,
                                  const std::string& reason) {
  // Put together here rather than by placeholders: the command name comes
  // from the request and may itself hold "%2".
  std::string name = CutText(command, 64);
  // Control characters such as a line feed would break up the log line. The cast keeps bytes above
  // 127 from counting as negative, and so as control characters, where char is signed.
  for (char& ch : name)
    if (static_cast<unsigned char>(ch) < ' ' || ch == 127) ch = '?';
  Log(LMTWARNING, LMDALL, "WEBINTERFACE",
      "web : command " + name + " refused, not sent from a page of this site (" + reason +
          ") [IP: " + request.PeerAddress + "]");
  response.Status = 403;
  response.CloseConnection = true;
  response.ContentType = "text/html";
  response.FilePath.clear();
  response.Location.clear();
  response.Body = kCommandRefusedBody;
}

void TWebInterface::CommandLogin(TWebRequest& request, TWebResponse& response) {
  // Refers to the session the request came with; after RenewSession the login belongs to another
  // one, fetched again below.
  TWebSession& session = *request.Session;
  {
    TLockGuard<TRecursiveMutex> lock(session.Mutex());
    // The old login is cleared before the new one is checked, so a failed attempt does not leave
    // the session marked as logged in.
    session.Remove("password");
    session.Remove("username");
    session.Set("serverport", "0");
    session.Set("LOGGEDIN", "0");
    session.SetLoginProof(std::nullopt);
  }
  const std::string port = CutText(request.Param("serverport"), 255);
  const std::string password = CutText(request.Param("password"), 255);
  const std::string username = CutText(request.Param("username"), 255);
  std::optional<TLoginProof> proof;
  const std::string pw = CutText(password, 29);
  if (CheckLoginWith(username, TCredential{&pw, nullptr}, port, request, proof)) {
    // A login never rides on a session id that was known before it (one a
    // page elsewhere on this host could have planted): the login moves to a
    // new session, with a new id and token, and the old one ends.
    RenewSession(request, response);
    TWebSession& fresh = *request.Session;
    {
      TLockGuard<TRecursiveMutex> lock(fresh.Mutex());
      // The name is stored up to 255 characters long; the check cuts it to 29 each time, so login
      // and re-check look up the same account.
      fresh.Set("username", username);
      fresh.Set("serverport", port);
      fresh.SetLoginProof(proof);
      fresh.Set("LOGGEDIN", "1");
    }
    response.Redirect("index.html");
    ClearLoginFailures(request.PeerAddress);
    return;
  }
  // The order matters: a whitelisted address stops at the first test, so its failures are not
  // counted. For others, true from RegisterLoginFailure gives the ban page, false the ordinary
  // error page.
  if (!IsWhitelisted(request.PeerAddress) && RegisterLoginFailure(request.PeerAddress)) {
    response.Status = 403;
    response.CloseConnection = true;
    response.ContentType = "text/html";
    response.Body = kBannedBody;
    return;
  }
  response.Redirect("login_error.html");
}

void TWebInterface::CommandLogout(TWebRequest& request, TWebResponse& response) {
  TWebSession& session = *request.Session;
  {
    // Released before EndSession, because the lock order puts the session table ahead of a
    // session.
    TLockGuard<TRecursiveMutex> lock(session.Mutex());
    for (const char* name : {"password", "username", "serverport", "serverid", "LOGGEDIN", "admin", "superadmin"})
      session.Remove(name);
    session.SetLoginProof(std::nullopt);
  }
  // The id goes with the login; the browser's next request starts afresh.
  EndSession(request);
  response.Redirect("login.html");
}

}  // namespace vx
