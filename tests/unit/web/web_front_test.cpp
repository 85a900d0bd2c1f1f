// The web front's request rules driven without a socket: a real SQLite
// database with a server and its accounts, a page directory of small
// files, and a clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "model/client.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "storage/passwords.h"
#include "storage/record_operations.h"
#include "storage/schema.h"
#include "storage/sqlite_storage.h"
#include "base/text.h"
#include "test_support.h"
#include "vserver/permissions.h"
#include "web/web_interface.h"

namespace vx {
namespace {

using std::chrono::seconds;

// The parts of a TWebResponse the tests compare, copied out by Request. Body holds text the front
// produced itself, while File holds the path of a file to be sent, as for an image.
struct Answer {
  int Status = 0;
  std::string Body;
  std::string Location;
  std::string File;
  bool Close = false;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Plays one browser at a time. Request reads peer, cookie and sendToken and writes cookie and
// session back, so a test becomes another browser by clearing or swapping cookie, and moves time
// by adding to now.
class WebFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPasswordHashStrength(TPasswordHashStrength::Minimal);
    // Points straight at the source tree's scripts, since no test of this fixture alters them.
    Paths.SqlDir = vxtest::SourceDir() + "/sql/sqlite_sql/";
    CreateLog(dir.File("server.ini"), dir.File("server.log"));
    db = std::make_unique<TSQLiteStorage>(dir.File("server.dbs"));
    ASSERT_TRUE(CreateTables(*db));
    // The new id ties the settings, group permissions and accounts below to one server. Logins
    // find that server by its port, 8767, not by the id.
    serverID = NewServerRecord(*db, 8767);
    TServerSettingsRecord rec;
    rec.ServerID = serverID;
    rec.UDPPort = 8767;
    rec.Name = "Front Test";
    SaveServerSettings(*db, rec);
    const TGroupPermissions groups = DefaultGroupPermissions();
    // The right to use the web administration is read from these stored group permissions, so
    // without them the admin login would have nothing to grant it. A later test takes that right
    // away from "_ugSA" again.
    for (int g = 0; g < kUserGroupCount; ++g)
      WriteGroupPermissions(db.get(), serverID, UserGroupKey(static_cast<TUserGroup>(g)),
                            groups[static_cast<size_t>(g)]);
    // Three levels of account: a server admin, a plain user whose login must be refused, and a
    // superadmin, which is stored under server 0 instead of a real server.
    adminID = AddAccount(serverID, "admin", "adminpw", ppServerAdmin);
    AddAccount(serverID, "user", "userpw", 0);
    superID = AddAccount(0, "superadmin", "superpw", ppSuperServerAdmin);

    // Each page has a text of its own, so a test can tell from the body which page was served
    // whatever path it asked for.
    const std::string docs = dir.File("httpdocs");
    std::filesystem::create_directories(docs + "/sub");
    vxtest::WriteFile(docs + "/login.html", "LOGIN PAGE");
    vxtest::WriteFile(docs + "/slogin.html", "SUPER LOGIN PAGE");
    vxtest::WriteFile(docs + "/login_error.html", "LOGIN ERROR PAGE");
    vxtest::WriteFile(docs + "/index.html", "INDEX PAGE");
    vxtest::WriteFile(docs + "/sub/index.html", "SUB INDEX");
    vxtest::WriteFile(docs + "/logo.png", "PNG");
    // Lies next to the document root, not in it, as the target for paths that climb out with "..".
    vxtest::WriteFile(dir.File("secret.html"), "SECRET");
    // The clock reads now at each call, so a test's change takes effect with the next request. now
    // is a plain member and must not change while request threads run; the concurrent test leaves
    // it alone.
    web = std::make_unique<TWebInterface>(db.get(), [this] { return now; });
    web->SetDocRoot(docs);
  }
  void TearDown() override {
    // The front was built on the raw db pointer, so it has to go before the database does.
    web.reset();
    db.reset();
    DestroyLog();
  }

