// End-to-end tests of the web administration's commands: the real binary
// with the shipped pages, driven over HTTP by our own client (web_client.h)
// the way the pages' forms and links drive it. Each command is checked by
// the redirect it answers (a page or one of the three message boxes, whose
// fields are read back from the address) and by what lands in the database,
// in server.ini, in the log, or reaches a voice client of the running
// server.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>

#include "base/byte_io.h"
#include "server_fixture.h"
#include "vserver/permissions.h"
#include "web_client.h"

using namespace std::chrono_literals;
using vx::GetLE16;
using vx::GetLE32;

namespace vxtest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// ExpectAnswer compares the whole body with this text when a step names no page. A command that
// ends without a redirect and without a page of its own is recognised by it, so the text has to
// match the server's default body byte for byte, tags and capitals included.
const std::string kDefaultBody200 = "<HTML><BODY><B>200 OK</B></BODY></HTML>";

// Undoes the encoding of a redirect's field values: "%41+b" becomes "A b". A percent sign is
// decoded when two more characters follow it, so a "%4" at the very end is copied as it stands. If
// the first of the two is no hex digit, std::stoi throws and the running test fails with that
// exception.
std::string UrlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own increment then steps over the percent sign.
      i += 2;
    } else {
      // A plus sign stands for a space, as in form encoding. A real plus therefore has to arrive
      // as "%2B".
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// A redirect's target: the page and its decoded query fields.
struct Target {
  // Kept as the redirect gives it, without a leading slash being added or removed, so the expected
  // page names in the tests must be spelled the same way.
  std::string page;
  // Holds one value per name. If an address repeats a name, the later value replaces the earlier
  // one.
  std::map<std::string, std::string> fields;
};

// Cuts the address at the first question mark and then at every "&". For
// "ok_box.html?ok_title=a&ok_url=b" it yields the page "ok_box.html" and two fields. Values are
// decoded after the cutting, so an encoded "&" or "=" inside a value survives; names are stored
// undecoded.
Target TargetOf(const std::string& location) {
  Target t;
  const size_t q = location.find('?');
  // Without a question mark q is npos, and substr then returns the whole address as the page.
  t.page = location.substr(0, q);
  if (q == std::string::npos) return t;
  size_t pos = q + 1;
  // The comparison includes the end of the string, so an address that stops right after "?" or "&"
  // still gives one item with an empty name. "index.html?" thus has one field, and ExpectAnswer
  // does not take it for a plain redirect. The loop ends because pos becomes end + 1, which is
  // past the size after the last item.
  while (pos <= location.size()) {
    size_t end = location.find('&', pos);
    if (end == std::string::npos) end = location.size();
    const std::string item = location.substr(pos, end - pos);
    const size_t eq = item.find('=');
    // An item without an equals sign becomes a name with an empty value. The first equals sign
    // divides the item, so a value may contain further ones, such as the link held in
    // choice_url_yes.
    t.fields[item.substr(0, eq)] = eq == std::string::npos ? "" : UrlDecode(item.substr(eq + 1));
    pos = end + 1;
  }
  return t;
}

// The answer a command should give: `page` is "error_box.html",
// "ok_box.html" or "choice_box.html" with its text, another page for a
// plain redirect, "" for the empty answer (status 200, the HTTP layer's
// default body), or "refused" for the 403 of a command that did not come
// from a page of the site.
void ExpectAnswer(const WebAnswer& a, const std::string& page, const std::string& text = "",
                  const std::string& url = "") {
  // The refusal is checked first and returns, because it is a 403 without a redirect and would
  // fail the checks further down. The connection must also be announced as closing. The text and
  // url arguments play no part here.
  if (page == "refused") {  // not sent from a page of the site
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find("This command was not sent from a page of this site."), std::string::npos) << a.body;
    EXPECT_EQ(a.Header("Connection"), "close");
    return;
  }
  // An empty page name is what a Step has when the table leaves its page out, so a step without a
  // page expects the empty answer, not an unchecked one.
  if (page.empty()) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kDefaultBody200);
    return;
  }
  // The fatal assertions in this function leave just this function. They protect the parsing below
  // from a missing Location, while the calling test records the failure and goes on.
  ASSERT_EQ(a.status, 302) << a.body;
  EXPECT_EQ(a.Header("Connection"), "close");
  const Target t = TargetOf(a.Header("Location"));
  ASSERT_EQ(t.page, page) << a.Header("Location");
  // Looks a field up without creating it. A missing field reads as "<absent>", so the failure
  // message tells it apart from a field that was sent empty.
  auto field = [&](const std::string& name) {
    auto it = t.fields.find(name);
    return it == t.fields.end() ? std::string("<absent>") : it->second;
  };
  if (page == "error_box.html") {
    EXPECT_EQ(field("error_title"), "error occured");
    EXPECT_EQ(field("error_text"), text);
    // An error box is always checked for its way back: a step that gives no url expects
    // index.html. The OK box differs, as its url is compared just when the step names one.
    EXPECT_EQ(field("error_url"), url.empty() ? "index.html" : url);
  } else if (page == "ok_box.html") {
    EXPECT_EQ(field("ok_title"), "operation successfully");
    EXPECT_EQ(field("ok_text"), text);
    if (!url.empty()) {
      EXPECT_EQ(field("ok_url"), url);
    }
  } else if (page == "choice_box.html") {
    EXPECT_EQ(field("choice_title"), "please choose");
    EXPECT_EQ(field("choice_text"), text);
    EXPECT_EQ(field("choice_yes"), "yes");
    EXPECT_EQ(field("choice_no"), "no");
    EXPECT_EQ(field("choice_url_no"), "index.html");
    // The "yes" link runs a command: it ends with the session's token.
    const std::string yes = field("choice_url_yes");
    // Searches from the end, because the token has to be the last parameter of the link.
    const size_t token = yes.rfind("vxtoken=");
    ASSERT_NE(token, std::string::npos) << yes;
    // 8 is the length of "vxtoken=" and 32 that of the token. The tail having exactly 40
    // characters proves that nothing follows the token.
    EXPECT_EQ(yes.size() - token, 8u + 32u) << yes;
    if (!url.empty()) {
      // Taking one character less than the token's position also drops the separator before it.
      // "DELETE_SCLIENT.VXCMD?client=root2&vxtoken=..." is compared as
      // "DELETE_SCLIENT.VXCMD?client=root2".
      EXPECT_EQ(yes.substr(0, token - 1), url);
    }
  } else {
    // A plain redirect must carry no query at all, so a message box text that ended up on an
    // ordinary page is noticed. The text and url arguments are not looked at here.
    EXPECT_TRUE(t.fields.empty()) << a.Header("Location");
  }
}

// Gives each test a server process, a web port and a table of remembered ids of its own, since
// gtest builds a new fixture object per test. A test calls StartServer first, because the browsers
// need webPort and the logins need the server's passwords. It then opens browsers with Super,
// Admin or Browser and either calls ExpectAnswer itself or hands a table of steps to Run. Database
// helpers read back what a command stored, and TearDown demands a clean exit.
class WebCommandsE2E : public ::testing::Test {
 protected:
  // A server with the shipped pages and its web administration on a free
  // port; the first start makes server 1 on UDP 8767 with "admin" and
  // "superadmin".
  void StartServer(int clockRate = 1, const std::string& mainConfig = "", const std::string& logConfig = "") {
    // The port is picked before the server exists because it goes into server.ini below, and
    // Browser later connects to the same number.
    webPort = FreeTcpPort();
    ServerConfig c;
    // Both extra texts land in the middle of the file: mainConfig right after the "[Main Config]"
    // header, logConfig after the "sa=1" line of "[log]". Each must end with a line break when it
    // is not empty. Without it, "TCPQueryPort=0" or "[debug]" would be glued to the caller's last
    // line.
    c.iniText = "[Main Config]\n" + mainConfig + "TCPQueryPort=0\nHTTPServer Port=" + std::to_string(webPort) +
                "\n[log]\nsa=1\n" + logConfig + "[debug]\nWebClockRate=" + std::to_string(clockRate) + "\n";
    // Serves the pages from the source tree, so the tests see the forms and texts that are
    // shipped.
    c.extraArgs = {"-httpdocs=" + SourceDir() + "/httpdocs"};
    // The object has to exist before the next step, which asks it for the path of the whitelist,
    // and the whitelist has to be written before the server starts.
    server = std::make_unique<TestServer>(c);
    // The tests try logins that must fail; they never lock themselves out.
    WriteFile(server->Path("whitelist.txt"), "127.0.0.1\n");
    ASSERT_TRUE(server->Start()) << server->LogText();
  }
  // Writes `sql` into the database while the server is stopped, then starts
  // it again.
  void RestartWith(const std::string& sql) {
    // The database is changed between stop and start, so the server reads the new rows as it comes
    // up. The assertions leave just this method, which is why its callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; otherwise a test would run on against a stopped server. Browsers
    // and voice clients are opened after the restart, or opened anew.
    ASSERT_EQ(server->Stop(), 0);
    server->Execute(sql);
    ASSERT_TRUE(server->Start()) << server->LogText();
  }
  void TearDown() override {
    // The server is null when a test ends before StartServer has made one.
    if (server) {
      EXPECT_EQ(server->Stop(), 0);  // a clean end: no sanitizer report either
    }
  }

  // A voice client logged in anonymously as `nick`, with what its login
  // listed (the channels, for their ids).
  std::pair<std::unique_ptr<vx::client::VoiceClient>, vx::client::LoginResult> LogIn(const std::string& nick) {
    // The caller owns the returned client and so decides how long its connection lives. The
    // outcome is handed back unchecked, because the ban test also uses this for logins that must
    // be refused.
    auto client = server->NewClient();
    vx::LoginRequest req;
    req.nickname = nick;
    vx::client::LoginResult login = server->TryLogin(*client, req);
    return {std::move(client), std::move(login)};
  }
  // A new client starts without a cookie, so every call stands for a separate browser with its own
  // session. Two administrators in one test therefore do not share a login, a selected server or a
  // token.
  std::unique_ptr<WebClient> Browser() { return std::make_unique<WebClient>(webPort); }
  // A super administrator working on server 1.
  std::unique_ptr<WebClient> Super(const std::string& name = "superadmin", const std::string& pw = "") {
    // Works in a fixed order. The login needs no token, the page fetched next supplies one, and
    // selecting the server is a command that is refused without it. An empty password argument
    // means the one the server made at its first start.
    auto b = Browser();
    const WebAnswer a = b->Post("/login.vxcmd", {{"username", name},
                                                 {"password", pw.empty() ? server->SuperAdminPassword() : pw},
                                                 {"superadmin", "1"},
                                                 {"serverport", "0"}});
    // EXPECT is used here because gtest's fatal assertions need a function that returns void, and
    // this one returns the browser. A failed login is reported and the browser is still handed
    // back.
    EXPECT_EQ(a.Header("Location"), "index.html") << name;
    EXPECT_TRUE(b->FetchToken()) << name;
    // A super administrator has no server after the login. Until this selection, server-scoped
    // commands answer "your selected server is invalid".
    ExpectAnswer(b->Get("/select_server.vxcmd?serverid=1"), "index.html");
    return b;
  }
  // A server administrator of server 1 (UDP port 8767).
  std::unique_ptr<WebClient> Admin(const std::string& name = "admin", const std::string& pw = "") {
    // Logs in without the superadmin field and names the virtual server by its UDP port, so no
    // selection follows. The rights of the group are read at the login; a test that changes them
    // has to call this again to see the effect.
    auto b = Browser();
    const WebAnswer a = b->Post("/login.vxcmd", {{"username", name},
                                                 {"password", pw.empty() ? server->AdminPassword() : pw},
                                                 {"serverport", "8767"}});
    EXPECT_EQ(a.Header("Location"), "index.html") << name;
    EXPECT_TRUE(b->FetchToken("/accounts.html")) << name;
    return b;
  }
  // Tries the login in a browser of its own, so the sessions a test already holds stay as they
  // are. Success is judged by the redirect to index.html. For a server administrator it also needs
  // the server-admin flag: a right password without the flag still gives false.
  bool CanLogIn(const std::string& name, const std::string& pw, bool super) {
    auto b = Browser();
    const WebAnswer a = b->Post("/login.vxcmd", {{"username", name},
                                                 {"password", pw},
                                                 {"superadmin", super ? "1" : "0"},
                                                 {"serverport", super ? "0" : "8767"}});
    return a.Header("Location") == "index.html";
  }

  std::string One(const std::string& sql) {
    const auto rows = server->Query(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  }
  std::string AccountID(const std::string& name, int serverID) {
    return One("SELECT i_client_id FROM vx2_clients WHERE s_client_name='" + name +
               "' AND i_client_server_id=" + std::to_string(serverID));
  }
  // Builds the column from the right's name and the row key from the group's: Privilege(1, "ugSA",
  // "AdminBanIp") reads b_sp_AdminBanIp of the row "_ugSA" of server 1. A granted right is stored
  // as "-1" and a missing one as "0".
  std::string Privilege(int serverID, const std::string& group, const std::string& name) {
    return One("SELECT b_sp_" + name + " FROM vx2_server_privileges WHERE i_sp_server_id=" +
               std::to_string(serverID) + " AND s_sp_group='_" + group + "'");
  }

  // One step of a table: a request by a browser and the answer it gets,
  // with what must hold afterwards. "{name}" in the target and in field
  // values stands for vars[name] as it is when the step runs, so a step can
  // use an id that an earlier one made.
  struct Step {
    // The tables fill these members by position, so their order is part of every table in the
    // tests. Members left out at the end keep their defaults: GET instead of POST, the empty
    // answer, the box's default link and no further check.
    const char* what;
    // Not owned. The test keeps the browser alive until Run returns.
    WebClient* who;
    std::string target;
    Fields fields = {};  // sent by POST when present, else the target is fetched by GET
    std::string page = {}, text = {}, url = {};
    // Runs after the answer was compared, even if that comparison failed. It may put new ids into
    // vars for the steps that follow.
    std::function<void()> check = nullptr;
  };
  // With vars["id"] set to "5", "serverid={id}" becomes "serverid=5"; the 2 added to the name's
  // length covers the braces. Replacement repeats until the placeholder is gone, so a value must
  // not contain its own placeholder. A name that is not in vars stays in the text as it is.
  std::string Expand(std::string text) {
    for (const auto& [name, value] : vars)
      for (size_t p; (p = text.find("{" + name + "}")) != std::string::npos;)
        text.replace(p, name.size() + 2, value);
    return text;
  }
  // Runs the steps in order, and later ones may depend on what earlier ones changed. Placeholders
  // are resolved here, one step at a time. A plain vars[...] expression in the table would be
  // evaluated while the table is built, before the first step has run; inside a check's lambda it
  // is read in time.
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      // The steps are const, so the values are expanded in a copy. Field names are not expanded.
      Fields fields = s.fields;
      for (auto& [n, v] : fields) v = Expand(v);
      const std::string target = Expand(s.target);
      // The browser adds its command token itself, which is why the tables do not mention one.
      const WebAnswer a = fields.empty() ? s.who->Get(target) : s.who->Post(target, fields);
      ExpectAnswer(a, s.page, Expand(s.text), Expand(s.url));
      if (s.check) s.check();
    }
  }

  // Ids that come into being during a test, put in by checks or by the test itself and read back
  // through Expand.
  std::map<std::string, std::string> vars;
  int webPort = 0;
  std::unique_ptr<TestServer> server;
};