  // Server 0 selects the superadmin accounts; of privileges only the ppServerAdmin bit is looked
  // at. The id is read from the account after the add call has filled it in. The check is an
  // EXPECT because ASSERT macros cannot be used in a function that returns a value.
  int32_t AddAccount(int32_t server, const std::string& name, const std::string& pw, uint16_t privileges) {
    TAccount a;
    a.LoginName = name;
    a.Password = pw;
    a.ServerAdmin = (privileges & ppServerAdmin) != 0;
    const int32_t r = server == 0 ? DBAddSuperUser(*db, &a) : DBAddUser(*db, server, &a);
    EXPECT_EQ(r, 0) << name;
    return a.DBID;
  }
  // Writes the new password straight to the database and tells no session about it, so a logged-in
  // browser meets the change only at its next re-check. A failed ASSERT here leaves just this
  // helper, not the calling test.
  void ChangePassword(int32_t server, int32_t id, const std::string& pw) {
    std::optional<TAccount> a = server == 0 ? DBLoadSuperUser(*db, id) : _DBLoadUser(*db, server, id);
    ASSERT_TRUE(a);
    a->Password = pw;
    if (server == 0)
      _DBSaveSuperUser(*db, &*a);
    else
      DBSaveUser(*db, server, &*a);
  }

  // One request on the browser's session (its cookie), or with no cookie.
  Answer Request(const std::string& path, std::vector<std::pair<std::string, std::string>> params = {},
                 const std::string& method = "GET", bool withCookie = true) {
    TWebRequest r;
    r.PeerAddress = peer;
    r.Method = method;
    r.Path = path;
    // As the pages send it: the session's token with every command.
    if (sendToken && withCookie && !cookie.empty() && Lower(path).find(".vxcmd") != std::string::npos)
      if (const auto s = web->Sessions().Find(cookie)) params.emplace_back(kCommandTokenField, s->CommandToken());
    // Moved only after the token has been added, so the token travels as one more parameter.
    r.Params = std::move(params);
    if (withCookie && !cookie.empty()) r.Headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + cookie);
    TWebResponse w;
    web->ServeHttp(r, w);
    // The header starts with the cookie's name and "=", so the 32 characters of the id begin one
    // past the name's length. A request made with withCookie false leaves the stored cookie as it
    // was, even though the front hands out a new one.
    for (const auto& [n, v] : w.Headers)
      if (n == "Set-Cookie" && withCookie) cookie = v.substr(std::string(kSessionCookie).size() + 1, 32);
    // The front attaches the session to the request while serving it. Taking it from there also
    // gives the session of a cookie-less request, which the cookie member does not lead to.
    session = r.Session;
    return Answer{w.Status, w.Body, w.Location, w.FilePath, w.CloseConnection, w.Headers};
  }
  // Works without a cookie and therefore without a token, as a fresh browser's first request. An
  // empty port is passed on as an empty parameter, and "superadmin" is sent only when wanted.
  Answer Login(const std::string& user, const std::string& pw, const std::string& port, bool super) {
    std::vector<std::pair<std::string, std::string>> p = {{"username", user}, {"password", pw}, {"serverport", port}};
    if (super) p.emplace_back("superadmin", "1");
    return Request("/LOGIN.VXCMD", p, "POST");
  }
  std::string LogText() const { return vxtest::ReadFile(dir.File("server.log")); }

  // Declared before db and web, so it is destroyed after them and their files outlive them.
  vxtest::TempDir dir;
  std::unique_ptr<TSQLiteStorage> db;
  std::unique_ptr<TWebInterface> web;
  TWebTime now = TWebTime{} + std::chrono::hours(1);
  std::string peer = "192.0.2.7";
  std::string cookie;
  // Set to false by a test that supplies its own token, since Request would otherwise add the
  // right one beside it.
  bool sendToken = true;
  // The shared pointer keeps the last request's session readable for checks after a logout or a
  // cleared session.
  std::shared_ptr<TWebSession> session;
  int32_t serverID = 0, adminID = 0, superID = 0;
};

TEST_F(WebFrontTest, ANewBrowserGetsAnHttpOnlyStrictCookieAndKeepsItsSession) {
  const Answer a = Request("/index.html");
  ASSERT_EQ(a.Headers.size(), 1u);
  EXPECT_EQ(a.Headers[0].first, "Set-Cookie");
  EXPECT_NE(a.Headers[0].second.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(a.Headers[0].second.find("; SameSite=Strict"), std::string::npos);
  auto first = session;
  // The cookie from the first answer is sent back and recognised, so no second Set-Cookie may
  // appear and the session object must be the same one.
  EXPECT_TRUE(Request("/index.html").Headers.empty());
  EXPECT_EQ(session, first);
  EXPECT_FALSE(session->Get("StartTime").empty());
}

TEST_F(WebFrontTest, ASessionIdInTheQueryStringIsNeverTaken) {
  Login("superadmin", "superpw", "", true);
  ASSERT_EQ(session->Get("LOGGEDIN"), "1");
  const std::string id = cookie;
  // Sends the id of a logged-in session as parameters only, under the cookie's name and a plain
  // one. Getting the login page and a session with another id shows that neither was accepted.
  const Answer a = Request("/index.html", {{kSessionCookie, id}, {"sessionid", id}}, "GET", false);
  EXPECT_EQ(a.Body, "LOGIN PAGE");
  EXPECT_NE(session->ID(), id);
  // A malformed or unknown cookie value starts a fresh session too.
  cookie = "../../etc";
  EXPECT_EQ(Request("/index.html").Body, "LOGIN PAGE");
}

TEST_F(WebFrontTest, LoggedOutRequestsSeeOnlyImagesAndTheLoginPages) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/index.html", 200, "LOGIN PAGE"},       {"/", 200, "LOGIN PAGE"},
      {"/sub/", 200, "LOGIN PAGE"},             {"/slogin.html", 200, "SUPER LOGIN PAGE"},
      {"/SLOGIN.HTML", 200, "LOGIN PAGE"},      {"/login_error.html", 200, "LOGIN ERROR PAGE"},
      {"/../secret.html", 200, "LOGIN PAGE"},   {"/NOTHING.VXCMD", 302, ""},
  };
  // The cases share one browser. By the time the command comes, its session exists and Request
  // adds the token, so it is redirected with 302; a browser's very first command is answered 403
  // instead, as the command table test shows.
  for (const Case& c : cases) {
    const Answer a = Request(c.path);
    EXPECT_EQ(a.Status, c.status) << c.path;
    EXPECT_EQ(a.Body, c.body) << c.path;
  }
  const Answer image = Request("/logo.png");
  EXPECT_EQ(image.Status, 200);
  EXPECT_EQ(image.File, dir.File("httpdocs") + "/logo.png");
  // This file does not exist, yet the answer is 403 and not 404: a path that leaves the document
  // root is refused before the file is looked for. Pages show no such refusal while logged out,
  // because the login page replaces them first.
  EXPECT_EQ(Request("/../secret.png").Status, 403);
  EXPECT_EQ(Request("/nothing.png").Status, 404);
}

TEST_F(WebFrontTest, LoggedInRequestsStayInsideTheDocumentRoot) {
  ASSERT_EQ(Login("superadmin", "superpw", "", true).Location, "index.html");
  std::filesystem::create_directories(dir.File("httpdocs2"));
  // The directory's path begins with the whole text of the root's path. A prefix comparison that
  // ignored the separator after "httpdocs" would let it through.
  vxtest::WriteFile(dir.File("httpdocs2/page.html"), "NEIGHBOUR");
  // Differs from the root only in letter case, so a comparison that ignored case would take it for
  // a path inside the root. The last case below is 16 characters long with a zero byte after
  // "/index.html": it ends like an image, but a C file call would stop at the zero and open the
  // page.
  vxtest::WriteFile(dir.File("HTTPDOCS.html"), "CASE");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "INDEX PAGE"},
      {"/sub/", 200, "SUB INDEX"},
      {"/sub", 200, "SUB INDEX"},
      {"/sub/../index.html", 200, "INDEX PAGE"},
      {"/../secret.html", 403, ""},
      {"/sub/../../secret.html", 403, ""},
      {"/../httpdocs2/page.html", 403, ""},
      {"/../HTTPDOCS.html", 403, ""},
      {std::string("/index.html\0.png", 16), 403, ""},
  };
  for (const Case& c : cases) {
    const Answer a = Request(c.path);
    EXPECT_EQ(a.Status, c.status) << c.path;
    // An empty body in the table means the body is not compared here, unlike in the logged-out
    // test, where it must really be empty.
    if (!c.body.empty()) {
      EXPECT_EQ(a.Body, c.body) << c.path;
    }
  }
}

TEST_F(WebFrontTest, MissingFilesAnswerNotFoundAndAreLogged) {
  Login("superadmin", "superpw", "", true);
  const Answer page = Request("/missing.html");
  EXPECT_EQ(page.Status, 404);
  EXPECT_TRUE(page.Close);
  EXPECT_EQ(page.Body, "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>");
  const std::string log = LogText();
  // One missing page leaves two differently worded entries, both with the full path under the
  // document root, and the test wants both.
  EXPECT_NE(log.find("File not found: " + dir.File("httpdocs") + "/missing.html"), std::string::npos) << log;
  EXPECT_NE(log.find("FileNotFound: \"" + dir.File("httpdocs") + "/missing.html\""), std::string::npos) << log;
}