// ---------------------------------------------------------------------------

TEST_F(WebCommandsE2E, SuperAdminAccountsAreAddedEditedAndDeleted) {
  StartServer();
  auto super = Super();
  // The steps hold plain pointers, while the unique_ptr above keeps the browser alive to the end
  // of the test.
  WebClient* s = super.get();
  auto count = [&](const std::string& name) {
    // Counts instead of reading an id, so that an account added twice would show as "2". Server id
    // 0 restricts the count to super administrators.
    return One("SELECT COUNT(*) FROM vx2_clients WHERE i_client_server_id=0 AND s_client_name='" + name + "'");
  };
  Run({
      {"a new super admin", s, "/add_sclient.vxcmd",
       {{"CLIENTLOGINNAME", "root2"}, {"CLIENTPW1", "pw2"}, {"CLIENTPW2", "pw2"}}, "ok_box.html",
       "the user root2 was added to server", "index.html",
       [&] {
         // Remembered for the "{id}" of the edit and delete steps below.
         vars["id"] = AccountID("root2", 0);
         EXPECT_EQ(count("root2"), "1");
         // Stored as a hash, never as typed.
         const std::string stored = One("SELECT s_client_password FROM vx2_clients WHERE i_client_id=" + vars["id"]);
         // rfind with start 0 can match just at the beginning, so this tests for a prefix: the
         // stored text must open with the Argon2id marker.
         EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u);
         EXPECT_TRUE(CanLogIn("root2", "pw2", true));
       }},
      // Every check runs; the last one that fails is shown.
      {"mismatching and empty passwords", s, "/add_sclient.vxcmd",
       {{"CLIENTLOGINNAME", "x1"}, {"CLIENTPW1", ""}, {"CLIENTPW2", "y"}}, "error_box.html", "empty password", "",
       [&] { EXPECT_EQ(count("x1"), "0"); }},
      {"a blank name after a blank password", s, "/add_sclient.vxcmd",
       {{"CLIENTLOGINNAME", "   "}, {"CLIENTPW1", " "}, {"CLIENTPW2", "z"}}, "error_box.html", "empty username"},
      {"a taken name", s, "/add_sclient.vxcmd", {{"CLIENTLOGINNAME", "root2"}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "a"}},
       "error_box.html", "a user with name already exists", "", [&] { EXPECT_EQ(count("root2"), "1"); }},
      {"mismatching new passwords", s, "/edit_sclient.vxcmd",
       {{"CLIENTID", "{id}"}, {"CLIENT", "root2"}, {"CLIENTPW1", "new1"}, {"CLIENTPW2", "new2"}}, "error_box.html",
       "the passwords dont match", "",
       [&] {
         // Both passwords are tried, because the rejected edit must leave the old one working and
         // the new one unknown.
         EXPECT_TRUE(CanLogIn("root2", "pw2", true));
         EXPECT_FALSE(CanLogIn("root2", "new1", true));
       }},
      {"a blank new password", s, "/edit_sclient.vxcmd",
       {{"CLIENTID", "{id}"}, {"CLIENT", "root2"}, {"CLIENTPW1", " "}, {"CLIENTPW2", " "}}, "error_box.html",
       "empty password"},
      {"a new password", s, "/edit_sclient.vxcmd",
       {{"CLIENTID", "{id}"}, {"CLIENT", "root2"}, {"CLIENTPW1", "new1"}, {"CLIENTPW2", "new1"}}, "ok_box.html",
       "the user root2 was edited", "index.html",
       [&] {
         EXPECT_TRUE(CanLogIn("root2", "new1", true));
         EXPECT_FALSE(CanLogIn("root2", "pw2", true));
         // The edit form sends no administrator flag. A super administrator still has to carry it
         // after a password change, or the edit would have taken the account's rank away.
         EXPECT_EQ(One("SELECT b_client_privilege_serveradmin FROM vx2_clients WHERE i_client_id=" + vars["id"]), "-1");
       }},
      {"an account that does not exist", s, "/edit_sclient.vxcmd",
       {{"CLIENTID", "99999"}, {"CLIENT", "ghost"}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "a"}}, "ok_box.html",
       "the user ghost was edited", "", [&] { EXPECT_EQ(count("ghost"), "0"); }},
      {"the question", s, "/ask_delete_sclient.vxcmd?clientid={id}&client=root2", {}, "choice_box.html",
       "you really want do delete root2", "DELETE_SCLIENT.VXCMD?client=root2"},
      {"the deletion", s, "/DELETE_SCLIENT.VXCMD?client=root2", {}, "ok_box.html", "user deleted", "index.html",
       [&] { EXPECT_EQ(count("root2"), "0"); }},
      // Without its question a deletion has no account to delete.
      {"a deletion without its question", s, "/delete_sclient.vxcmd?clientid=1", {}, "", "", "",
       [&] {
         // The clientid in the address has no effect: the account to delete comes from the
         // question asked before, and the previous step has used that up. The command ends in one
         // logged conversion error and the empty answer, and the account superadmin is still
         // there.
         EXPECT_EQ(count("superadmin"), "1");
         EXPECT_EQ(server->CountLog("Progress_COMMAND Exception: EConvertError."), 1u);
       }},
  });
  // Exactly one line, although a second creation of the same name was tried: the rejected attempt
  // must not be logged as a creation.
  EXPECT_EQ(server->CountLog("web : superserveradmin created by [LoginName: superadmin] for [LoginName: root2]"), 1u);
  for (const char* secret : {"pw2", "new1", "new2"}) EXPECT_EQ(server->LogText().find(secret), std::string::npos);
}

TEST_F(WebCommandsE2E, ASuperAdminChangesItsOwnPasswordAndStaysLoggedIn) {
  StartServer(10);  // the re-validation after ten seconds comes after one
  auto super = Super();
  // Read from the database, as the form has to send the account's id along with its name.
  const std::string id = AccountID("superadmin", 0);
  const Fields form = {{"CLIENTID", id}, {"CLIENT", "superadmin"}, {"CLIENTPW1", "mine2"}, {"CLIENTPW2", "mine2"}};
  ExpectAnswer(super->Post("/edit_sclient.vxcmd", form),
               "ok_box.html", "the user superadmin was edited");
  // Each successful check of the login writes its line; the session's
  // next re-validation (ten seconds of the web front's clock) finds the new
  // password valid, and every page comes as before.
  const std::string connected = "web : superserveradmin connected [IP: 127.0.0.1, LoginName: superadmin]";
  // Counted after the password change, so a higher number can come just from a check made with the
  // new password in place.
  const size_t checks = server->CountLog(connected);
  bool pagesServed = true;
  // Keeps fetching pages until the next check of the login appears in the log. The flag is
  // combined with its earlier value, so a single page that failed on the way is remembered even if
  // later ones succeed.
  EXPECT_TRUE(WaitUntil(
      [&] {
        pagesServed = pagesServed && super->Get("/index.html").status == 200;
        return server->CountLog(connected) > checks;
      },
      20s));
  EXPECT_TRUE(pagesServed);
  const WebAnswer page = super->Get("/index.html");
  EXPECT_EQ(page.status, 200);
  // The status alone would not do, since the login page is answered with 200 as well. The
  // overview's heading proves that the session is still logged in.
  EXPECT_NE(page.body.find("<h1>Overview</h1>"), std::string::npos);
  EXPECT_TRUE(CanLogIn("superadmin", "mine2", true));
  EXPECT_EQ(server->LogText().find("mine2"), std::string::npos);
}

TEST_F(WebCommandsE2E, SuperAdminServerCommandsAddStartStopAndDeleteServers) {
  StartServer();
  auto super = Super();
  WebClient* s = super.get();
  // The OK box leads back to the page the form came from, as a path of
  // this site.
  const std::string back = "/server_add.html";
  // The full address is sent, as a browser does, but the expected way back is just its path,
  // "/server_add.html".
  super->headers = {{"Referer", "http://127.0.0.1:" + std::to_string(webPort) + back}};
  // The blanks around the password and the link are there on purpose: the row check below expects
  // "pass" and the link without them. Two codecs are ticked and the others left out, which must
  // store them as off.
  const Fields added = {{"SERVERUDPPORT", "9100"},
                        {"SERVERNAME", "Second"},
                        {"SERVERWELCOMEMESSAGE", "Hello there"},
                        {"SERVERPASSWORD", "  pass  "},
                        {"SERVERMAXUSERS", "20"},
                        {"SERVERTYPE", "2"},
                        {"CODECSPEEX8000", "1"},
                        {"CODECGSM148", "1"},
                        {"SERVERWEBPOSTLINKURL", " http://link "},
                        {"SERVERWEBPOSTPOSTURL", ""}};
  // Returns a copy of the form with one value replaced. The name has to be one the form already
  // has; with an unknown name the form comes back unchanged. For a second change the test edits
  // the copy itself, as tooMany does below.
  auto with = [&](const std::string& name, const std::string& value) {
    Fields f = added;
    for (auto& [n, v] : f)
      if (n == name) v = value;
    return f;
  };
  // Server 1 exists from the first start, so the count is 2 after the first addition and 3 after
  // the second. The steps that must fail compare with these numbers.
  auto servers = [&] { return One("SELECT COUNT(*) FROM vx2_servers"); };
  // Declared outside the table because the start step logs this player in and the stop step waits
  // for what reaches it. In between it stays connected.
  std::unique_ptr<vx::client::VoiceClient> nina;
  Run({
      {"a new server", s, "/add_server.vxcmd", added, "ok_box.html", "server config has been changed", back,
       [&] {
         // Remembered for the start, stop and delete steps in the tables below.
         vars["id"] = One("SELECT i_server_id FROM vx2_servers WHERE i_server_udpport=9100");
         const auto row = server->Query(
             "SELECT s_server_name, s_server_welcomemessage, s_server_password, i_server_maxusers,"
             " b_server_clan_server, b_server_allow_codec_speex8000, b_server_allow_codec_gsm148,"
             " b_server_allow_codec_celp51, s_server_weblinkurl FROM vx2_servers WHERE i_server_udpport=9100");
         ASSERT_EQ(row.size(), 1u);
         // In the order of the columns selected above. The "0" after the player maximum is the
         // clan column for server type 2, then come the two ticked codecs as "-1" and the one left
         // out of the form as "0".
         EXPECT_EQ(row[0], (std::vector<std::string>{"Second", "Hello there", "pass", "20", "0", "-1", "-1", "0",
                                                     "http://link"}));
         // A new server gets six rows of group rights along with its own row. The deletion test
         // further down expects them to go with it.
         EXPECT_EQ(One("SELECT COUNT(*) FROM vx2_server_privileges WHERE i_sp_server_id=" + vars["id"]), "6");
         EXPECT_EQ(Privilege(std::stoi(vars["id"]), "ugSA", "AdminEditServerName"), "-1");
         // Stored, not started.
         EXPECT_EQ(server->CountLog("Starting VirtualServer id:" + vars["id"]), 0u);
       }},
      {"a port in use", s, "/add_server.vxcmd", added, "error_box.html",
       "there is already an server with the same udpport", "", [&] { EXPECT_EQ(servers(), "2"); }},
      {"a port above 65535", s, "/add_server.vxcmd", with("SERVERUDPPORT", "70000"), "error_box.html",
       "the udpport must be a number from 1 to 65535"},
      {"port 0", s, "/add_server.vxcmd", with("SERVERUDPPORT", "0"), "error_box.html",
       "the udpport must be a number from 1 to 65535"},
      {"another server", s, "/add_server.vxcmd", with("SERVERUDPPORT", "9101"), "ok_box.html",
       "server config has been changed", "",
       [&] {
         EXPECT_EQ(servers(), "3");
         // This server stays stopped and is kept for the selection at the very end, after the
         // other new one has been deleted.
         vars["third"] = One("SELECT i_server_id FROM vx2_servers WHERE i_server_udpport=9101");
       }},
      {"a port that is not a number", s, "/add_server.vxcmd", with("SERVERUDPPORT", "91x"), "", "", "",
       [&] { EXPECT_EQ(servers(), "3"); }},
  });
  Fields tooMany = with("SERVERUDPPORT", "9102");
  for (auto& [n, v] : tooMany)
    if (n == "SERVERMAXUSERS") v = "70000";
  Run({
      {"too many players", s, "/add_server.vxcmd", tooMany, "error_box.html",
       "the maximum of users must be a number from 0 to 65535", "", [&] { EXPECT_EQ(servers(), "3"); }},
      {"start",
       s,
       "/start_server.vxcmd?serverid={id}",
       {},
       "ok_box.html",
       "server has been started",
       back,
       [&] {
         // The port tells the client which virtual server to join. Its answer proves that the
         // start reached the running process and not just the database.
         nina = server->NewClient(9100);
         vx::LoginRequest req;
         req.nickname = "Nina";
         req.password = "pass";  // the server password, trimmed when stored
         const auto r = server->TryLogin(*nina, req);
         ASSERT_TRUE(r.Accepted() && r.complete) << r.reply.result;
         EXPECT_EQ(r.reply.serverName, "Second");
         // One bit per allowed codec: 4 + 256 = 260. Bit 8 is Speex 8000, which the settings test
         // below also finds there, so bit 2 belongs to GSM 148, the other codec ticked in the
         // form.
         EXPECT_EQ(r.reply.codecMask, (1u << 2) | (1u << 8));
         EXPECT_EQ(r.reply.maxUsers, 20u);
         EXPECT_EQ(r.reply.text, "Hello there");
       }},
      {"start a running server",
       s,
       "/start_server.vxcmd?serverid={id}",
       {},
       "error_box.html",
       "server has been NOT started"},
      {"start id 0",
       s,
       "/start_server.vxcmd?serverid=0",
       {},
       "error_box.html",
       "server has been NOT started",
       "",
       [&] { EXPECT_EQ(servers(), "3"); }},
      {"start a server that does not exist",
       s,
       "/start_server.vxcmd?serverid=4242",
       {},
       "error_box.html",
       "server has been NOT started"},
      {"delete a running server",
       s,
       "/ask_delete_server.vxcmd?serverid={id}",
       {},
       "error_box.html",
       "server is running, cant delete it"},
      {"stop",
       s,
       "/stop_server.vxcmd?serverid={id}",
       {},
       "ok_box.html",
       "server has been stopped",
       back,
       [&] {
         EXPECT_TRUE(nina->WaitCommand(vx::kCmdPlayerLeftScope, 10s));  // sent away
         // A stopped server does not answer on its port, so the login can end just by running out
         // of time. The limit is set to 1.5 seconds to keep this wait short.
         auto late = server->NewClient(9100);
         vx::client::LoginOptions o;
         o.request.nickname = "Late";
         o.request.password = "pass";
         o.timeout = 1500ms;
         EXPECT_FALSE(late->Login(o).replied);
       }},
      {"stop a stopped server",
       s,
       "/stop_server.vxcmd?serverid={id}",
       {},
       "error_box.html",
       "server has been NOT stopped"},
      {"the question",
       s,
       "/ask_delete_server.vxcmd?serverid={id}",
       {},
       "choice_box.html",
       "you really want do delete server {id}",
       "DELETE_SERVER.VXCMD?serverid={id}"},
  });
  // The deletion comes from the question's box, which is no page to go back to.
  super->headers = {{"Referer", "http://127.0.0.1:" + std::to_string(webPort) + "/choice_box.html?choice_title=x"}};
  // The address of the deletion names server 1, yet the server that goes is the one the question
  // was asked about, as the checks on both ids show. The link's parameter does not choose the
  // server.
  Run({
      {"the deletion", s, "/DELETE_SERVER.VXCMD?serverid=1", {}, "ok_box.html", "server was deleted", "index.html",
       [&] {
         EXPECT_EQ(One("SELECT COUNT(*) FROM vx2_servers WHERE i_server_id=" + vars["id"]), "0");
         EXPECT_EQ(One("SELECT COUNT(*) FROM vx2_server_privileges WHERE i_sp_server_id=" + vars["id"]), "0");
         EXPECT_EQ(One("SELECT COUNT(*) FROM vx2_servers WHERE i_server_id=1"), "1");
       }},
      {"select", s, "/select_server.vxcmd?serverid={third}", {}, "index.html", "", "",
       [&] {
         // The redirect of the selection looks the same for a server that does not exist, so the
         // page itself is read for the id and port of the selected server.
         const WebAnswer page = super->Get("/index.html");
         EXPECT_NE(page.body.find("(id " + vars["third"] + ", UDP port 9101)"), std::string::npos);
       }},
  });
}