TEST_F(WebFrontTest, ASuperadminLoginKeepsNoPasswordInTheSession) {
  const Answer a = Login("superadmin", "superpw", "", true);
  EXPECT_EQ(a.Status, 302);
  EXPECT_EQ(a.Location, "index.html");
  EXPECT_EQ(session->Get("LOGGEDIN"), "1");
  EXPECT_EQ(session->Get("superadmin"), "1");
  EXPECT_EQ(session->Get("username"), "superadmin");
  // Searches the values of the session's variables, not their names, so a password kept under an
  // unexpected name would be found too.
  for (const auto& [name, value] : session->Variables()) EXPECT_EQ(value.find("superpw"), std::string::npos) << name;
  EXPECT_EQ(LogText().find("superpw"), std::string::npos);
  EXPECT_EQ(Request("/index.html").Body, "INDEX PAGE");
}

TEST_F(WebFrontTest, AServerAdminLoginNamesItsServer) {
  ASSERT_EQ(Login("admin", "adminpw", "8767", false).Location, "index.html");
  EXPECT_EQ(session->Get("admin"), "1");
  // The login form gave only port 8767; the session holds the id of the server found on that port,
  // which later requests work with.
  EXPECT_EQ(session->Get("serverid"), std::to_string(serverID));
  EXPECT_EQ(session->Get("superadmin"), "");
  EXPECT_EQ(Request("/index.html").Body, "INDEX PAGE");
}

TEST_F(WebFrontTest, RefusedLoginsRedirectToTheErrorPage) {
  struct Case {
    std::string user, pw, port;
    bool super;
  } cases[] = {
      {"admin", "wrong", "8767", false},   // wrong password
      {"admin", "adminpw", "9999", false}, // no server on that port
      {"user", "userpw", "8767", false},   // no right to the web administration
      {"admin", "adminpw", "", true},      // not a superadmin account
  };
  for (const Case& c : cases) {
    cookie.clear();
    // c refers into the array, so the pointer difference is the case's index and the last part of
    // the address runs from 20 to 23. With a shared address, earlier failures would count towards
    // a block and could hide the reason under test.
    peer = "192.0.2." + std::to_string(&c - cases + 20);  // one failure per address
    const Answer a = Login(c.user, c.pw, c.port, c.super);
    EXPECT_EQ(a.Location, "login_error.html") << c.user << " " << c.port;
    // Compared with "1" and not with an empty string, since a refused login may leave "0" behind.
    EXPECT_NE(session->Get("LOGGEDIN"), "1");
  }
}

// A refused login of a name that has no account verifies the dummy hash, as
// a wrong password verifies the account's own: the same work either way.
TEST_F(WebFrontTest, AnUnknownNameGoesThroughTheSameHashCheckAsAWrongPassword) {
  // Called before the first counter is read, so whatever work it does stays out of the differences
  // taken below.
  PreparePasswordChecks();
  struct Case {
    const char* user;
    bool super;
    uint64_t dummy;
  } cases[] = {{"admin", false, 0}, {"nobody", false, 1}, {"superadmin", true, 0}, {"nobody", true, 1}};
  for (const Case& c : cases) {
    cookie.clear();
    peer = "192.0.2." + std::to_string(&c - cases + 40);
    const uint64_t verifications = PasswordVerificationsMade();
    const uint64_t dummy = DummyPasswordVerificationsMade();
    EXPECT_EQ(Login(c.user, "wrong", "8767", c.super).Location, "login_error.html") << c.user;
    // Dummy checks are part of the total. For "nobody" both counters rise by 1, and for an
    // existing name with a wrong password the total rises by 1 and the dummy count by 0.
    EXPECT_EQ(PasswordVerificationsMade() - verifications, 1u) << c.user << c.super;
    EXPECT_EQ(DummyPasswordVerificationsMade() - dummy, c.dummy) << c.user << c.super;
  }
}