TEST_F(WebCommandsE2E, BasicSettingsAreSavedOrLeftWholeWhenTheCountryIsNoNumber) {
  StartServer();
  auto super = Super();
  // The seconds of the spam limit are sent as "x" on purpose. This field falls back to 2, which
  // the list of expected lines contains, whereas a country that is no number stops the whole
  // command further down. The order of the entries matters, because two are changed by index
  // below.
  const Fields form = {{"BASIC_ADMINEMAIL", "ops@example.org"}, {"BASIC_ISPLINKURL", "http://isp.example.org"},
                       {"BASIC_ISPNAME", "Example ISP"},       {"basic_country", "276"},
                       {"WEBPOST_POSTURL", ""},                {"WEBPOST_ENABLED", "1"},
                       {"SPAM_MAXCOMMANDS", "7"},              {"SPAM_INSECONDS", "x"}};
  ExpectAnswer(super->Post("/settings_basic.vxcmd", form), "index.html");
  const std::string ini = ReadFile(server->Path("server.ini"));
  for (const char* line : {"ISPName=Example ISP", "AdminEmail=ops@example.org", "ISPCountryNumber=276",
                           "ListPublic=0", "max_commands=7", "in_seconds=2"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;
  // The page is asked as well as the file, to show that the running server works with the new
  // value too.
  EXPECT_NE(super->Get("/basic_settings.html").body.find("value=\"Example ISP\""), std::string::npos);

  Fields bad = form;
  // Index 2 is the provider's name and index 3 the country. The name is valid and comes before the
  // bad value, so a command that saved field by field would have stored it.
  bad[2].second = "Other ISP";
  bad[3].second = "germany";
  ExpectAnswer(super->Post("/settings_basic.vxcmd", bad), "");
  // The whole file is compared with its earlier text: one bad field must leave every setting
  // untouched, the valid new name among them.
  EXPECT_EQ(ReadFile(server->Path("server.ini")), ini);
  EXPECT_NE(super->Get("/basic_settings.html").body.find("value=\"Example ISP\""), std::string::npos);
}

TEST_F(WebCommandsE2E, AccountsOfTheSelectedServer) {
  StartServer();
  auto super = Super();
  WebClient* s = super.get();
  auto flag = [&] {
    // Reads vars when it is called, not when it is defined, so it works in checks that run after
    // the first step has stored the id.
    return One("SELECT b_client_privilege_serveradmin FROM vx2_clients WHERE i_client_id=" + vars["carl"]);
  };
  Run({
      {"a server admin account", s, "/add_client.vxcmd",
       {{"CLIENTLOGINNAME", "carl"}, {"CLIENTPW1", "c1"}, {"CLIENTPW2", "c1"}, {"CLIENTSERVERADMIN", "1"}},
       "ok_box.html", "the user carl was added to server", "index.html",
       [&] {
         // Accounts of a server are stored under that server's id, here 1, because Super has
         // selected it.
         vars["carl"] = AccountID("carl", 1);
         EXPECT_EQ(flag(), "-1");
         EXPECT_TRUE(CanLogIn("carl", "c1", false));
       }},
      // The checks stop at the first failure.
      {"empty password first", s, "/add_client.vxcmd", {{"CLIENTLOGINNAME", ""}, {"CLIENTPW1", ""}, {"CLIENTPW2", "x"}},
       "error_box.html", "empty password"},
      {"then the name", s, "/add_client.vxcmd", {{"CLIENTLOGINNAME", " "}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "b"}},
       "error_box.html", "empty username"},
      {"then the passwords", s, "/add_client.vxcmd",
       {{"CLIENTLOGINNAME", "dora"}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "b"}}, "error_box.html",
       "the passwords dont match", "", [&] { EXPECT_EQ(AccountID("dora", 1), "<none>"); }},
      {"then the name's owner", s, "/add_client.vxcmd",
       {{"CLIENTLOGINNAME", "carl"}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "a"}}, "error_box.html",
       "a user with name already exists"},
      {"a blank new password", s, "/edit_client.vxcmd",
       {{"CLIENTID", "{carl}"}, {"CLIENT", "carl"}, {"CLIENTPW1", ""}, {"CLIENTPW2", ""}, {"CLIENTSERVERADMIN", "1"}},
       "error_box.html", "empty password"},
      {"mismatching new passwords", s, "/edit_client.vxcmd",
       {{"CLIENTID", "{carl}"}, {"CLIENT", "carl"}, {"CLIENTPW1", "c2"}, {"CLIENTPW2", "c3"}}, "error_box.html",
       "the passwords dont match", "", [&] { EXPECT_EQ(flag(), "-1"); }},
      {"a new password and the flag taken away", s, "/edit_client.vxcmd",
       {{"CLIENTID", "{carl}"}, {"CLIENT", "carl"}, {"CLIENTPW1", "c2"}, {"CLIENTPW2", "c2"}}, "ok_box.html",
       "the user carl was edited", "index.html",
       [&] {
         // The edit left CLIENTSERVERADMIN out, as a form does with a box that is not ticked. The
         // missing field means "take the flag away", not "leave it as it is".
         EXPECT_EQ(flag(), "0");
         // The voice login takes the new password; the web refuses a
         // player without the server-admin flag.
         auto carl = server->Account("Carl", "carl", "c2");
         EXPECT_FALSE(CanLogIn("carl", "c2", false));
       }},
      {"the flag given back", s, "/edit_client.vxcmd",
       {{"CLIENTID", "{carl}"}, {"CLIENT", "carl"}, {"CLIENTPW1", "c2"}, {"CLIENTPW2", "c2"},
        {"CLIENTSERVERADMIN", "1"}},
       "ok_box.html", "the user carl was edited", "", [&] { EXPECT_TRUE(CanLogIn("carl", "c2", false)); }},
      {"the question", s, "/ask_delete_client.vxcmd?clientid={carl}&client=carl", {}, "choice_box.html",
       "you really want do delete carl", "DELETE_CLIENT.VXCMD?client=carl"},
      {"the deletion", s, "/delete_client.vxcmd?client=carl", {}, "ok_box.html", "user deleted", "index.html",
       [&] { EXPECT_EQ(AccountID("carl", 1), "<none>"); }},
  });
  // One line per change that really happened: the creation with the flag, its removal and its
  // return. The rejected edits and the second attempt to create the name must not add to these
  // counts.
  EXPECT_EQ(server->CountLog("web : serveradmin created by [LoginName: superadmin] for [LoginName: carl]"), 1u);
  EXPECT_EQ(server->CountLog("web : serveradmin revoked by [LoginName: superadmin] for [LoginName: carl]"), 1u);
  EXPECT_EQ(server->CountLog("web : serveradmin granted by [LoginName: superadmin] for [LoginName: carl]"), 1u);
}

TEST_F(WebCommandsE2E, AServerAdminIsHeldToTheRightsOfItsGroups) {
  StartServer();
  auto super = Super();
  ExpectAnswer(super->Post("/add_client.vxcmd", {{"CLIENTLOGINNAME", "carl"},
                                                 {"CLIENTPW1", "c1"},
                                                 {"CLIENTPW2", "c1"},
                                                 {"CLIENTSERVERADMIN", "1"}}),
               "ok_box.html", "the user carl was added to server");
  // Needed as ids by the edit and delete steps, which name accounts as "{carl}" and "{admin}".
  vars["carl"] = AccountID("carl", 1);
  vars["admin"] = AccountID("admin", 1);

  // Super-admin commands are no commands for a server admin.
  {
    // This browser lives in a block of its own. Its login has read the rights as they are before
    // the change below, so it is not used again afterwards.
    auto admin = Admin();
    WebClient* a = admin.get();
    // A command that the session's rank does not know gives the empty answer, not the "invalid
    // permissions" box. That box comes further down for commands a server admin has but whose
    // right is missing.
    Run({
        {"select", a, "/select_server.vxcmd?serverid=2", {}, ""},
        {"a super admin account", a, "/add_sclient.vxcmd",
         {{"CLIENTLOGINNAME", "sneak"}, {"CLIENTPW1", "x"}, {"CLIENTPW2", "x"}}, "", "", "",
         [&] { EXPECT_EQ(AccountID("sneak", 0), "<none>"); }},
        {"stop", a, "/stop_server.vxcmd?serverid=1", {}, "", "", "",
         [&] { EXPECT_EQ(server->CountLog("Stopping VirtualServer"), 0u); }},
    });
  }

  // The server admins' group keeps the web administration and nothing else.
  ASSERT_EQ(Privilege(1, "ugSA", "AdminAddServer"), "-1");  // a new server's default
  // The form below is accepted just for the group whose page was opened last, so the page has to
  // be fetched first even though its content is not used.
  ASSERT_EQ(super->Get("/permissions_sa.html").status, 200);
  ExpectAnswer(super->Post("/permissions_server.vxcmd",
                           {{"permissiongroup", "ugSA"}, {"ugSA_upAccessWebAdminServer", "1"}}),
               "ok_box.html", "server config has been changed");
  EXPECT_EQ(Privilege(1, "ugSA", "AccessWebAdminServer"), "-1");
  // Not offered on the page, so the page's form takes it away.
  EXPECT_EQ(Privilege(1, "ugSA", "AdminAddServer"), "0");
  // The form names one right, and this one was not sent. Rights missing from the form are stored
  // as "0", so saving replaces the whole set of the group.
  EXPECT_EQ(Privilege(1, "ugSA", "AdminEditServerName"), "0");
  EXPECT_EQ(Privilege(1, "ugRegisterred", "AccessVoice"), "-1");  // other groups untouched

  // The values are taken from the database, because a form that repeats them exactly changes
  // nothing and must pass without any editing right.
  const auto row = server->Query(
      "SELECT s_server_name, s_server_welcomemessage, s_server_password, i_server_maxusers, i_server_udpport "
      "FROM vx2_servers WHERE i_server_id=1")[0];
  Fields unchanged = {{"SERVERNAME", row[0]},          {"SERVERWELCOMEMESSAGE", row[1]},
                      {"SERVERPASSWORD", row[2]},      {"SERVERMAXUSERS", row[3]},
                      {"SERVERUDPPORT", row[4]},       {"SERVERTYPE", "1"},
                      {"SERVERWEBPOSTLINKURL", ""},    {"SERVERWEBPOSTPOSTURL", ""}};
  // Unlike the helper of the server test, this one takes several changes and appends a field the
  // form does not have yet. The codec field in the table below gets into the form that way.
  auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    Fields f = unchanged;
    for (const auto& [name, value] : changes) {
      bool found = false;
      for (auto& [n, v] : f)
        if (n == name) v = value, found = true;
      if (!found) f.emplace_back(name, value);
    }
    return f;
  };
  auto admin = Admin();  // logs in after the change, so its rights are read afresh
  WebClient* a = admin.get();
  auto name = [&] { return One("SELECT s_server_name FROM vx2_servers WHERE i_server_id=1"); };
  Run({
      {"the form as shown", a, "/settings_server.vxcmd", unchanged, "ok_box.html", "server config has been changed"},
      {"a new name", a, "/settings_server.vxcmd", with({{"SERVERNAME", "Hacked"}}), "error_box.html",
       "invalid permissions", "", [&] { EXPECT_EQ(name(), row[0]); }},
      {"a new web link", a, "/settings_server.vxcmd", with({{"SERVERWEBPOSTLINKURL", "http://x"}}), "error_box.html",
       "invalid permissions"},
      {"another type", a, "/settings_server.vxcmd", with({{"SERVERTYPE", "2"}}), "error_box.html",
       "invalid permissions"},
      // Port, player maximum and codecs are a super admin's, whatever the form says.
      {"port, maximum and codecs", a, "/settings_server.vxcmd",
       with({{"SERVERUDPPORT", "9999"}, {"SERVERMAXUSERS", "99"}, {"CODECSPEEX8000", "1"}}), "ok_box.html",
       "server config has been changed", "",
       [&] {
         // The form tried to change the port and the maximum and ticked a single codec. Both
         // codecs read here stay on: had the codec fields counted, CELP 5.1, which was not ticked,
         // would have become "0".
         const auto now = server->Query(
             "SELECT i_server_udpport, i_server_maxusers, b_server_allow_codec_celp51, b_server_allow_codec_speex8000 "
             "FROM vx2_servers WHERE i_server_id=1")[0];
         EXPECT_EQ(now, (std::vector<std::string>{row[4], row[3], "-1", "-1"}));
       }},
      {"an account", a, "/add_client.vxcmd", {{"CLIENTLOGINNAME", "eve"}, {"CLIENTPW1", "e"}, {"CLIENTPW2", "e"}},
       "error_box.html", "invalid permissions", "", [&] { EXPECT_EQ(AccountID("eve", 1), "<none>"); }},
      {"permissions", a, "/permissions_server.vxcmd", {{"permissiongroup", "ugSA"}, {"ugSA_upAdminAddServer", "1"}},
       "error_box.html", "invalid permissions"},
      {"its own password", a, "/edit_client.vxcmd",
       {{"CLIENTID", "{admin}"}, {"CLIENT", "admin"}, {"CLIENTPW1", "n"}, {"CLIENTPW2", "n"},
        {"CLIENTSERVERADMIN", "1"}},
       "error_box.html", "invalid permissions"},
      {"another's deletion", a, "/ask_delete_client.vxcmd?clientid={carl}&client=carl", {}, "error_box.html",
       "invalid permissions"},
      {"a deletion without a question, whatever it names", a, "/delete_client.vxcmd?client=carl", {}, "", "", "",
       [&] { EXPECT_EQ(AccountID("carl", 1), vars["carl"]); }},
      // Its own account is always its own to delete.
      {"its own deletion asked", a, "/ask_delete_client.vxcmd?clientid={admin}&client=admin", {}, "choice_box.html",
       "you really want do delete admin"},
  });

  // With the right to change passwords but not the server-admin flag.
  ASSERT_EQ(super->Get("/permissions_sa.html").status, 200);
  // The rights page was opened again before this, since a saved form closes its group. The access
  // right has to be repeated, as anything the form leaves out is taken away, and without it the
  // login below would fail.
  ExpectAnswer(super->Post("/permissions_server.vxcmd", {{"permissiongroup", "ugSA"},
                                                         {"ugSA_upAccessWebAdminServer", "1"},
                                                         {"ugSA_upAdminChangeUserPassword", "1"}}),
               "ok_box.html", "server config has been changed");
  // A new login, because the earlier session still works with the rights it read before this
  // change.
  auto admin2 = Admin();
  WebClient* a2 = admin2.get();
  // Three versions of the same edit. Without the flag's field, or with "0", the edit would revoke
  // carl's flag, a right this admin lacks. With "1" the flag stays as it is, and just the password
  // right is needed.
  const Fields carl = {{"CLIENTID", "{carl}"}, {"CLIENT", "carl"}, {"CLIENTPW1", "c2"}, {"CLIENTPW2", "c2"}};
  Fields carlAsAdmin = carl;
  carlAsAdmin.emplace_back("CLIENTSERVERADMIN", "1");
  Fields carlRevoked = carl;
  carlRevoked.emplace_back("CLIENTSERVERADMIN", "0");
  Run({
      {"revoking by leaving the field out", a2, "/edit_client.vxcmd", carl, "error_box.html", "invalid permissions"},
      {"revoking by \"0\"", a2, "/edit_client.vxcmd", carlRevoked, "error_box.html", "invalid permissions", "",
       [&] { EXPECT_TRUE(CanLogIn("carl", "c1", false)); }},
      {"only the password", a2, "/edit_client.vxcmd", carlAsAdmin, "ok_box.html", "the user carl was edited", "",
       [&] { EXPECT_TRUE(CanLogIn("carl", "c2", false)); }},
  });
}