TEST_F(WebFrontTest, APortThatIsNoNumberEndsTheLoginLoggedOutAndUncounted) {
  const Answer a = Login("admin", "adminpw", "abc", false);
  // The text "abc" fails to convert and the exception ends the command, so there is no redirect to
  // the error page: the answer stays at 200 with no body. The failure count stays at 0 because no
  // password was refused.
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "");
  EXPECT_EQ(session->Get("LOGGEDIN"), "0");
  EXPECT_EQ(web->LoginFailures().FailureCount(peer), 0);
  EXPECT_NE(LogText().find("Progress_COMMAND Exception: EConvertError."), std::string::npos);
}

TEST_F(WebFrontTest, ThePasswordIsCheckedAgainOnlyAfterTenWholeSeconds) {
  ASSERT_EQ(Login("admin", "adminpw", "8767", false).Location, "index.html");
  ASSERT_EQ(Request("/index.html").Status, 200);  // the first request re-validates
  ChangePassword(serverID, adminID, "changed");
  // Elapsed time counts in whole seconds and must exceed ten. 10.9 seconds count as 10, so the old
  // password still passes; one second more makes 11.9, counted as 11, and the changed password is
  // noticed.
  now += seconds(10) + std::chrono::milliseconds(900);
  EXPECT_EQ(Request("/index.html").Status, 200);
  now += seconds(1);
  EXPECT_EQ(Request("/index.html").Status, 403);
  EXPECT_EQ(Request("/logo.png").Status, 200);  // images need no login
  now += seconds(30);
  EXPECT_EQ(Request("/index.html").Status, 403);
  EXPECT_EQ(session->Get("LOGGEDIN"), "1");  // refused, not logged out
}

TEST_F(WebFrontTest, ReValidationNoticesADeletedAccountAndLostRights) {
  ASSERT_EQ(Login("superadmin", "superpw", "", true).Location, "index.html");
  // Keeps two browsers logged in side by side: the cookie is saved and cleared, and each is put
  // back later to send a request as that browser.
  const std::string superCookie = cookie;
  cookie.clear();
  ASSERT_EQ(Login("admin", "adminpw", "8767", false).Location, "index.html");
  const std::string adminCookie = cookie;
  // Server admins lose the web administration.
  TPermissionSet sa = ReadGroupPermissions(db.get(), serverID, "_ugSA");
  // Only the group's right goes; the admin's account and password stay valid. The superadmin is
  // the opposite case, where the account itself is deleted, and both must end in 403.
  sa.Set(upAccessWebAdminServer, false);
  WriteGroupPermissions(db.get(), serverID, "_ugSA", sa);
  _DBDeleteUser(*db, 0, superID);
  now += seconds(21);  // past the settings cache too
  cookie = adminCookie;
  EXPECT_EQ(Request("/index.html").Status, 403);
  cookie = superCookie;
  EXPECT_EQ(Request("/index.html").Status, 403);
}

TEST_F(WebFrontTest, TheOwnNewPasswordKeepsTheSessionValid) {
  ASSERT_EQ(Login("admin", "adminpw", "8767", false).Location, "index.html");
  ChangePassword(serverID, adminID, "changed");
  // Hands the session the new password, as a change made by its own user would. Without this call
  // the re-check after 11 seconds would fail, as it does in the test of the ten-second rule.
  web->RememberSessionPassword(*session, "changed");
  now += seconds(11);
  EXPECT_EQ(Request("/index.html").Status, 200);
}

TEST_F(WebFrontTest, SettingsComeFromTheCacheForTwentySeconds) {
  Login("superadmin", "superpw", "", true);
  EXPECT_EQ(web->GetServerSettings(*session, serverID).ServerName, "Front Test");
  TServerSettingsRecord rec;
  rec.ServerID = serverID;
  rec.UDPPort = 8767;
  rec.Name = "Renamed";
  SaveServerSettings(*db, rec);
  // Whole seconds again: 20.9 count as 20, which is still within the cache's time, so the old name
  // is returned although the database already has the new one.
  now += seconds(20) + std::chrono::milliseconds(900);
  EXPECT_EQ(web->GetServerSettings(*session, serverID).ServerName, "Front Test");
  // Forces a fresh read without moving the clock, so the new name below comes from this call and
  // not from the cache running out.
  TWebInterface::MarkSettingsStale(*session);
  const ServerSettings s = web->GetServerSettings(*session, serverID);
  EXPECT_EQ(s.ServerName, "Renamed");
  EXPECT_EQ(s.UDPPort, 8767);
  EXPECT_EQ(s.ServerFlags, 1);  // clan
  EXPECT_EQ(s.GroupPermissions, DefaultGroupPermissions());
  // An unknown id gives empty settings with ServerID 0 instead of an error, so callers can
  // recognise it by that field.
  EXPECT_EQ(web->GetServerSettings(*session, 999).ServerID, 0);  // no such server
}