TEST_F(WebCommandsE2E, ChangesReachThePlayersOfTheRunningServer) {
  StartServer();
  auto super = Super();
  auto anna = server->Anonymous("Anna");
  // Discards what the login brought, so the wait below is answered by the notice of the change.
  anna->TakeCommands();
  const Fields settings = {{"SERVERNAME", "Renamed"},       {"SERVERWELCOMEMESSAGE", "Hi all"},
                           {"SERVERPASSWORD", ""},          {"SERVERMAXUSERS", "30"},
                           {"SERVERUDPPORT", "8767"},       {"SERVERTYPE", "2"},
                           {"CODECSPEEX8000", "1"},         {"CODECSPEEX24600", "1"},
                           {"SERVERWEBPOSTLINKURL", ""},    {"SERVERWEBPOSTPOSTURL", ""}};
  ExpectAnswer(super->Post("/settings_server.vxcmd", settings), "ok_box.html", "server config has been changed");
  {
    const auto p = anna->WaitCommand(vx::kCmdServerPropertiesChanged, 10s);
    ASSERT_TRUE(p);
    // The fields are read at fixed byte positions of the notice, starting at 24. This checks what
    // a voice client gets on the wire, independent of the server's own structures.
    const uint8_t* d = p->data.data();
    // Bits 8 and 12, that is 256 + 4096 = 4352, for the two Speex codecs ticked in the form.
    EXPECT_EQ(GetLE32(d + 24), (1u << 8) | (1u << 12));
    EXPECT_EQ(GetLE16(d + 32), 6);  // public, started
    EXPECT_EQ(GetLE32(d + 100), 30u);
    EXPECT_EQ(vx::GetShortString(d + 104, 255), "Hi all");
    // The welcome text starts at byte 104 and takes up 256 bytes, one more than its 255
    // characters, so the name follows at 360.
    EXPECT_EQ(vx::GetShortString(d + 360, 29), "Renamed");
  }
  Fields moved = settings;
  // Index 4 is the UDP port. The other values repeat the form just saved, so the port is the
  // single reason for the error.
  moved[4].second = "9999";
  ExpectAnswer(super->Post("/settings_server.vxcmd", moved), "error_box.html",
               "if you want to edit udpport, please stop first the server");
  EXPECT_EQ(One("SELECT i_server_udpport FROM vx2_servers WHERE i_server_id=1"), "8767");

  // A group's rights: the anonymous players may speak and write to a player.
  ASSERT_EQ(super->Get("/permissions_u.html").status, 200);
  anna->TakeCommands();
  ExpectAnswer(super->Post("/permissions_server.vxcmd", {{"permissiongroup", "ugAnonymous"},
                                                         {"ugAnonymous_upAccessVoice", "1"},
                                                         {"ugAnonymous_upSendTextToPlayer", "1"}}),
               "ok_box.html", "server config has been changed");
  {
    const auto p = anna->WaitCommand(vx::kCmdServerPropertiesChanged, 10s);
    ASSERT_TRUE(p);
    // The set of one group is a bit field of 11 bytes, room for 88 rights. Right number n is bit n
    // % 8 of byte n / 8; number 10 would be bit 2 of byte 1.
    std::array<uint8_t, 11> expected{};
    expected[vx::upAccessVoice / 8] |= static_cast<uint8_t>(1u << (vx::upAccessVoice % 8));
    expected[vx::upSendTextToPlayer / 8] |= static_cast<uint8_t>(1u << (vx::upSendTextToPlayer % 8));
    // The sets lie one behind the other from byte 34. Six groups of 11 bytes end at byte 100,
    // which is where the player maximum was read above.
    const uint8_t* set = p->data.data() + 34 + 11 * vx::ugAnonymous;
    // All 11 bytes are compared, so a right that was not ticked but is still set would fail as
    // well.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), set));
  }
  EXPECT_EQ(Privilege(1, "ugAnonymous", "ChannelJoinRegisterred"), "0");
}

TEST_F(WebCommandsE2E, APermissionFormSavesOnlyTheGroupItWasShownFor) {
  StartServer();
  auto super = Super();
  // Checked beforehand, because the older tab's form does not contain this right. If that form
  // were saved it would turn to "0", which is what the first step looks for.
  const std::string before = Privilege(1, "ugSA", "AdminBanIp");
  ASSERT_EQ(before, "-1");
  // Two tabs: the server admins' page, then the anonymous players' page.
  ASSERT_EQ(super->Get("/permissions_sa.html").status, 200);
  ASSERT_EQ(super->Get("/permissions_u.html").status, 200);
  // The session remembers one open group, the one of the page fetched last. A form for another
  // group is turned away, and a successful save closes the group. The third step sends no rights
  // at all: had it been saved, AccessVoice would be "0", so the "-1" proves that it was not.
  Run({
      {"the older tab's form", super.get(), "/permissions_server.vxcmd",
       {{"permissiongroup", "ugSA"}, {"ugSA_upAccessWebAdminServer", "1"}}, "error_box.html",
       "this permission page is out of date (another group's page was opened since), please open it again", "",
       [&] {
         EXPECT_EQ(Privilege(1, "ugSA", "AdminBanIp"), "-1");
         EXPECT_EQ(Privilege(1, "ugAnonymous", "AccessVoice"), "-1");
       }},
      {"the newer tab's form", super.get(), "/permissions_server.vxcmd",
       {{"permissiongroup", "ugAnonymous"}, {"ugAnonymous_upAccessVoice", "1"}}, "ok_box.html",
       "server config has been changed", "",
       [&] { EXPECT_EQ(Privilege(1, "ugAnonymous", "ChannelJoinRegisterred"), "0"); }},
      {"the same form once more", super.get(), "/permissions_server.vxcmd",
       {{"permissiongroup", "ugAnonymous"}}, "error_box.html",
       "no permission group is open, please open the group's page again", "",
       [&] { EXPECT_EQ(Privilege(1, "ugAnonymous", "AccessVoice"), "-1"); }},
  });
}

TEST_F(WebCommandsE2E, ServerScopedCommandsNeedAValidSelectedServer) {
  StartServer();
  // Logs in by hand instead of through Super, which would also select server 1 and leave nothing
  // to test here.
  auto super = Browser();
  ASSERT_EQ(super->Post("/login.vxcmd", {{"username", "superadmin"},
                                         {"password", server->SuperAdminPassword()},
                                         {"superadmin", "1"}})
                .Header("Location"),
            "index.html");
  ASSERT_TRUE(super->FetchToken());
  auto loggedOut = Browser();
  // The order carries the test. Selecting server 77 is answered like a good selection, and the
  // next server command reveals that it is invalid. An unknown command gives the same error until
  // a valid server is selected, and the empty answer afterwards. The same command name under
  // "/sub/" does not select anything, as its error shows.
  Run({
      {"nothing selected", super.get(), "/add_client.vxcmd", {{"CLIENTLOGINNAME", "x"}}, "error_box.html",
       "your selected server is invalid"},
      {"a server that does not exist", super.get(), "/select_server.vxcmd?serverid=77", {}, "index.html"},
      {"then a server command", super.get(), "/settings_server.vxcmd", {{"SERVERNAME", "x"}}, "error_box.html",
       "your selected server is invalid"},
      {"an unknown command", super.get(), "/nothing.vxcmd", {}, "error_box.html", "your selected server is invalid"},
      // No page gives a logged-out browser a token.
      {"logged out", loggedOut.get(), "/permissions_server.vxcmd", {{"ugSA_upAdminAddServer", "1"}}, "refused"},
      {"a command in a subdirectory", super.get(), "/sub/select_server.vxcmd?serverid=1", {}, "error_box.html",
       "your selected server is invalid"},
      {"selected", super.get(), "/select_server.vxcmd?serverid=1", {}, "index.html"},
      {"an unknown command now", super.get(), "/nothing.vxcmd", {}, ""},
  });
}

TEST_F(WebCommandsE2E, HostileNamesShowAsTextOnEveryPageAndInEveryBox) {
  StartServer();
  auto super = Super();
  // The texts combine tags, double quotes and ampersands, which cover markup in the page as well
  // as an early end of an attribute. The account name has no single quote, because AccountID puts
  // it into a statement as it is.
  const std::string name = "<script>x</script>\"&'";
  const std::string welcome = "<img src=x onerror=alert(1)> \"quoted\" & more";
  const std::string account = "<b>\"&acc";
  const std::string root = "<i>\"&root";
  ExpectAnswer(super->Post("/settings_server.vxcmd", {{"SERVERNAME", name},
                                                     {"SERVERWELCOMEMESSAGE", welcome},
                                                     {"SERVERPASSWORD", "p&<>\""},
                                                     {"SERVERMAXUSERS", "16"},
                                                     {"SERVERUDPPORT", "8767"},
                                                     {"SERVERTYPE", "1"}}),
               "ok_box.html", "server config has been changed");
  // These answers are kept because their redirects are opened again below: the boxes show the
  // names too, taken from the address.
  const WebAnswer added = super->Post(
      "/add_client.vxcmd",
      {{"CLIENTLOGINNAME", account}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "a"}, {"CLIENTSERVERADMIN", "1"}});
  ExpectAnswer(added, "ok_box.html", "the user " + account + " was added to server");
  const WebAnswer rootAdded =
      super->Post("/add_sclient.vxcmd", {{"CLIENTLOGINNAME", root}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "a"}});
  ExpectAnswer(rootAdded, "ok_box.html", "the user " + root + " was added to server");
  const std::string accountID = AccountID("<b>\"&acc", 1);
  // Searched by the start of the name, which is enough as no other super administrator's name
  // begins that way.
  const std::string rootID =
      One("SELECT i_client_id FROM vx2_clients WHERE i_client_server_id=0 AND s_client_name LIKE '<i>%'");
  // The name has to be encoded here, or its "&" would end the parameter and the rest would count
  // as another one.
  const WebAnswer asked =
      super->Get("/ask_delete_client.vxcmd?clientid=" + accountID + "&client=" + UrlEncode(account));
  ExpectAnswer(asked, "choice_box.html", "you really want do delete " + account);
  const WebAnswer refused =
      super->Post("/add_client.vxcmd", {{"CLIENTLOGINNAME", account}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "a"}});
  ExpectAnswer(refused, "error_box.html", "a user with name already exists");

  const std::vector<std::string> pages = {
      "/index.html", "/server_settings.html", "/accounts.html", "/account_edit.html?clientid=" + accountID,
      "/superadmins.html", "/superadmin_edit.html?clientid=" + rootID + "&client=" + UrlEncode(root),
      "/permissions_sa.html", "/permissions_u.html", "/basic_settings.html", "/server_add.html",
      "/" + added.Header("Location"), "/" + rootAdded.Header("Location"), "/" + asked.Header("Location"),
      "/" + refused.Header("Location")};
  // What must never reach a page as markup, and how it shows as text.
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"<script>", "&lt;script&gt;x&lt;/script&gt;&#34;&amp;'"},
      {"<img src=x", "&lt;img src=x onerror=alert(1)&gt; &#34;quoted&#34; &amp; more"},
      {"<b>\"", "&lt;b&gt;&#34;&amp;acc"},
      {"<i>\"", "&lt;i&gt;&#34;&amp;root"},
      {"p&<>", "p&amp;&lt;&gt;&#34;"},
  };
  std::map<std::string, int> seen;
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const WebAnswer a = super->Get(page);
    ASSERT_EQ(a.status, 200);
    for (const auto& [raw, escaped] : shown) {
      EXPECT_EQ(a.body.find(raw), std::string::npos) << raw;
      // Counts pages, not occurrences: a page that shows a name twice adds one.
      if (a.body.find(escaped) != std::string::npos) ++seen[raw];
    }
  }
  // Each value was shown somewhere, as text: the server name on every page
  // with the header, the welcome on the overview and the settings, the
  // account names in their lists, edit pages and boxes.
  EXPECT_EQ(seen["<script>"], static_cast<int>(pages.size()));
  EXPECT_EQ(seen["<img src=x"], 2);
  EXPECT_EQ(seen["<b>\""], 4);   // list, edit page, OK box, question
  EXPECT_EQ(seen["<i>\""], 3);   // list, edit page, OK box
  EXPECT_EQ(seen["p&<>"], 1);    // the settings form
}

// ---------------------------------------------------------------------------
// Requests that do not come from a page of this site

// Everything a web command can change, as text.
std::string StateOf(TestServer& server) {
  std::string out;
  // Sorted by the first column, so two calls give the same text when nothing changed, whatever
  // order the database would choose.
  for (const char* table : {"vx2_servers", "vx2_clients", "vx2_server_privileges", "vx2_channels"})
    for (const auto& row : server.Query(std::string("SELECT * FROM ") + table + " ORDER BY 1")) {
      for (const std::string& v : row) out += v + "|";
      out += "\n";
    }
  return out + ReadFile(server.Path("server.ini"));
}

// What another site can make a logged-in browser send: the cookie goes
// along (another port of the same host is the same site to the browser),
// but the page cannot read our token, and the browser names the page's
// origin. Each way in is tried on each kind of command; none may change
// anything, and each is refused with 403 and one log line.
TEST_F(WebCommandsE2E, ACommandThatDidNotComeFromThisSiteChangesNothing) {
  StartServer();
  auto super = Super();
  // Its token is valid, but for another session. That makes it a stronger test than an invented
  // token, since a server that merely looked for a known token would accept it.
  auto other = Super();  // a second session with a token of its own
  const std::string own = "http://127.0.0.1:" + std::to_string(webPort);
  // The first four ways carry the session's own token and differ in the headers; the last four
  // have no foreign header but lack the right token. Each half shows that one of the two checks
  // refuses by itself.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string token;  // "<own>": the session's own
  } ways[] = {
      {"a foreign Origin", {{"Origin", "http://evil.example"}}, "<own>"},
      {"another port of this host", {{"Origin", "http://127.0.0.1:18080"}, {"Sec-Fetch-Site", "same-site"}}, "<own>"},
      {"Origin: null (a sandboxed page)", {{"Origin", "null"}}, "<own>"},
      {"Sec-Fetch-Site: cross-site", {{"Sec-Fetch-Site", "cross-site"}}, "<own>"},
      {"no token", {}, ""},
      {"no token, same-origin headers", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, ""},
      {"a wrong token", {}, "00000000000000000000000000000000"},
      {"the token of another session", {}, other->token},
  };
  // Commands with fields go out as POST, the others as GET with a query in the target. Eight
  // commands tried in eight ways make 64 requests. One of them uses capitals, so the check cannot
  // depend on how the name is written.
  const struct {
    const char* what;
    std::string target;
    Fields fields;  // POST when present
  } commands[] = {
      {"add a server", "/ADD_SERVER.VXCMD", {{"SERVERUDPPORT", "9200"}, {"SERVERNAME", "CSRF-SITE"}}},
      {"rename the server", "/settings_server.vxcmd",
       {{"SERVERNAME", "Forged"}, {"SERVERUDPPORT", "8767"}, {"SERVERMAXUSERS", "16"}, {"SERVERTYPE", "1"}}},
      {"add a super admin", "/add_sclient.vxcmd", {{"CLIENTLOGINNAME", "intruder"}, {"CLIENTPW1", "x"}, {"CLIENTPW2", "x"}}},
      {"change the basic settings", "/settings_basic.vxcmd?BASIC_ISPNAME=Forged&basic_country=1", {}},
      {"stop the server by an image", "/stop_server.vxcmd?serverid=1", {}},
      {"select another server", "/select_server.vxcmd?serverid=2", {}},
      {"ask to delete the server", "/ask_delete_server.vxcmd?serverid=1", {}},
      {"create a channel", "/channel_create.vxcmd",
       {{"parentid", "-1"}, {"channelname", "Forged"}, {"maxusers", "5"}, {"codec", "5"}}},
  };
  // Taken after both logins, so that what they may change does not count as an effect of the
  // refused commands.
  const std::string before = StateOf(*server);
  const std::string ownToken = super->token;
  // Keeps the browser from adding the right token by itself; the loop below puts in the token of
  // each case.
  super->sendToken = false;
  size_t sent = 0;
  for (const auto& way : ways) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(way.what) + ": " + command.what);
      super->headers = way.headers;
      const std::string token = way.token == "<own>" ? ownToken : way.token;
      std::string target = command.target;
      Fields fields = command.fields;
      if (!token.empty()) {
        // The targets fetched by GET all have a query already, so the token is joined with "&". A
        // command added without a query would need "?" instead.
        if (fields.empty())
          target += "&vxtoken=" + token;
        else
          fields.emplace_back("vxtoken", token);
      }
      ExpectAnswer(fields.empty() ? super->Get(target) : super->Post(target, fields), "refused");
      ++sent;
    }
  }
  EXPECT_EQ(StateOf(*server), before);
  EXPECT_EQ(server->CountLog("Stopping VirtualServer"), 0u);
  // One log line per request, neither more nor less. Counting the requests in the loop keeps this
  // right when a way or a command is added.
  EXPECT_EQ(server->CountLog("refused, not sent from a page of this site"), sent);
  // The pair of this origin and this command occurs once among the 64, hence one line. The command
  // appears in capitals although it was sent in small letters.
  EXPECT_EQ(server->CountLog("web : command STOP_SERVER.VXCMD refused, not sent from a page of this site (Origin "
                             "http://evil.example) [IP: 127.0.0.1]"),
            1u);

  // The refusals changed the session as little as the database: the same
  // commands as the pages send them (the browser's headers of a page of
  // this site, the token) do their work.
  super->headers = {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}, {"Referer", own + "/server_add.html"}};
  super->sendToken = true;
  ExpectAnswer(super->Post("/ADD_SERVER.VXCMD", {{"SERVERUDPPORT", "9200"}, {"SERVERNAME", "CSRF-SITE"}}),
               "ok_box.html", "server config has been changed", "/server_add.html");
  EXPECT_EQ(One("SELECT s_server_name FROM vx2_servers WHERE i_server_udpport=9200"), "CSRF-SITE");
  // A link followed, or an address typed in: no Origin.
  super->headers = {{"Sec-Fetch-Site", "none"}};
  // Without a Referer there is no page to return to, so the box leads to index.html. This is the
  // same stop command that was refused eight times above.
  ExpectAnswer(super->Get("/stop_server.vxcmd?serverid=1"), "ok_box.html", "server has been stopped", "index.html");
  EXPECT_EQ(server->CountLog("Stopping VirtualServer id:1"), 1u);
}

// Logging in is open to anybody, but not from another site's page either:
// that page could log the browser into an account of its choosing.
TEST_F(WebCommandsE2E, ALoginFromAnotherSiteIsRefusedAndCountsNoFailure) {
  StartServer();
  auto b = Browser();
  b->headers = {{"Origin", "http://evil.example"}};
  // The name and password are right, so the foreign origin is the one thing that can cause the
  // refusal.
  const WebAnswer a = b->Post("/login.vxcmd", {{"username", "superadmin"},
                                               {"password", server->SuperAdminPassword()},
                                               {"superadmin", "1"}});
  ExpectAnswer(a, "refused");
  // The following page is fetched without the foreign origin. It must still be the login page,
  // which shows that the refused request did not log the session in behind its answer.
  b->headers.clear();
  EXPECT_NE(b->Get("/index.html").body.find("Server admin login"), std::string::npos);
  EXPECT_EQ(server->CountLog("web : superserveradmin connected"), 0u);
  EXPECT_EQ(server->CountLog("web : command LOGIN.VXCMD refused"), 1u);
}

// A session id known before the login (one a page elsewhere on this host
// may have planted in the browser) is worth nothing after it: the login
// gets a new id and token, and the old id ends. Logging out ends the id too.
TEST_F(WebCommandsE2E, ALoginGetsANewSessionIdAndTheOldOneIsLoggedOut) {
  StartServer();
  auto victim = Browser();
  // The visit to the login page makes the server hand out a session id before anybody has logged
  // in.
  victim->Get("/login.html");
  const std::string planted = victim->cookie;
  ASSERT_EQ(planted.size(), 32u);
  const WebAnswer login = victim->Post("/login.vxcmd", {{"username", "superadmin"},
                                                        {"password", server->SuperAdminPassword()},
                                                        {"superadmin", "1"}});
  ASSERT_EQ(login.Header("Location"), "index.html");
  const std::string setCookie = login.Header("Set-Cookie");
  EXPECT_NE(setCookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << setCookie;
  // Header returns the first match, so the attributes were read from one line. The count proves it
  // is the sole cookie line and that no second one could bring the old id back.
  size_t cookies = 0;
  for (const auto& [n, v] : login.headers) cookies += WebAnswer::Lower(n) == "set-cookie";
  EXPECT_EQ(cookies, 1u);
  const std::string loggedIn = victim->cookie;
  EXPECT_EQ(loggedIn.size(), 32u);
  EXPECT_NE(loggedIn, planted);
  EXPECT_NE(victim->Get("/index.html").body.find("Logged in as"), std::string::npos);
  // The browser dropped its token when the cookie changed, so a true result here means that the
  // new session's page supplied one.
  ASSERT_TRUE(victim->FetchToken());

  // Whoever planted the old id holds a session that has ended.
  auto attacker = Browser();
  // Presents the old id as if this browser had been given it before the login.
  attacker->cookie = planted;
  const WebAnswer seen = attacker->Get("/index.html");
  EXPECT_NE(seen.body.find("Server admin login"), std::string::npos);
  // The id must be replaced as well as logged out. It must also differ from the logged-in one, or
  // the old id would lead to the live session.
  EXPECT_NE(attacker->cookie, planted);  // a fresh session, not the old one logged out
  EXPECT_NE(attacker->cookie, loggedIn);

  // A second login gets a new id and token again; the first token is void.
  const std::string firstToken = victim->token;
  ASSERT_EQ(victim->Post("/login.vxcmd", {{"username", "superadmin"},
                                          {"password", server->SuperAdminPassword()},
                                          {"superadmin", "1"}})
                .Header("Location"),
            "index.html");
  EXPECT_NE(victim->cookie, loggedIn);
  // The browser has already forgotten this token because of the new cookie, so it is put back by
  // hand to prove that the server refuses it too.
  victim->token = firstToken;
  ExpectAnswer(victim->Get("/select_server.vxcmd?serverid=1"), "refused");
  ASSERT_TRUE(victim->FetchToken());
  EXPECT_NE(victim->token, firstToken);
  ExpectAnswer(victim->Get("/select_server.vxcmd?serverid=1"), "index.html");

  // Logging out ends the session: its id starts nothing but a fresh one.
  const std::string last = victim->cookie;
  // The logout works without a token; the browser leaves it out for this command and for the
  // login.
  EXPECT_EQ(victim->Get("/logout.vxcmd").Header("Location"), "login.html");
  auto again = Browser();
  again->cookie = last;
  EXPECT_NE(again->Get("/index.html").body.find("Server admin login"), std::string::npos);
  EXPECT_NE(again->cookie, last);
}

// A box's "Continue" (and the other box links) lead only to pages of this
// site, whatever the address that opened the box says; so does the way
// back after a command, whatever the Referer.
TEST_F(WebCommandsE2E, BoxLinksLeadOnlyToPagesOfThisSite) {
  StartServer();
  auto super = Super();
  // Pairs of the address given to the box and the link it must show. Browsers read a backslash
  // like a slash and ignore a leading tab, so those spellings would lead to another host too. Even
  // the full address of this site becomes index.html: a box accepts relative links, and these come
  // through unchanged with their query.
  const struct {
    std::string given;
    std::string shown;
  } cases[] = {
      {"http://evil.example/", "index.html"},
      {"https://evil.example/x", "index.html"},
      {"//evil.example/", "index.html"},
      {"/\\evil.example/", "index.html"},
      {"\t//evil.example/", "index.html"},
      {"javascript:alert(1)", "index.html"},
      {"http://127.0.0.1:" + std::to_string(webPort) + "/index.html", "index.html"},
      {"server_settings.html", "server_settings.html"},
      {"/accounts.html?x=1", "/accounts.html?x=1"},
  };
  for (const auto& c : cases) {
    for (const char* box : {"error", "ok"}) {
      SCOPED_TRACE(std::string(box) + " box, " + c.given);
      // The parameter names follow the box, for example "error_title" and "error_url". The address
      // is encoded, so that its own special characters do not break up the query.
      const WebAnswer a = super->Get(std::string("/") + box + "_box.html?" + box + "_title=t&" + box + "_text=x&" +
                                     box + "_url=" + UrlEncode(c.given));
      ASSERT_EQ(a.status, 200);
      EXPECT_NE(a.body.find("href=\"" + c.shown + "\">Continue</a>"), std::string::npos) << a.body;
      // The foreign host must be missing from the whole page, not just from the link that was
      // checked.
      EXPECT_EQ(a.body.find("evil.example"), std::string::npos);
    }
    const WebAnswer choice =
        super->Get("/choice_box.html?choice_title=t&choice_text=x&choice_yes=yes&choice_no=no&choice_url_yes=" +
                   UrlEncode(c.given) + "&choice_url_no=" + UrlEncode(c.given));
    EXPECT_EQ(choice.body.find("evil.example"), std::string::npos) << c.given;
  }
  // The way back after a server command: the form's page when it is one of
  // ours, else the overview.
  for (const auto& [referer, back] : std::vector<std::pair<std::string, std::string>>{
           {"http://evil.example/server_add.html", "index.html"},
           {"http://127.0.0.1:1/server_add.html", "index.html"},
           {"http://127.0.0.1:" + std::to_string(webPort) + "/server_settings.html", "/server_settings.html"}}) {
    // A full address of this site is accepted here, unlike in a box's parameter, and is reduced to
    // its path. The second case shows that the port belongs to the site: the same host on port 1
    // counts as foreign.
    super->headers = {{"Referer", referer}};
    ExpectAnswer(super->Post("/settings_server.vxcmd", {{"SERVERNAME", "Same"},
                                                        {"SERVERUDPPORT", "8767"},
                                                        {"SERVERMAXUSERS", "32"},
                                                        {"SERVERTYPE", "2"}}),
                 "ok_box.html", "server config has been changed", back);
  }
}

// ---------------------------------------------------------------------------
// The live server: players and bans

// A registered top-level channel "Lobby" beside "Default", written while
// the server is stopped.
const char* const kLobbySql = R"(
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
VALUES (-1, 1, 'Lobby', '', '', '', 5, 16, 1, 0, 0, 0, '01012026000000000');
)";