TEST_F(WebFrontTest, WebPermissionFollowsTheSessionsGroups) {
  // Each group gets one right that no other has, so an answer shows which group was consulted. Ban
  // rights sit only with ugCA: a server admin is refused them, while a superadmin has them
  // regardless. The list and move rights come from ugRegisterred and ugAnonymous and hold with
  // neither flag set.
  TGroupPermissions groups{};
  groups[ugSA].Set(upAdminStartServer);
  groups[ugRegisterred].Set(upAdminListDBUsers);
  groups[ugAnonymous].Set(upAdminMovePlayer);
  groups[ugCA].Set(upAdminBanIp);
  // Sent only to have a session created, which the hand-made request then carries.
  Request("/index.html");
  TWebRequest r;
  r.Session = session;
  struct Case {
    const char* superadmin;
    const char* admin;
    TUserPermissions permission;
    bool allowed;
  } cases[] = {
      {"1", "", upAdminBanIp, true},        {"", "1", upAdminStartServer, true},
      {"", "0", upAdminStartServer, false}, {"", "", upAdminListDBUsers, true},
      {"", "", upAdminMovePlayer, true},    {"", "1", upAdminBanIp, false},
  };
  for (const Case& c : cases) {
    session->Set("superadmin", c.superadmin);
    session->Set("admin", c.admin);
    EXPECT_EQ(web->HasWebPermission(c.permission, groups, r), c.allowed) << c.superadmin << c.admin << c.permission;
  }
}

TEST_F(WebFrontTest, TheSessionPageNeverChangesTheFrontsVariables) {
  Login("superadmin", "superpw", "", true);
  // Tries to overwrite each name the front reserves with "x". The login flags must keep their
  // values and serverid must stay empty, or this page would let a browser promote itself.
  for (const std::string& name : TWebInterface::ReservedSessionVariables())
    Request("/sessions", {{"ParamName", name}, {"Param", "x"}}, "POST");
  EXPECT_EQ(session->Get("LOGGEDIN"), "1");
  EXPECT_EQ(session->Get("superadmin"), "1");
  EXPECT_EQ(session->Get("serverid"), "");
  // A name that is not reserved is stored and listed. Its value must come back with markup
  // characters escaped, the double quote as "&#34;", since it is written into an HTML page.
  const Answer a = Request("/sessions", {{"ParamName", "note"}, {"Param", "<b>&\"</b>"}}, "POST");
  EXPECT_NE(a.Body.find("note=&lt;b&gt;&amp;&#34;&lt;/b&gt;"), std::string::npos) << a.Body;
  EXPECT_NE(a.Body.find("username=superadmin"), std::string::npos);
  EXPECT_EQ(a.Body.find(cookie), std::string::npos);  // the id itself never shows
  EXPECT_EQ(a.Body.find("password"), std::string::npos);
  const Answer closed = Request("/sessions", {{"action", "CLOSE"}});
  EXPECT_NE(closed.Body.find("Session cleared"), std::string::npos);
  // Closing empties the variables, login flag included, so the same browser is sent back to the
  // login page.
  EXPECT_EQ(session->Get("LOGGEDIN"), "");
  EXPECT_EQ(Request("/index.html").Body, "LOGIN PAGE");
}

TEST_F(WebFrontTest, LogoutEndsTheLogin) {
  Login("admin", "adminpw", "8767", false);
  const Answer a = Request("/logout.vxcmd");
  EXPECT_EQ(a.Location, "login.html");
  EXPECT_TRUE(a.Close);
  // Checks each variable that the two kinds of login set, because one left behind could give the
  // next login in this session a right or server it did not earn.
  for (const char* name : {"username", "serverport", "serverid", "LOGGEDIN", "admin", "superadmin"})
    EXPECT_EQ(session->Get(name), "") << name;
  EXPECT_EQ(Request("/index.html").Body, "LOGIN PAGE");
}

// Every other ".vxcmd" path goes to the command table by its upper-cased
// name (without the leading "/"), logged in or not.
TEST_F(WebFrontTest, OtherCommandsGoToTheCommandTable) {
  // Cuts the error text out of a redirect to the error box. The marker "&error_text=" is 12
  // characters long, hence the offset, and the search for the closing "&" starts one past the
  // marker's own. If the text comes last, the length becomes huge and substr stops at the end of
  // the string.
  auto errorText = [](const Answer& a) {
    const size_t at = a.Location.find("&error_text=");
    return a.Location.rfind("error_box.html?", 0) == 0 && at != std::string::npos
               ? a.Location.substr(at + 12, a.Location.find('&', at + 1) - at - 12)
               : "no error box: " + a.Location;
  };
  // The first request of a browser has no page behind it, so no token.
  EXPECT_EQ(Request("/add_server.vxcmd").Status, 403);
  Login("superadmin", "superpw", "", true);
  EXPECT_EQ(Request("/Select_Server.VXCMD", {{"serverid", std::to_string(serverID)}}).Location, "index.html");
  EXPECT_EQ(session->Get("serverid"), std::to_string(serverID));
  EXPECT_EQ(errorText(Request("/ADD_SERVER.VXCMD", {{"SERVERUDPPORT", "0"}})),
            "the%20udpport%20must%20be%20a%20number%20from%201%20to%2065535");
  // A path in a subdirectory names no command ("SUB/ADD_SERVER.VXCMD"):
  // nothing runs and the answer stays empty.
  const Answer sub = Request("/sub/ADD_SERVER.VXCMD", {{"SERVERUDPPORT", "0"}});
  EXPECT_EQ(sub.Location, "");
  EXPECT_EQ(sub.Body, "");
}