// The id a channel has on the running server, as the login lists it.
uint32_t ChannelID(const vx::client::LoginResult& login, const std::string& name) {
  // Returns the first channel of that name, or 0 when the login did not list it. The tests check
  // that "Lobby" is not 0 before they use the id. This is the id of the running server, which need
  // not equal the row id in the database.
  for (const auto& c : login.channels)
    if (c.name == name) return c.id;
  return 0;
}

// A cell of a player's row, as the page labels it.
std::string Cell(const std::string& label, const std::string& text) {
  // Begins inside the tag, because some cells carry a class before the label. The caller puts "<td
  // " or the class in between, and so can demand that several cells stand next to each other in
  // one row. The text must be given as the page escapes it.
  return "data-label=\"" + label + "\">" + text + "</td>";
}

// A player's row on the players page, found by its id.
bool ListsPlayer(const std::string& page, uint32_t playerID) {
  // The closing quote belongs to the search, so that player 1 is not found in the row of player
  // 12.
  return page.find("data-player-id=\"" + std::to_string(playerID) + "\"") != std::string::npos;
}

TEST_F(WebCommandsE2E, PlayerActionsOnTheWebReachTheClientsAsTheQuerysDo) {
  StartServer();
  // The channel is written before anybody connects, since the restart would end voice connections
  // and web sessions.
  ASSERT_NO_FATAL_FAILURE(RestartWith(kLobbySql));
  auto super = Super();
  const auto [bob, bobLogin] = LogIn("Bob");
  ASSERT_TRUE(bobLogin.Accepted());
  const uint32_t lobby = ChannelID(bobLogin, "Lobby");
  const uint32_t def = ChannelID(bobLogin, "Default");
  ASSERT_NE(lobby, 0u);
  auto watcher = server->Anonymous("Watcher");
  const std::string bobID = std::to_string(bob->PlayerID());
  super->headers = {{"Referer", "http://127.0.0.1:" + std::to_string(webPort) + "/players.html"}};

  // The list: both players, anonymous, with the address (a super admin sees it).
  const WebAnswer page = super->Get("/players.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(ListsPlayer(page.body, bob->PlayerID()));
  EXPECT_TRUE(ListsPlayer(page.body, watcher->PlayerID()));
  // Four neighbouring cells in one search prove that the values belong to the same row. Separate
  // searches could be met by the other player's row.
  EXPECT_NE(page.body.find(Cell("Nickname", "Bob") + "<td " + Cell("Id", bobID) + "<td class=\"channel\" " +
                           Cell("Channel", "Default") + "<td " + Cell("Login", "anonymous")),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find(Cell("Address", "127.0.0.1")), std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"" + std::to_string(lobby) + "\">Lobby</option>"), std::string::npos);

  // A private message, as "msgu" sends it, with the web account as sender.
  bob->TakeCommands();
  ExpectAnswer(super->Post("/player_message.vxcmd", {{"playerid", bobID}, {"text", "just you"}}), "ok_box.html",
               "the message has been sent", "/players.html");
  {
    const auto m = bob->WaitCommand(vx::kCmdTextMessage, 5s);
    ASSERT_TRUE(m);
    const auto t = vx::ParseTextMessage(m->data);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value, 255u);
    EXPECT_EQ(t->kind, 2);
    // The sender is the web login with "web." before it, so a player can tell such a message from
    // one of another player.
    EXPECT_EQ(t->sender, "web.superadmin");
    EXPECT_EQ(t->text, "just you");
  }

  // A move, as "mptc" makes it: announced with no player as the actor.
  ExpectAnswer(super->Post("/player_move.vxcmd", {{"playerid", bobID}, {"channelid", std::to_string(lobby)}}),
               "ok_box.html", "the player has been moved", "/players.html");
  {
    const auto moved = watcher->WaitCommand(109, 5s);
    // Ended here if nothing arrived, as the bytes are read below. The four numbers are the player,
    // the channel left, the channel entered and the acting player, where 0 stands for none.
    ASSERT_TRUE(moved);
    const uint8_t* d = moved->data.data();
    EXPECT_EQ(GetLE32(d + 24), bob->PlayerID());
    EXPECT_EQ(GetLE32(d + 28), def);
    EXPECT_EQ(GetLE32(d + 32), lobby);
    EXPECT_EQ(GetLE32(d + 36), 0u);
  }
  // The move above already took effect, so repeating it must give an error. The next request
  // checks a channel id that does not exist.
  ExpectAnswer(super->Post("/player_move.vxcmd", {{"playerid", bobID}, {"channelid", std::to_string(lobby)}}),
               "error_box.html", "Allready member of channel");
  ExpectAnswer(super->Post("/player_move.vxcmd", {{"playerid", bobID}, {"channelid", "9999"}}), "error_box.html",
               "ChannelId does not exist");
  EXPECT_NE(super->Get("/players.html").body.find(Cell("Channel", "Lobby")), std::string::npos);

  // The JSON of the list: behind the token like every command.
  {
    const WebAnswer json = super->Get("/players_json.vxcmd");
    ASSERT_EQ(json.status, 200);
    EXPECT_EQ(json.Header("Content-Type").rfind("application/json", 0), 0u) << json.Header("Content-Type");
    // An anonymous player has an empty login here, while the page writes "anonymous" in that
    // place.
    EXPECT_NE(json.body.find("{\"id\":" + bobID + ",\"nick\":\"Bob\",\"login\":\"\",\"channelId\":" +
                             std::to_string(lobby) + ",\"channel\":\"Lobby\""),
              std::string::npos)
        << json.body;
    EXPECT_NE(json.body.find("\"address\":\"127.0.0.1\""), std::string::npos);
    // The list contains addresses, so reading it needs the token as well. The switch is set back
    // at once for the commands that follow.
    super->sendToken = false;
    ExpectAnswer(super->Get("/players_json.vxcmd"), "refused");
    super->sendToken = true;
  }

  // A ban of the player's address, as "banplayer" stores it, with the
  // reason after the name.
  ExpectAnswer(super->Post("/player_ban.vxcmd", {{"playerid", bobID}, {"minutes", "5"}, {"reason", "cheats"}}),
               "ok_box.html", "the ban has been stored", "/players.html");
  // The ban by itself does not remove the player: the kick further down still finds him. Web
  // requests from the same address go on working too, as the ban concerns the voice login.
  EXPECT_EQ(server->Query("SELECT s_ban_ip, i_ban_minutes, s_ban_by FROM vx2_bans"),
            (std::vector<std::vector<std::string>>{{"127.0.0.1", "5", "superadmin, reason: cheats"}}));
  EXPECT_NE(super->Get("/bans.html").body.find("<tr><td>127.0.0.1</td><td>cheats</td><td>superadmin</td>"),
            std::string::npos);

  // A kick, as "kick" makes it: every player sees reason 2 and its text.
  ExpectAnswer(super->Post("/player_kick.vxcmd", {{"playerid", bobID}, {"reason", "go away"}}), "ok_box.html",
               "the player has been kicked", "/players.html");
  {
    // Waits for the notice about this very player instead of the first one of its type. The
    // predicate has parsed the packet successfully, which is why the second parse below can be
    // used without another check.
    const auto left = watcher->WaitFor(
        [&](const vx::client::ReceivedCommand& r) {
          const auto p = r.type == vx::kCmdPlayerLeftScope ? vx::ParsePlayerLeftScope(r.data) : std::nullopt;
          return p && p->playerID == bob->PlayerID();
        },
        5s);
    ASSERT_TRUE(left);
    const auto p = vx::ParsePlayerLeftScope(left->data);
    EXPECT_EQ(p->reason, 2);
    EXPECT_EQ(p->text, "go away");
  }
  // Asked repeatedly, because the player may stay on the list for a moment after the command has
  // answered.
  EXPECT_TRUE(WaitUntil([&] { return !ListsPlayer(super->Get("/players.html").body, bob->PlayerID()); }, 10s));
  ExpectAnswer(super->Post("/player_kick.vxcmd", {{"playerid", bobID}, {"reason", "again"}}), "error_box.html",
               "Playerid does not exist");

  // The ban holds: the next login from that address is refused.
  auto carol = server->NewClient();
  vx::LoginRequest carolReq;
  carolReq.nickname = "Carol";
  const auto refused = server->TryLogin(*carol, carolReq);
  // A ban is told to the client with the result -6. The separate check of the reply keeps a login
  // that just timed out from passing as a refusal.
  ASSERT_TRUE(refused.replied);
  EXPECT_EQ(refused.reply.result, -6);
}

// The fields of a kick-from-channel notice (102), read from its bytes.
struct ChannelKick {
  uint32_t player = 0, from = 0, to = 0;
  std::string reason;
};
// Returns nothing when no notice comes within five seconds or when it is too short. The reason's
// field starts at byte 38 and takes one byte plus 29 characters, hence the minimum of 68. The
// packet is owned by a local value, so the result holds copies.
std::optional<ChannelKick> WaitChannelKick(vx::client::VoiceClient& c) {
  const auto r = c.WaitCommand(vx::kCmdPlayerKickedFromChannel, 5s);
  if (!r || r->data.size() < 68) return std::nullopt;
  const uint8_t* d = r->data.data();
  return ChannelKick{GetLE32(d + 24), GetLE32(d + 28), GetLE32(d + 32), vx::GetShortString(d + 38, 29)};
}

TEST_F(WebCommandsE2E, AChannelKickOnTheWebReachesThePlayersAsAVoiceChannelKickDoes) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(RestartWith(kLobbySql));
  const auto [bob, bobLogin] = LogIn("Bob");
  ASSERT_TRUE(bobLogin.Accepted());
  const uint32_t lobby = ChannelID(bobLogin, "Lobby");
  const uint32_t def = ChannelID(bobLogin, "Default");
  ASSERT_NE(lobby, 0u);
  auto watcher = server->Anonymous("Watcher");
  // Both players go to the Lobby first, as the kick is to be seen by the one concerned and by
  // another in the same channel. Waiting for each switch makes sure they are there before the
  // kick.
  for (vx::client::VoiceClient* c : {bob.get(), watcher.get()}) {
    c->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({lobby, ""}));
    ASSERT_TRUE(c->WaitCommand(vx::kCmdPlayerSwitchedChannel, 5s));
  }
  // Throws away the notices of the logins and switches, so the waits below see what the kick
  // causes.
  DrainCommands(*bob);
  DrainCommands(*watcher);

  // A server admin whose group may kick from the channel: both players are
  // told Bob went from Lobby to Default, with the reason.
  auto admin = Admin();
  admin->headers = {{"Referer", "http://127.0.0.1:" + std::to_string(webPort) + "/players.html"}};
  const std::string page = admin->Get("/players.html").body;
  EXPECT_NE(page.find("action=\"player_kick_channel.vxcmd\""), std::string::npos);
  ExpectAnswer(admin->Post("/player_kick_channel.vxcmd",
                           {{"playerid", std::to_string(bob->PlayerID())}, {"reason", "<out> & away"}}),
               "ok_box.html", "the player has been kicked from the channel", "/players.html");
  for (vx::client::VoiceClient* c : {bob.get(), watcher.get()}) {
    const auto k = WaitChannelKick(*c);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->player, bob->PlayerID());
    EXPECT_EQ(k->from, lobby);
    EXPECT_EQ(k->to, def);
    // The reason contains markup characters and must reach the voice clients as it was typed;
    // escaping belongs to the web pages.
    EXPECT_EQ(k->reason, "<out> & away");
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        return admin->Get("/players.html")
                   .body.find(Cell("Nickname", "Bob") + "<td " + Cell("Id", std::to_string(bob->PlayerID())) +
                              "<td class=\"channel\" " + Cell("Channel", "Default")) != std::string::npos;
      },
      10s));

  // A superadmin may always; a kick without a reason tells none.
  auto super = Super();
  super->headers = admin->headers;
  // Sends no reason field, which must arrive as an empty text. The watcher is still in the Lobby,
  // since the first kick moved just Bob.
  ExpectAnswer(super->Post("/player_kick_channel.vxcmd", {{"playerid", std::to_string(watcher->PlayerID())}}),
               "ok_box.html", "the player has been kicked from the channel", "/players.html");
  const auto w = WaitChannelKick(*watcher);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->player, watcher->PlayerID());
  EXPECT_EQ(w->from, lobby);
  EXPECT_EQ(w->to, def);
  EXPECT_EQ(w->reason, "");
  // Someone who left meanwhile is not found.
  ExpectAnswer(super->Post("/player_kick_channel.vxcmd", {{"playerid", "9999"}}), "error_box.html",
               "Playerid does not exist");
}

TEST_F(WebCommandsE2E, BansAddedAndRemovedOnThePageDecideTheNextLogin) {
  StartServer();
  auto super = Super();
  // Gives the server's result, or 0 when there was no reply: 1 means accepted and -6 banned. The
  // client ends with the call, so the same name can log in again later.
  auto login = [&](const std::string& nick) {
    const auto [client, r] = LogIn(nick);
    return r.replied ? r.reply.result : 0;
  };
  const std::string bans = "/bans.html";
  super->headers = {{"Referer", "http://127.0.0.1:" + std::to_string(webPort) + bans}};
  // The reason travels inside "s_ban_by" after the name, as the server's
  // own flood ban writes it; the page shows the two apart, escaped.
  ExpectAnswer(
      super->Post("/ban_add.vxcmd", {{"ip", "127.0.0.1"}, {"minutes", ""}, {"reason", "<spam>, reason: & more"}}),
      "ok_box.html", "the ban has been stored", bans);
  EXPECT_EQ(login("Dora"), -6);
  const std::string id = One("SELECT i_ban_id FROM vx2_bans");
  // The minutes were sent empty and are stored as 0, which the page shows as "permanent".
  EXPECT_EQ(One("SELECT i_ban_minutes FROM vx2_bans"), "0");
  // The reason itself contains ", reason: ". The page must therefore divide the stored text at the
  // first such mark and leave the second one in the reason, as the row below expects.
  EXPECT_EQ(One("SELECT s_ban_by FROM vx2_bans"), "superadmin, reason: <spam>, reason: & more");
  EXPECT_NE(super->Get(bans).body.find(
                "<tr><td>127.0.0.1</td><td>&lt;spam&gt;, reason: &amp; more</td><td>superadmin</td><td>"),
            std::string::npos)
      << super->Get(bans).body;
  EXPECT_NE(super->Get(bans).body.find("<td>permanent</td>"), std::string::npos);
  // With the single ban gone the table is empty, so the twenty bans added next fill it exactly and
  // the twenty-first is refused.
  ExpectAnswer(super->Post("/ban_delete.vxcmd", {{"banid", id}}), "ok_box.html", "the ban has been removed", bans);
  EXPECT_EQ(login("Dora"), 1);

  // At most twenty, as the query allows; the same address replaces its ban.
  for (int i = 1; i <= 20; ++i)
    ExpectAnswer(super->Post("/ban_add.vxcmd", {{"ip", "192.0.2." + std::to_string(i)}, {"minutes", "7"}}),
                 "ok_box.html", "the ban has been stored", bans);
  ExpectAnswer(super->Post("/ban_add.vxcmd", {{"ip", "192.0.2.21"}}), "error_box.html",
               "maximal record count reached");
  // Without a reason the name stands alone, and so does the flood ban's.
  EXPECT_EQ(One("SELECT s_ban_by FROM vx2_bans WHERE s_ban_ip='192.0.2.1'"), "superadmin");
  ASSERT_NO_FATAL_FAILURE(
      RestartWith("UPDATE vx2_bans SET s_ban_by='by Server, reason: Excess flood' WHERE s_ban_ip='192.0.2.2';"));
  // The restart has ended the old session. The new browser starts without headers, so the Referer
  // has to be set once more.
  super = Super();
  super->headers = {{"Referer", "http://127.0.0.1:" + std::to_string(webPort) + bans}};
  const std::string list = super->Get(bans).body;
  EXPECT_NE(list.find("<tr><td>192.0.2.1</td><td></td><td>superadmin</td>"), std::string::npos) << list;
  EXPECT_NE(list.find("<tr><td>192.0.2.2</td><td>Excess flood</td><td>by Server</td>"), std::string::npos);
  ExpectAnswer(super->Post("/ban_clear.vxcmd", {{"x", "1"}}), "ok_box.html", "every ban has been removed", bans);
  EXPECT_EQ(One("SELECT COUNT(*) FROM vx2_bans"), "0");
  // Text that is no number gives the empty answer and stores nothing, whereas an empty field was
  // taken as 0 above.
  ExpectAnswer(super->Post("/ban_add.vxcmd", {{"ip", "127.0.0.1"}, {"minutes", "x"}}), "");  // not a number
  EXPECT_EQ(One("SELECT COUNT(*) FROM vx2_bans"), "0");
}

TEST_F(WebCommandsE2E, AServerAdminWithoutTheRightIsRefusedAndNothingHappens) {
  StartServer();
  // The channel rights are checked as for a registered server admin
  // among the players: the registered players' group counts too.
  ASSERT_NO_FATAL_FAILURE(
      RestartWith("UPDATE vx2_server_privileges SET b_sp_KickPlayerFromServer=0, b_sp_KickPlayerFromChannel=0, "
                  "b_sp_ChannelEditDescription=0, b_sp_ChannelDelete=0 WHERE s_sp_group='_ugSA';"
                  "UPDATE vx2_server_privileges SET b_sp_ChannelCreateRegisterred=0 WHERE s_sp_group IN ('_ugSA', "
                  "'_ugRegisterred');"));
  // Logs in after the restart, so the session works with the reduced rights.
  auto admin = Admin();
  auto bob = server->Anonymous("Bob");
  const std::string bobID = std::to_string(bob->PlayerID());
  bob->TakeCommands();

  // The list is open to the server admin, with addresses (a server admin's).
  const WebAnswer page = admin->Get("/players.html");
  EXPECT_TRUE(ListsPlayer(page.body, bob->PlayerID()));
  EXPECT_NE(page.body.find(Cell("Address", "127.0.0.1")), std::string::npos);

  // What the query keeps from a server admin, the web keeps too.
  const std::vector<std::pair<std::string, Fields>> refused = {
      {"/player_kick.vxcmd", {{"playerid", bobID}, {"reason", "no"}}},
      {"/player_kick_channel.vxcmd", {{"playerid", bobID}, {"reason", "no"}}},
      {"/player_message.vxcmd", {{"playerid", bobID}, {"text", "hi"}}},
      {"/player_ban.vxcmd", {{"playerid", bobID}, {"minutes", "5"}}},
      {"/ban_add.vxcmd", {{"ip", "192.0.2.9"}}},
      {"/ban_clear.vxcmd", {{"x", "1"}}},
      {"/channel_create.vxcmd", {{"parentid", "-1"}, {"channelname", "Mine"}, {"maxusers", "5"}, {"codec", "5"}}},
      // The name is the admin's to change, the description not: neither
      // changes.
      {"/channel_edit.vxcmd", {{"channelid", "1"}, {"channelname", "Renamed"}, {"description", "changed"}}},
      {"/channel_delete.vxcmd", {{"channelid", "1"}}},
  };
  for (const auto& [target, fields] : refused) {
    SCOPED_TRACE(target);
    ExpectAnswer(admin->Post(target, fields), "error_box.html", "invalid permissions");
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM vx2_bans"), "0");
  // One comparison covers three commands: a created channel would add a row, an edit would change
  // the name or description, and a deletion would leave no row.
  EXPECT_EQ(server->Query("SELECT s_channel_name, s_channel_description FROM vx2_channels"),
            (std::vector<std::vector<std::string>>{{"Default", "Default Channel"}}));
  // Bob is still there and was told nothing (the server info request
  // answers after everything sent before it).
  for (const auto& c : DrainCommands(*bob)) {
    EXPECT_NE(c.type, vx::kCmdPlayerLeftScope);
    EXPECT_NE(c.type, vx::kCmdPlayerKickedFromChannel);
    EXPECT_NE(c.type, vx::kCmdTextMessage);
    // Covers the whole range of channel notices at once, from the creation to the changed order.
    EXPECT_TRUE(c.type < vx::kCmdChannelCreated || c.type > vx::kCmdChannelOrderChanged) << c.type;
  }
  EXPECT_TRUE(ListsPlayer(admin->Get("/players.html").body, bob->PlayerID()));
  // A move is the group's to grant, and granted.
  ExpectAnswer(admin->Post("/player_move.vxcmd", {{"playerid", bobID}, {"channelid", "1"}}), "error_box.html",
               "Allready member of channel");
}

TEST_F(WebCommandsE2E, AHostileNicknameShowsAsTextOnThePlayersPageAndInItsJson) {
  // Brackets are refused in nicknames by default; this server allows them.
  StartServer(1, "DisAllowedClientNameChars=\n");
  auto super = Super();
  const std::string nick = "<img src=x onerror=alert(1)>";
  auto eve = server->Anonymous(nick);
  const WebAnswer page = super->Get("/players.html");
  ASSERT_TRUE(ListsPlayer(page.body, eve->PlayerID()));
  // Searches for the start of the tag, so a nickname that was escaped just in part would still be
  // found.
  EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
  EXPECT_NE(page.body.find(Cell("Nickname", "&lt;img src=x onerror=alert(1)&gt;")), std::string::npos);
  const WebAnswer json = super->Get("/players_json.vxcmd");
  EXPECT_EQ(json.body.find('<'), std::string::npos) << json.body;
  EXPECT_NE(json.body.find("\"nick\":\"\\u003cimg src=x onerror=alert(1)\\u003e\""), std::string::npos) << json.body;
}

// The object of channel `id` in the channels JSON, up to its player list's
// end ("" when it is not listed).
std::string ChannelObject(const std::string& json, uint32_t id) {
  // The comma after the number keeps channel 5 from matching channel 50.
  const size_t at = json.find("{\"id\":" + std::to_string(id) + ",");
  if (at == std::string::npos) return "";
  // Relies on the player list being the last member of the object, so that "]}" closes both; the 2
  // added below keeps these characters in the result. A player name containing "]}" would cut the
  // object short.
  const size_t end = json.find("]}", at);
  return end == std::string::npos ? "" : json.substr(at, end + 2 - at);
}

TEST_F(WebCommandsE2E, TheChannelsJsonFollowsThePlayersOfTheRunningServer) {
  StartServer(1, "DisAllowedClientNameChars=\n");
  ASSERT_NO_FATAL_FAILURE(RestartWith(kLobbySql));
  const auto [bob, login] = LogIn("Bob");
  ASSERT_TRUE(login.Accepted());
  const uint32_t lobby = ChannelID(login, "Lobby");
  const uint32_t def = ChannelID(login, "Default");
  ASSERT_NE(lobby, 0u);
  auto eve = server->Anonymous("<img src=x onerror=alert(1)>");
  auto super = Super();
  super->headers = {{"Referer", "http://127.0.0.1:" + std::to_string(webPort) + "/channels.html"}};

  const WebAnswer json = super->Get("/channels_json.vxcmd");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type").rfind("application/json", 0), 0u) << json.Header("Content-Type");
  EXPECT_EQ(json.Header("Cache-Control"), "no-store");
  EXPECT_EQ(json.body.rfind("{\"running\":true,\"channels\":[", 0), 0u) << json.body;
  EXPECT_EQ(json.body.find('<'), std::string::npos) << json.body;
  const std::string defJson = ChannelObject(json.body, def);
  // Compares the beginning of the object, so the order of the first members is checked along with
  // their values.
  EXPECT_EQ(defJson.rfind("{\"id\":" + std::to_string(def) +
                              ",\"parentId\":-1,\"name\":\"Default\","
                              "\"flags\":\"registered default\",",
                          0),
            0u)
      << json.body;
  EXPECT_NE(defJson.find(",\"players\":[\"Bob\",\"\\u003cimg src=x onerror=alert(1)\\u003e\"]}"), std::string::npos)
      << defJson;
  const std::string lobbyJson = ChannelObject(json.body, lobby);
  EXPECT_NE(lobbyJson.find("\"name\":\"Lobby\",\"flags\":\"registered\",\"codec\":\"SPEEX2150\",\"limit\":16,"
                           "\"topic\":\"\","),
            std::string::npos)
      << lobbyJson;
  EXPECT_NE(lobbyJson.find("\"players\":[]}"), std::string::npos) << lobbyJson;
  // The page's rows carry the states the JSON gives.
  const std::string page = super->Get("/channels.html").body;
  const size_t stateAt = lobbyJson.find("\"state\":\"");
  ASSERT_NE(stateAt, std::string::npos);
  // The state text begins 9 characters after the start of "\"state\":\"", and 16 characters of it
  // are compared. Page and JSON must agree, as they describe the same channel.
  EXPECT_NE(page.find("<tr data-channel-id=\"" + std::to_string(lobby) + "\" data-channel-state=\"" +
                      lobbyJson.substr(stateAt + 9, 16) + "\">"),
            std::string::npos)
      << page;

  // Bob goes to the Lobby himself, over the voice protocol, and is moved
  // back from the web: the JSON follows both.
  bob->SwitchChannel(lobby);
  // The switch goes over the voice protocol and the test does not wait for its confirmation, so
  // the JSON is polled. Bob must be alone in the Lobby, and the Default channel must begin with
  // the other player, which shows that he was taken out there.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string now = super->Get("/channels_json.vxcmd").body;
        return ChannelObject(now, lobby).find("\"players\":[\"Bob\"]}") != std::string::npos &&
               ChannelObject(now, def).find("\"players\":[\"\\u003cimg") != std::string::npos;
      },
      10s));
  ExpectAnswer(super->Post("/player_move.vxcmd",
                           {{"playerid", std::to_string(bob->PlayerID())}, {"channelid", std::to_string(def)}}),
               "ok_box.html", "the player has been moved", "/channels.html");
  // Read once without waiting: when the move has been answered, the list must already be up to
  // date.
  const std::string after = super->Get("/channels_json.vxcmd").body;
  EXPECT_NE(ChannelObject(after, lobby).find("\"players\":[]}"), std::string::npos) << after;
  EXPECT_NE(ChannelObject(after, def).find("\"Bob\""), std::string::npos) << after;

  // A server admin of the server reads it as the page shows it; without the
  // token, or without a session, nobody does.
  auto admin = Admin();
  EXPECT_NE(ChannelObject(admin->Get("/channels_json.vxcmd").body, def).find("\"Bob\""), std::string::npos);
  super->sendToken = false;
  ExpectAnswer(super->Get("/channels_json.vxcmd"), "refused");
  WebClient stranger(webPort);
  const WebAnswer out = stranger.Get("/channels_json.vxcmd");
  // Whatever a browser without a session gets, it must contain no channels and must not be of the
  // JSON type.
  EXPECT_EQ(out.body.find("\"channels\""), std::string::npos) << out.body;
  EXPECT_NE(out.Header("Content-Type").rfind("application/json", 0), 0u);
}

TEST_F(WebCommandsE2E, TheServerListOffersDeleteOnlyForAStoppedServerAndAccountsShowServerAdmins) {
  StartServer();
  auto super = Super();
  ExpectAnswer(super->Post("/add_server.vxcmd", {{"SERVERUDPPORT", "9100"}, {"SERVERNAME", "Second"}}),
               "ok_box.html", "server config has been changed");
  const std::string second = One("SELECT i_server_id FROM vx2_servers WHERE i_server_udpport=9100");
  const std::string index = super->Get("/index.html").body;
  // Server 1 is running and so gets no delete link. The encoded "&" after the id keeps the search
  // for 1 from matching an id such as 12.
  EXPECT_EQ(index.find("ask_delete_server.vxcmd?serverid=1&amp;"), std::string::npos);
  EXPECT_NE(index.find("ask_delete_server.vxcmd?serverid=" + second + "&amp;"), std::string::npos) << index;
  const std::string accounts = super->Get("/accounts.html").body;
  EXPECT_NE(accounts.find("<tr><td>admin</td><td>server admin</td>"), std::string::npos) << accounts;
}

TEST_F(WebCommandsE2E, TheChannelTreeShowsPlayersAndChangesAsTheQuerysChannelset) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(RestartWith(kLobbySql));
  auto super = Super();
  const auto [bob, login] = LogIn("<u>Bob</u>");
  ASSERT_TRUE(login.Accepted());
  const std::string lobby = std::to_string(ChannelID(login, "Lobby"));
  auto watcher = server->Anonymous("Watcher");
  watcher->TakeCommands();

  const std::string page = super->Get("/channels.html").body;
  EXPECT_NE(page.find(Cell("Channel", "Default") + "<td class=\"flags\" " + Cell("Flags", "registered default")),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(Cell("Players", "&lt;u&gt;Bob&lt;/u&gt;, Watcher")), std::string::npos) << page;
  EXPECT_EQ(page.find("<u>Bob"), std::string::npos);
  EXPECT_NE(page.find(Cell("Channel", "Lobby") + "<td class=\"flags\" " + Cell("Flags", "registered")),
            std::string::npos)
      << page;

  // An empty channel that stops being registered is gone; Bob keeps it.
  ExpectAnswer(super->Post("/player_move.vxcmd", {{"playerid", std::to_string(bob->PlayerID())}, {"channelid", lobby}}),
               "ok_box.html", "the player has been moved");
  // Bob was moved into the Lobby first, because an unregistered channel without players would
  // disappear and leave nothing to check on the page.
  ExpectAnswer(super->Post("/channel_set.vxcmd", {{"channelid", lobby}, {"what", "unregistered"}}), "ok_box.html",
               "the channel has been changed");
  // Announced to the players as the query's change is (113: properties).
  EXPECT_TRUE(watcher->WaitCommand(113, 5s));
  EXPECT_NE(super->Get("/channels.html")
                .body.find(Cell("Channel", "Lobby") + "<td class=\"flags\" " + Cell("Flags", "unregistered")),
            std::string::npos);
  ExpectAnswer(super->Post("/channel_set.vxcmd", {{"channelid", "1"}, {"what", "registered"}}), "error_box.html",
               "Bad argument");

  // A server admin may not, as in the query.
  auto admin = Admin();
  // The super administrator did the same kind of change above, so the refusal here is due to the
  // rank and not to the channel.
  ExpectAnswer(admin->Post("/channel_set.vxcmd", {{"channelid", lobby}, {"what", "registered"}}), "error_box.html",
               "invalid permissions");
}