// Which requests count as sent by a page of this site: the origin is the
// scheme, host and port the request was sent to (its Host header), compared
// as browsers compare origins.
TEST_F(WebFrontTest, ACommandRunsOnlyWhenItsHeadersNameThisSite) {
  Login("superadmin", "superpw", "", true);
  const std::string token = web->Sessions().Find(cookie)->CommandToken();
  const struct {
    std::vector<std::pair<std::string, std::string>> Headers;
    bool Runs;
  } cases[] = {
      {{{"Host", "127.0.0.1:14534"}}, true},
      {{{"Host", "127.0.0.1:14534"}, {"Origin", "http://127.0.0.1:14534"}}, true},
      {{{"Host", "Admin.Example:80"}, {"Origin", "http://admin.example"}}, true},
      {{{"Host", "[::1]:14534"}, {"Origin", "http://[::1]:14534"}}, true},
      {{{"Host", "127.0.0.1:14534"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Host", "127.0.0.1:14534"}, {"Sec-Fetch-Site", "none"}}, true},
      {{{"Host", "127.0.0.1:14534"}, {"Origin", "http://127.0.0.1:18080"}}, false},  // another port
      {{{"Host", "127.0.0.1:14534"}, {"Origin", "https://127.0.0.1:14534"}}, false},
      {{{"Host", "127.0.0.1:14534"}, {"Origin", "http://evil.example"}}, false},
      {{{"Host", "127.0.0.1:14534"}, {"Origin", "null"}}, false},
      {{{"Host", "127.0.0.1:14534"}, {"Origin", "http://127.0.0.1:14534.evil.example"}}, false},
      {{{"Origin", "http://127.0.0.1:14534"}}, false},  // nothing to compare it with
      {{{"Host", "127.0.0.1:14534"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Host", "127.0.0.1:14534"}, {"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const auto& c : cases) {
    // Each set of headers is tried with and without the token: right headers do not replace the
    // token, and the token does not make up for wrong headers.
    for (const bool withToken : {true, false}) {
      TWebRequest r;
      r.PeerAddress = peer;
      r.Method = "POST";
      r.Path = "/add_server.vxcmd";
      r.Params.emplace_back("SERVERUDPPORT", "0");
      if (withToken) r.Params.emplace_back("VXTOKEN", token);
      r.Headers = c.Headers;
      // Added to the request's own copy, so c.Headers still holds just the case's headers when the
      // failure text is built from it.
      r.Headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + cookie);
      TWebResponse w;
      web->ServeHttp(r, w);
      const bool runs = c.Runs && withToken;
      const std::string where = (c.Headers.size() > 1 ? c.Headers[1].second : c.Headers[0].second) +
                                (withToken ? " with token" : " without token");
      // A command that ran answers with its own box (no valid port), a
      // refused one with 403.
      EXPECT_EQ(w.Status, runs ? 302 : 403) << where;
      // Compares two truth values, so it fails both when a refused command reaches the error box
      // and when one that should run does not.
      EXPECT_EQ(w.Location.rfind("error_box.html?", 0) == 0, runs) << where;
      if (!runs) {
        EXPECT_TRUE(w.CloseConnection) << where;
      }
    }
  }
  // A token of another session, or one character off, is no token.
  std::string wrong = token;
  // Replaces the last of the 32 characters; the choice between 'a' and 'b' makes sure the result
  // differs from the real token. The list below adds one character too few, one too many and an
  // empty token, so a comparison of only a common prefix would fail.
  wrong[31] = wrong[31] == 'a' ? 'b' : 'a';
  sendToken = false;
  for (const std::string& t : {wrong, token.substr(0, 31), token + "0", std::string()}) {
    EXPECT_EQ(Request("/add_server.vxcmd", {{"vxtoken", t}}, "POST").Status, 403) << t;
  }
  EXPECT_NE(LogText().find("web : command ADD_SERVER.VXCMD refused, not sent from a page of this site (wrong command "
                           "token) [IP: " + peer + "]"),
            std::string::npos);
}

// Several browsers at once, as the HTTP layer's connection threads run
// them: logins and logouts, the session page, cookie-less requests that
// start sessions, and failing logins from many addresses.
TEST_F(WebFrontTest, ConcurrentRequestsKeepEachSessionConsistent) {
  // Each thread has a browser of its own, because the fixture's cookie, peer and session members
  // are unsynchronised and Request writes to them.
  struct Browser {
    std::string peer;
    std::string cookie;
  };
  // Does the work of Request on the given browser, but adds no command token; the login and logout
  // used here answer without one. Requests with parameters go out as POST, the others as GET.
  auto send = [this](Browser& b, const std::string& path, std::vector<std::pair<std::string, std::string>> params) {
    TWebRequest r;
    r.PeerAddress = b.peer;
    r.Method = params.empty() ? "GET" : "POST";
    r.Path = path;
    r.Params = std::move(params);
    if (!b.cookie.empty()) r.Headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + b.cookie);
    TWebResponse w;
    web->ServeHttp(r, w);
    for (const auto& [n, v] : w.Headers)
      if (n == "Set-Cookie") b.cookie = v.substr(std::string(kSessionCookie).size() + 1, 32);
    return w;
  };
  constexpr int kRounds = 25;
  // The threads count wrong answers here and the total is checked once after they have been
  // joined.
  std::atomic<int> wrongPages{0};
  std::vector<std::thread> threads;
  // Both threads use the same account, but have separate addresses and sessions, so a logout in
  // one must not show the other its login page.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      Browser b{"198.51.100." + std::to_string(t), ""};
      for (int i = 0; i < kRounds; ++i) {
        if (send(b, "/LOGIN.VXCMD", {{"username", "admin"}, {"password", "adminpw"}, {"serverport", "8767"}})
                .Location != "index.html")
          ++wrongPages;
        if (send(b, "/index.html", {}).Body != "INDEX PAGE") ++wrongPages;
        send(b, "/sessions", {{"ParamName", "n" + std::to_string(i)}, {"Param", "v"}});
        if (send(b, "/LOGOUT.VXCMD", {}).Location != "login.html") ++wrongPages;
        if (send(b, "/index.html", {}).Body != "LOGIN PAGE") ++wrongPages;
      }
    });
  threads.emplace_back([&] {
    // A new Browser in each round has no cookie, so this thread starts 100 sessions while the
    // others are using theirs.
    for (int i = 0; i < kRounds * 4; ++i) {
      Browser b{"203.0.113.9", ""};
      if (send(b, "/logo.png", {}).Status != 200) ++wrongPages;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // i % 5 spreads the 25 failing logins over five addresses, five each, which gives the counts
      // checked at the end.
      Browser b{"203.0.113." + std::to_string(10 + i % 5), ""};
      send(b, "/LOGIN.VXCMD", {{"username", "superadmin"}, {"password", "wrong"}, {"superadmin", "1"}});
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrongPages.load(), 0);
  // Each address failed five times; the fifth came after the block and was
  // refused before it could count.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(web->LoginFailures().FailureCount("203.0.113." + std::to_string(10 + i)), 4);
    EXPECT_TRUE(web->IsAddressBlocked("203.0.113." + std::to_string(10 + i)));
  }
}

}  // namespace
}  // namespace vx