// A zero-terminated text of a packet, from byte `at`.
std::string TextAt(const vx::Bytes& d, size_t at) {
  // Reads up to the zero byte or the end of the data, whichever comes first. A start past the end
  // gives an empty text, so a short packet fails the comparison instead of reading outside it.
  std::string out;
  while (at < d.size() && d[at] != 0) out += static_cast<char>(d[at++]);
  return out;
}

// Channel flag bits as the notices carry them.
constexpr uint16_t kModerated = 2, kPassword = 4, kSubchannels = 8;

// The row of a stored channel: name, topic, description, password, limit,
// codec, moderated, subchannels, parent row.
std::vector<std::vector<std::string>> ChannelRow(TestServer& server, const std::string& name) {
  // Returns every row of that name, so a comparison with a one-row list also proves that the
  // channel is stored once. The name must not contain a single quote.
  return server.Query(
      "SELECT s_channel_name, s_channel_topic, s_channel_description, s_channel_password, i_channel_maxusers, "
      "i_channel_codec, b_channel_flag_moderated, b_channel_flag_hierarchical, i_channel_parent_id FROM vx2_channels "
      "WHERE s_channel_name='" +
      name + "'");
}

TEST_F(WebCommandsE2E, ChannelsMadeChangedAndDeletedOnTheWebAreAnnouncedAndStoredAsByTheVoiceCommands) {
  StartServer(1, "", "channel_registerred=1\n");
  ASSERT_NO_FATAL_FAILURE(RestartWith(kLobbySql));
  const auto [watcher, login] = LogIn("Watcher");
  ASSERT_TRUE(login.Accepted());
  const uint32_t lobby = ChannelID(login, "Lobby");
  // The codec is taken from the Default channel as the login lists it, so the test uses one that
  // is in use on this server.
  uint16_t codec = 0;
  for (const auto& c : login.channels)
    if (c.name == "Default") codec = c.codec;
  DrainCommands(*watcher);
  const std::string back = "/channels.html";
  auto admin = Admin();
  admin->headers = {{"Referer", "http://127.0.0.1:" + std::to_string(webPort) + back}};
  const std::string page = admin->Get(back).body;
  for (const char* form : {"channel_create.vxcmd", "channel_edit.vxcmd", "channel_delete.vxcmd"})
    EXPECT_NE(page.find(std::string("action=\"") + form + "\""), std::string::npos) << form;

  // A server admin creates a registered top-level channel: the players see
  // 110 from the server (actor 0), read here from its bytes.
  const Fields created = {{"parentid", "-1"},
                          {"channelname", "Quiet <room>"},
                          {"topic", "t & t"},
                          {"description", "about"},
                          {"password", "pw"},
                          {"maxusers", "12"},
                          {"codec", std::to_string(codec)},
                          {"moderated", "1"},
                          {"subchannels", "1"}};
  ExpectAnswer(admin->Post("/channel_create.vxcmd", created), "ok_box.html", "the channel has been created", back);
  auto news = CommandsOfType(DrainCommands(*watcher), vx::kCmdChannelCreated);
  ASSERT_EQ(news.size(), 1u);
  const vx::Bytes& n = news[0].data;
  // The texts start at byte 44, so a packet with at least one byte of name has 45. The numbers
  // below are read at fixed positions before that.
  ASSERT_GE(n.size(), 45u);
  EXPECT_EQ(GetLE32(n.data() + 24), 0u);
  const uint32_t quiet = GetLE32(n.data() + 28);
  // 2 + 4 + 8 = 14: moderated, with a password and open to subchannels, as ticked in the form.
  EXPECT_EQ(GetLE16(n.data() + 32), kModerated | kPassword | kSubchannels);
  EXPECT_EQ(GetLE16(n.data() + 34), codec);
  // The parent is sent as an unsigned number, so the form's -1 for a top-level channel appears as
  // 0xFFFFFFFF.
  EXPECT_EQ(GetLE32(n.data() + 36), 0xFFFFFFFFu);
  EXPECT_EQ(GetLE16(n.data() + 40), 3200);
  EXPECT_EQ(GetLE16(n.data() + 42), 12);
  EXPECT_EQ(TextAt(n, 44), "Quiet <room>");
  // "Quiet <room>" has 12 characters and a zero byte after them, so the topic starts 13 bytes
  // later.
  EXPECT_EQ(TextAt(n, 44 + 13), "t & t");
  EXPECT_EQ(ChannelRow(*server, "Quiet <room>"),
            (std::vector<std::vector<std::string>>{
                {"Quiet <room>", "t & t", "about", "pw", "12", std::to_string(codec), "-1", "-1", "-1"}}));
  EXPECT_TRUE(server->WaitLog(
      "registerred channel created [ChannelName: Quiet <room>, ClientNickName: admin, ClientLoginName: admin]"));

  // A superadmin adds a subchannel; its row names the parent's row.
  auto super = Super();
  super->headers = admin->headers;
  ExpectAnswer(super->Post("/channel_create.vxcmd", {{"parentid", std::to_string(quiet)},
                                                     {"channelname", "Corner"},
                                                     {"maxusers", "3"},
                                                     {"codec", std::to_string(codec)}}),
               "ok_box.html", "the channel has been created", back);
  news = CommandsOfType(DrainCommands(*watcher), vx::kCmdChannelCreated);
  ASSERT_EQ(news.size(), 1u);
  const uint32_t corner = GetLE32(news[0].data.data() + 28);
  EXPECT_EQ(GetLE32(news[0].data.data() + 36), quiet);
  // The row's parent is compared with the other row's id, both from the database. The number the
  // form sent was the running server's channel id, which is a different count.
  EXPECT_EQ(One("SELECT i_channel_parent_id FROM vx2_channels WHERE s_channel_name='Corner'"),
            One("SELECT i_channel_id FROM vx2_channels WHERE s_channel_name='Quiet <room>'"));
  const std::string tree = admin->Get(back).body;
  EXPECT_NE(tree.find(Cell("Channel", "Quiet &lt;room&gt;") + "<td class=\"flags\" " +
                      Cell("Flags", "registered moderated password subchannels")),
            std::string::npos)
      << tree;
  EXPECT_NE(tree.find("class=\"name sub\" " + Cell("Channel", "&#8627; Corner")), std::string::npos);

  // The edit form sends every field; only what differs changes, each as
  // its voice command announces it (111 name, 112 topic, 116 limit).
  ExpectAnswer(admin->Post("/channel_edit.vxcmd", {{"channelid", std::to_string(quiet)},
                                                   {"setflags", "1"},
                                                   {"channelname", "Loud"},
                                                   {"topic", "new topic"},
                                                   {"description", "about"},
                                                   {"password", ""},
                                                   {"maxusers", "20"},
                                                   {"codec", std::to_string(codec)},
                                                   {"moderated", "1"},
                                                   {"subchannels", "1"}}),
               "ok_box.html", "the channel has been changed", back);
  // Taken once and kept, since draining removes the notices. The filters below pick each type out
  // of the same list, and empty results prove that unchanged fields were not announced.
  const auto changes = DrainCommands(*watcher);
  const auto renamed = CommandsOfType(changes, vx::kCmdChannelNameChanged);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(GetLE32(renamed[0].data.data() + 24), quiet);
  EXPECT_EQ(GetLE32(renamed[0].data.data() + 28), 0u);
  // A name or topic notice has the channel id at byte 24, the actor at 28 and the text from 32.
  EXPECT_EQ(TextAt(renamed[0].data, 32), "Loud");
  const auto topic = CommandsOfType(changes, vx::kCmdChannelTopicChanged);
  ASSERT_EQ(topic.size(), 1u);
  EXPECT_EQ(TextAt(topic[0].data, 32), "new topic");
  const auto limit = CommandsOfType(changes, vx::kCmdChannelMaxUsersChanged);
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(GetLE32(limit[0].data.data() + 24), quiet);
  EXPECT_EQ(GetLE16(limit[0].data.data() + 28), 20);
  // The limit takes two bytes at 28, so the actor follows at 30.
  EXPECT_EQ(GetLE32(limit[0].data.data() + 30), 0u);
  EXPECT_TRUE(CommandsOfType(changes, vx::kCmdChannelPropertiesChanged).empty());
  EXPECT_TRUE(CommandsOfType(changes, vx::kCmdChannelDescriptionChanged).empty());
  // The form sent an empty password, yet "pw" is still stored. An empty field means unchanged;
  // removing the password takes the separate clearpassword field, which the next edit sends.
  EXPECT_EQ(ChannelRow(*server, "Loud"),
            (std::vector<std::vector<std::string>>{
                {"Loud", "new topic", "about", "pw", "20", std::to_string(codec), "-1", "-1", "-1"}}));
  // The password goes and moderation ends: the password's change, then the
  // properties' (the subchannel's too, which follows its parent), each as
  // 113 with the flags as they are then.
  ExpectAnswer(
      admin->Post(
          "/channel_edit.vxcmd",
          {{"channelid", std::to_string(quiet)}, {"setflags", "1"}, {"clearpassword", "1"}, {"subchannels", "1"}}),
      "ok_box.html", "the channel has been changed", back);
  std::vector<std::pair<uint32_t, uint16_t>> properties;
  for (const auto& c : CommandsOfType(DrainCommands(*watcher), vx::kCmdChannelPropertiesChanged)) {
    ASSERT_GE(c.data.size(), 36u);
    properties.emplace_back(GetLE32(c.data.data() + 24), GetLE16(c.data.data() + 28));
  }
  // The flags go down step by step from 14: without the password they are 10, without moderation
  // 8. The subchannel follows with 0. The order is compared too, as the notices were collected in
  // the sequence they came.
  EXPECT_EQ(properties, (std::vector<std::pair<uint32_t, uint16_t>>{
                            {quiet, kModerated | kSubchannels}, {quiet, kSubchannels}, {corner, 0}}));
  // This edit sent no name, topic or limit, and those stay as they were. Moderation, however, was
  // switched off by being left out, because setflags says that the form's tick boxes count.
  EXPECT_EQ(ChannelRow(*server, "Loud"),
            (std::vector<std::vector<std::string>>{
                {"Loud", "new topic", "about", "", "20", std::to_string(codec), "0", "-1", "-1"}}));

  // A channel with a player in it stays, and so does the default channel.
  watcher->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({lobby, ""}));
  ASSERT_TRUE(watcher->WaitCommand(vx::kCmdPlayerSwitchedChannel, 5s));
  ExpectAnswer(admin->Post("/channel_delete.vxcmd", {{"channelid", std::to_string(lobby)}}), "error_box.html",
               "Channel is not empty");
  ExpectAnswer(admin->Post("/channel_delete.vxcmd", {{"channelid", std::to_string(ChannelID(login, "Default"))}}),
               "error_box.html", "Default channel cannot be deleted");
  EXPECT_EQ(One("SELECT COUNT(*) FROM vx2_channels WHERE s_channel_name='Lobby'"), "1");
  // The empty tree goes whole, subchannel first, each told as 115 (a 16-bit
  // id, then the actor).
  DrainCommands(*watcher);
  ExpectAnswer(admin->Post("/channel_delete.vxcmd", {{"channelid", std::to_string(quiet)}}), "ok_box.html",
               "the channel has been deleted", back);
  const auto gone = CommandsOfType(DrainCommands(*watcher), vx::kCmdChannelDestroyed);
  ASSERT_EQ(gone.size(), 2u);
  // The subchannel has to go before its parent, so that no client holds a channel whose parent is
  // gone. With a 16-bit id at byte 24, the actor is found at 26.
  EXPECT_EQ(GetLE16(gone[0].data.data() + 24), corner);
  EXPECT_EQ(GetLE16(gone[1].data.data() + 24), quiet);
  EXPECT_EQ(GetLE32(gone[1].data.data() + 26), 0u);
  EXPECT_EQ(One("SELECT COUNT(*) FROM vx2_channels WHERE s_channel_name IN ('Loud', 'Corner')"), "0");
  ExpectAnswer(admin->Post("/channel_delete.vxcmd", {{"channelid", std::to_string(quiet)}}), "error_box.html",
               "ChannelId does not exist");
}

TEST_F(WebCommandsE2E, TheLogPageShowsTheLastLinesAndFindsTextForSuperAdminsOnly) {
  StartServer();
  auto super = Super();
  ExpectAnswer(super->Post("/add_client.vxcmd", {{"CLIENTLOGINNAME", "<i>Marker</i>"},
                                                 {"CLIENTPW1", "a"},
                                                 {"CLIENTPW2", "a"},
                                                 {"CLIENTSERVERADMIN", "1"}}),
               "ok_box.html", "the user <i>Marker</i> was added to server");
  // The page reads the log, so the test first waits until the line is there.
  ASSERT_TRUE(server->WaitLog("for [LoginName: <i>Marker</i>]"));
  const std::string all = super->Get("/log.html").body;
  EXPECT_NE(all.find("for [LoginName: &lt;i&gt;Marker&lt;/i&gt;]"), std::string::npos) << all;
  EXPECT_EQ(all.find("<i>Marker"), std::string::npos);
  EXPECT_NE(all.find("Server init finished"), std::string::npos);
  // The search is written in capitals while the log has "Marker", so a hit proves that case does
  // not matter. The line about the server's start must be gone, which shows that the text filters.
  const std::string found = super->Get("/log.html?find=MARKER").body;
  EXPECT_NE(found.find("&lt;i&gt;Marker"), std::string::npos);
  EXPECT_EQ(found.find("Server init finished"), std::string::npos);
  // The search text must be back in its field, so that the form shows what the list was filtered
  // by.
  EXPECT_NE(found.find("value=\"MARKER\""), std::string::npos);
  // The browser is a temporary object that lasts to the end of this statement, long enough as the
  // body is copied. The two checks use lines that the super administrator's page did contain.
  const std::string forAdmin = Admin()->Get("/log.html").body;
  EXPECT_EQ(forAdmin.find("Marker"), std::string::npos);
  EXPECT_EQ(forAdmin.find("Server init finished"), std::string::npos);
}

}  // namespace
}  // namespace vxtest
