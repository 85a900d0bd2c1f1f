// The shipped pages of httpdocs/, filled by the engine with fake data for
// each kind of visitor: every marker resolves or sits inside a hidden part,
// the hidden parts are well-formed comments, the forms send the command
// paths and field names the commands read, every link points at a page or
// image that exists, and hostile names show as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "process/settings.h"
#include "test_support.h"
#include "web/templates.h"
#include "web_fakes.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Runs the page engine over the shipped pages with invented servers and accounts, then takes the
// resulting HTML apart. RequestFor turns a kind of visitor and a page case into a fake request,
// Progress_FILE fills the page into its body, and VisibleText drops the hidden parts before forms,
// links or leftover markers are looked for. The fixture's data is shared with the engine, and
// RequestFor rewrites part of it, so a request has to be filled before the next one is built.
const std::string kDocRoot = vxtest::SourceDir() + "/httpdocs";

// The visitors differ in their session values and in whether server 7 has statistics. RequestFor
// turns each one into that state, so a new value needs its conditions there, a case in VisitorName
// and a place in the visitor lists of the tests, which are written out by hand.
enum class Visitor { LoggedOut, SuperNoServer, SuperRunning, ServerAdminStopped };

const char* VisitorName(Visitor v) {
  switch (v) {
    case Visitor::LoggedOut: return "logged out";
    case Visitor::SuperNoServer: return "superadmin, no server selected";
    case Visitor::SuperRunning: return "superadmin, running server selected";
    case Visitor::ServerAdminStopped: return "server admin, stopped server";
  }
  // Reached only by a value outside the enum, as each named visitor returns inside the switch.
  return "";
}

// Every page the site consists of, with the request parameters it is
// normally opened with.
struct PageCase {
  const char* File;
  // Plain text, not percent-encoded: RequestFor copies the values unchanged into the request.
  std::map<std::string, std::string> Params;
};

const std::vector<PageCase>& Pages() {
  static const std::vector<PageCase> pages = {
      {"login.html", {}},
      {"slogin.html", {}},
      {"login_error.html", {}},
      {"index.html", {}},
      {"server_settings.html", {}},
      {"server_add.html", {}},
      {"permissions_sa.html", {}},
      {"permissions_ca.html", {}},
      {"permissions_op.html", {}},
      {"permissions_v.html", {}},
      {"permissions_r.html", {}},
      {"permissions_u.html", {}},
      {"accounts.html", {}},
      {"account_edit.html", {{"clientid", "11"}}},
      {"superadmins.html", {}},
      {"superadmin_edit.html", {{"clientid", "1"}, {"client", "super<b>&\"x\""}}},
      {"basic_settings.html", {}},
      {"players.html", {}},
      {"channels.html", {}},
      {"bans.html", {}},
      {"log.html", {{"find", "<script>"}}},
      {"error_box.html",
       {{"error_title", "error occured"}, {"error_text", "a <script>x</script> & \"q\""}, {"error_url", "index.html"}}},
      {"ok_box.html",
       {{"ok_title", "operation successfully"}, {"ok_text", "the user <script>&\" was added"}, {"ok_url", "index.html"}}},
      {"choice_box.html",
       {{"choice_title", "please choose"},
        {"choice_text", "you really want do delete <script>"},
        // As the command asking the question writes it: with the token.
        {"choice_url_yes", "DELETE_CLIENT.VXCMD?client=<script>&vxtoken=0123456789abcdef0123456789abcdef"},
        {"choice_url_no", "index.html"},
        {"choice_yes", "yes"},
        {"choice_no", "no"}}},
  };
  return pages;
}

// The text with every HTML comment taken out; fails the test when the
// comments are not well formed (one inside another, or a stray end).
std::string VisibleText(const std::string& html, const std::string& where) {
  std::string out;
  size_t pos = 0;
  // Each round copies the text up to the next comment start and then jumps behind that comment's
  // end. For "a<!--b-->c" the first round adds "a" and moves pos to 9; the second finds no further
  // start, adds "c" and leaves the loop.
  for (;;) {
    const size_t open = html.find("<!--", pos);
    const std::string chunk = html.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
    // The chunk lies outside any comment, so an end mark in it has no start. These checks are
    // EXPECTs because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(chunk.find("-->"), std::string::npos) << where << ": a comment end outside any comment";
    out += chunk;
    if (open == std::string::npos) break;
    // Starting four characters on skips the start mark itself, so the dashes of "<!-->" do not
    // serve as start and end at once.
    const size_t close = html.find("-->", open + 4);
    if (close == std::string::npos) {
      // The text before the unfinished comment has been added already; the rest is left out of the
      // result.
      ADD_FAILURE() << where << ": a comment that never ends";
      break;
    }
    // HTML comments do not nest: a browser ends the outer one at the first end mark and would show
    // what follows. Two hidden parts that overlap on a page are caught here.
    EXPECT_EQ(html.substr(open + 4, close - open - 4).find("<!--"), std::string::npos)
        << where << ": a comment inside a comment";
    pos = close + 3;
  }
  return out;
}

// What a form sends, cut down to its target and its field names. The set folds repeated names, so
// radio buttons that share a name count once, and the order of the fields is not compared.
struct Form {
  std::string Action;
  std::set<std::string> Fields;
};

std::vector<Form> FormsOf(const std::string& visible) {
  std::vector<Form> forms;
  // The lazy body match ends at the first closing tag, so two forms on a page give two matches; a
  // greedy one would run from the first form to the end of the last. The class [\s\S] is needed
  // because a dot does not match line ends.
  static const std::regex formRe("<form[^>]*action=\"([^\"]*)\"[^>]*>([\\s\\S]*?)</form>", std::regex::icase);
  // The white space required before "name" keeps out attributes that merely end in it, such as
  // "data-name". An element without a name adds nothing.
  static const std::regex nameRe("<(?:input|select|textarea)[^>]*\\sname=\"([^\"]*)\"", std::regex::icase);
  for (auto it = std::sregex_iterator(visible.begin(), visible.end(), formRe); it != std::sregex_iterator(); ++it) {
    Form f;
    f.Action = (*it)[1];
    // This has to be a named string: the inner iterator keeps pointing into it for the whole loop,
    // and a temporary would be gone after the first step.
    const std::string body = (*it)[2];
    for (auto n = std::sregex_iterator(body.begin(), body.end(), nameRe); n != std::sregex_iterator(); ++n)
      f.Fields.insert((*n)[1]);
    forms.push_back(std::move(f));
  }
  return forms;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a char above 127 can be negative.
  // Taking the byte as unsigned keeps one such as 0xE9 in range.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class SitePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are process-wide, so they are reset before the test's own values go in and
    // again in TearDown, and no test sees those of another.
    ResetSettings();
    Settings.ISPName = "<script>isp</script>";
    Settings.AdminEmail = "a&b@example.org";
    Settings.ISPCountryNumber = 4428;
    // Names that try to break out of the markup wherever they are shown.
    data.ServerRows = {{7, "<script>alert(1)</script>", 8800, true}, {8, "plain \"quoted\" & co", 8801, false}};
    // The fields are id, name, creation time, last time online and privileges. One account has
    // never been online (0) and the other has, and only the first is a server admin, so both forms
    // of each value get onto the pages.
    data.Accounts[7] = {{11, "<script>bob</script>", 45000.5, 0, 1}, {12, "eve & \"mallory\"", 45000.5, 45001.5, 0}};
    // Accounts are kept by server id; key 0 holds the superadmins, who belong to no server.
    data.Accounts[0] = {{1, "super<b>&\"x\"", 45000.5, 0, 8}};
    ServerSettings s;
    s.ServerID = 7;
    s.UDPPort = 8800;
    s.ServerName = "<script>alert(1)</script>";
    s.WelcomeMessage = "Hi \"all\" & <script>welcome()</script>";
    s.ServerPassword = "p&\"<script>";
    s.MaxUsers = 16;
    s.ServerFlags = 5;
    s.AllowedCodecs.fill(true);
    s.WebLinkURL = "http://x/?a=1&b=\"2\"";
    s.GroupPermissions = DefaultGroupPermissions();
    servers[7] = s;
  }
  void TearDown() override { ResetSettings(); }

  FakeRequest RequestFor(Visitor v, const PageCase& page) {
    FakeRequest r;
    for (const auto& [k, val] : page.Params) r.Params[k] = val;
    r.Servers = servers;
    if (v != Visitor::LoggedOut) {
      r.Session["LOGGEDIN"] = "1";
      r.Session["username"] = "<script>me</script>";
    }
    if (v == Visitor::SuperNoServer || v == Visitor::SuperRunning) r.Session["superadmin"] = "1";
    if (v == Visitor::SuperRunning || v == Visitor::ServerAdminStopped) r.Session["serverid"] = "7";
    data.Running.clear();
    data.Live.clear();
    if (v == Visitor::SuperRunning) {
      data.Running["7"] = TServerStatistics{1, 2, 3, 4, 5, 6, 7, 8, 90061, 2, 3};
      TLiveServer live;
      live.Channels.push_back(
          {1, -1, "<script>room</script>", 16, 5, 16, "<script>topic</script>", "<script>about</script>"});
      TLivePlayer p;
      p.PlayerID = 3;
      p.NickName = "<script>nick</script>";
      p.LoginName = "<script>login</script>";
      p.ChannelID = 1;
      p.ChannelName = "<script>room</script>";
      p.Address = "127.0.0.1";
      live.Players.push_back(p);
      data.Live["7"] = live;
    }
    return r;
  }

  FakeData data;
  std::map<int32_t, ServerSettings> servers;
  // Declared after data because it is built with it, and members are built in the order of
  // declaration. It goes on using that same object, so changes made to data later show in the next
  // fill.
  TTemplateEngine engine{kDocRoot, data};
};

// The page with our own script include taken out: the one script a page
// may carry is the site's "live.js", so any other "<script" is markup that
// came from a value.
std::string WithoutOwnScript(const std::string& body) {
  return ReplaceText(body, "<script src=\"live.js\" defer></script>", "", true);
}

TEST_F(SitePagesTest, EveryPageResolvesForEveryVisitor) {
  for (Visitor v : {Visitor::LoggedOut, Visitor::SuperNoServer, Visitor::SuperRunning, Visitor::ServerAdminStopped}) {
    for (const PageCase& page : Pages()) {
      const std::string where = std::string(page.File) + " for " + VisitorName(v);
      FakeRequest r = RequestFor(v, page);
      ASSERT_TRUE(engine.Progress_FILE(kDocRoot + "/" + page.File, r)) << where;
      EXPECT_EQ(r.Redirects, 0) << where << " went to " << r.RedirectedTo;  // no row template missing
      const std::string visible = VisibleText(r.Body, where);
      EXPECT_EQ(visible.find("%%"), std::string::npos) << where << ":\n" << visible;
      EXPECT_EQ(visible.find("%!"), std::string::npos) << where;
      EXPECT_EQ(Lower(WithoutOwnScript(r.Body)).find("<script"), std::string::npos) << where;
      EXPECT_NE(visible.find("<title>"), std::string::npos) << where;
    }
  }
}

TEST_F(SitePagesTest, FormsSendTheCommandsAndFieldsTheServerReads) {
  const std::set<std::string> serverFields = {
      "SERVERNAME",          "SERVERWELCOMEMESSAGE", "SERVERPASSWORD",       "SERVERTYPE",
      "SERVERMAXUSERS",      "SERVERUDPPORT",        "SERVERWEBPOSTLINKURL", "SERVERWEBPOSTPOSTURL",
      "CODECCelp51",         "CODECCelp63",          "CODECGSM148",          "CODECGSM164",
      "CODECWindowsCELP52",  "CODECSPEEX2150",       "CODECSPEEX3950",       "CODECSPEEX5950",
      "CODECSPEEX8000",      "CODECSPEEX11000",      "CODECSPEEX15000",      "CODECSPEEX18200",
      "CODECSPEEX24600"};
  const std::set<std::string> newAccount = {"CLIENTLOGINNAME", "CLIENTPW1", "CLIENTPW2"};
  const std::set<std::string> newServerAccount = {"CLIENTLOGINNAME", "CLIENTPW1", "CLIENTPW2", "CLIENTSERVERADMIN"};
  const struct {
    const char* File;
    Visitor Who;
    std::vector<std::pair<std::string, std::set<std::string>>> Forms;  // action, fields, in page order
  } cases[] = {
      {"login.html", Visitor::LoggedOut, {{"login.vxcmd", {"serverport", "username", "password"}}}},
      {"slogin.html", Visitor::LoggedOut, {{"login.vxcmd", {"superadmin", "serverport", "username", "password"}}}},
      {"server_settings.html", Visitor::ServerAdminStopped, {{"settings_server.vxcmd", serverFields}}},
      {"server_add.html", Visitor::SuperNoServer, {{"add_server.vxcmd", serverFields}}},
      {"accounts.html",
       Visitor::ServerAdminStopped,
       {{"account_edit.html", {"clientid"}},
        {"ask_delete_client.vxcmd", {"clientid", "client"}},
        {"account_edit.html", {"clientid"}},
        {"ask_delete_client.vxcmd", {"clientid", "client"}},
        {"add_client.vxcmd", newServerAccount}}},
      {"account_edit.html",
       Visitor::ServerAdminStopped,
       {{"edit_client.vxcmd", {"CLIENTID", "CLIENT", "CLIENTPW1", "CLIENTPW2", "CLIENTSERVERADMIN"}}}},
      {"superadmins.html",
       Visitor::SuperNoServer,
       {{"superadmin_edit.html", {"clientid", "client"}},
        {"ask_delete_sclient.vxcmd", {"clientid", "client"}},
        {"add_sclient.vxcmd", newAccount}}},
      {"superadmin_edit.html", Visitor::SuperNoServer,
       {{"edit_sclient.vxcmd", {"CLIENTID", "CLIENT", "CLIENTPW1", "CLIENTPW2"}}}},
      {"basic_settings.html",
       Visitor::SuperNoServer,
       {{"settings_basic.vxcmd",
         {"BASIC_ADMINEMAIL", "BASIC_ISPNAME", "BASIC_ISPLINKURL", "basic_country", "BASIC_LISTPUBLIC",
          "WEBPOST_ENABLED", "WEBPOST_POSTURL", "SPAM_MAXCOMMANDS", "SPAM_INSECONDS"}}}},
  };
  for (const auto& c : cases) {
    const PageCase* page = nullptr;
    for (const PageCase& p : Pages())
      if (std::string(p.File) == c.File) page = &p;
    ASSERT_TRUE(page) << c.File;
    FakeRequest r = RequestFor(c.Who, *page);
    ASSERT_TRUE(engine.Progress_FILE(kDocRoot + "/" + c.File, r));
    const std::vector<Form> forms = FormsOf(VisibleText(r.Body, c.File));
    ASSERT_EQ(forms.size(), c.Forms.size()) << c.File;
    for (size_t i = 0; i < forms.size(); ++i) {
      EXPECT_EQ(forms[i].Action, c.Forms[i].first) << c.File << " form " << i;
      // Every command but the login carries the session's token.
      std::set<std::string> fields = c.Forms[i].second;
      const std::string& action = c.Forms[i].first;
      if (action != "login.vxcmd" && action.find(".vxcmd") != std::string::npos) fields.insert("vxtoken");
      EXPECT_EQ(forms[i].Fields, fields) << c.File << " form " << i;
    }
  }
}

TEST_F(SitePagesTest, PermissionPagesOfferEachGroupsFields) {
  const struct {
    const char* File;
    const char* Group;
    size_t Fields;
  } cases[] = {{"permissions_sa.html", "ugSA", 57},        {"permissions_ca.html", "ugCA", 26},
               {"permissions_op.html", "ugOP", 26},        {"permissions_v.html", "ugV", 26},
               {"permissions_r.html", "ugRegisterred", 62}, {"permissions_u.html", "ugAnonymous", 40}};
  for (const auto& c : cases) {
    FakeRequest r = RequestFor(Visitor::ServerAdminStopped, {c.File, {}});
    ASSERT_TRUE(engine.Progress_FILE(kDocRoot + "/" + c.File, r));
    EXPECT_EQ(r.SessionVar("permissiongroup"), c.Group) << c.File;
    const std::vector<Form> forms = FormsOf(VisibleText(r.Body, c.File));
    ASSERT_EQ(forms.size(), 1u) << c.File;
    EXPECT_EQ(forms[0].Action, "permissions_server.vxcmd");
    size_t groupFields = 0;
    for (const std::string& f : forms[0].Fields)
      if (f.rfind(std::string(c.Group) + "_up", 0) == 0) ++groupFields;
    EXPECT_EQ(groupFields, c.Fields) << c.File;
    EXPECT_EQ(forms[0].Fields.size(), c.Fields + 2) << c.File;  // and the group's own name and the token
    EXPECT_EQ(forms[0].Fields.count("vxtoken"), 1u) << c.File;
    EXPECT_NE(r.Body.find(std::string("name=\"permissiongroup\" value=\"") + c.Group + "\""), std::string::npos);
  }
}

TEST_F(SitePagesTest, LinksPointAtCommandsPagesAndImagesThatExist) {
  const std::set<std::string> commands = {
      "login",         "logout",        "select_server",      "add_server",     "stop_server",
      "start_server",  "ask_delete_server", "delete_server",  "settings_basic", "ask_delete_sclient",
      "delete_sclient", "add_sclient",  "edit_sclient",       "permissions_server", "settings_server",
      "ask_delete_client", "delete_client", "add_client",     "edit_client",
      "player_message", "player_move",  "player_kick",        "player_ban",     "ban_add",
      "ban_delete",    "ban_clear",     "channel_set",        "player_kick_channel",
      "channel_create", "channel_edit", "channel_delete"};
  static const std::regex refRe("(?:href|src|action)=\"([^\"#?]*)[^\"]*\"", std::regex::icase);
  std::set<std::string> seenCommands;
  for (Visitor v : {Visitor::LoggedOut, Visitor::SuperRunning, Visitor::ServerAdminStopped}) {
    for (const PageCase& page : Pages()) {
      FakeRequest r = RequestFor(v, page);
      ASSERT_TRUE(engine.Progress_FILE(kDocRoot + "/" + page.File, r));
      const std::string visible = VisibleText(r.Body, page.File);
      for (auto it = std::sregex_iterator(visible.begin(), visible.end(), refRe); it != std::sregex_iterator();
           ++it) {
        const std::string target = (*it)[1];
        if (target.empty() || target.rfind("http", 0) == 0) continue;
        const std::string lower = Lower(target);
        if (lower.size() > 6 && lower.substr(lower.size() - 6) == ".vxcmd") {
          const std::string name = lower.substr(0, lower.size() - 6);
          EXPECT_TRUE(commands.count(name)) << page.File << " sends unknown command " << target;
          seenCommands.insert(name);
        } else {
          EXPECT_TRUE(fs::is_regular_file(kDocRoot + "/" + target)) << page.File << " links to missing " << target;
        }
      }
    }
  }
  // Every command a person needs is reachable from some page (the delete
  // commands are reached through the choice box the ask commands answer).
  for (const char* c : {"login", "logout", "select_server", "add_server", "stop_server", "start_server",
                        "ask_delete_server", "settings_basic", "ask_delete_sclient", "add_sclient", "edit_sclient",
                        "permissions_server", "settings_server", "ask_delete_client", "add_client", "edit_client",
                        "ban_add", "ban_clear", "player_message", "player_move", "player_kick", "player_ban",
                        "player_kick_channel", "channel_create", "channel_edit", "channel_delete"})
    EXPECT_TRUE(seenCommands.count(c)) << c;
}

TEST_F(SitePagesTest, HostileNamesShowAsText) {
  const struct {
    const char* File;
    Visitor Who;
    std::map<std::string, std::string> Params;
    std::vector<std::string> Shown;  // escaped forms that must appear
  } cases[] = {
      {"players.html", Visitor::SuperRunning, {},
       {">&lt;script&gt;nick&lt;/script&gt;</td>", ">&lt;script&gt;login&lt;/script&gt;</td>",
        "<option value=\"1\" selected>&lt;script&gt;room&lt;/script&gt;</option>"}},
      {"channels.html", Visitor::SuperRunning, {},
       {">&lt;script&gt;topic&lt;/script&gt;</td>", ">&lt;script&gt;nick&lt;/script&gt;</td>",
        ">&lt;script&gt;about&lt;/script&gt;</textarea>"}},
      {"index.html", Visitor::SuperRunning, {},
       {"&lt;script&gt;alert(1)&lt;/script&gt;", "plain &#34;quoted&#34; &amp; co",
        "Hi &#34;all&#34; &amp; &lt;script&gt;welcome()&lt;/script&gt;", "&lt;script&gt;me&lt;/script&gt;"}},
      {"server_settings.html", Visitor::ServerAdminStopped, {},
       {"value=\"&lt;script&gt;alert(1)&lt;/script&gt;\"", "value=\"p&amp;&#34;&lt;script&gt;\"",
        "value=\"http://x/?a=1&amp;b=&#34;2&#34;\""}},
      {"accounts.html", Visitor::ServerAdminStopped, {},
       {"<td>&lt;script&gt;bob&lt;/script&gt;</td>", "value=\"eve &amp; &#34;mallory&#34;\""}},
      {"account_edit.html", Visitor::ServerAdminStopped, {{"clientid", "11"}},
       {"name=\"CLIENT\" value=\"&lt;script&gt;bob&lt;/script&gt;\""}},
      {"superadmins.html", Visitor::SuperNoServer, {}, {"<td>super&lt;b&gt;&amp;&#34;x&#34;</td>"}},
      {"basic_settings.html", Visitor::SuperNoServer, {},
       {"value=\"&lt;script&gt;isp&lt;/script&gt;\"", "value=\"a&amp;b@example.org\"",
        "<option value=\"4428\" selected>Germany</option>"}},
      {"error_box.html", Visitor::SuperNoServer,
       {{"error_text", "a <script>x</script> & \"q\""}, {"error_url", "javascript:alert(1)"}},
       {"a &lt;script&gt;x&lt;/script&gt; &amp; &#34;q&#34;", "href=\"index.html\""}},
      {"choice_box.html", Visitor::ServerAdminStopped,
       {{"choice_text", "delete <script>?"}, {"choice_url_yes", "DELETE_CLIENT.VXCMD?client=a&b"}},
       {"delete &lt;script&gt;?", "href=\"DELETE_CLIENT.VXCMD?client=a&amp;b\""}},
  };
  for (const auto& c : cases) {
    FakeRequest r = RequestFor(c.Who, {c.File, c.Params});
    ASSERT_TRUE(engine.Progress_FILE(kDocRoot + "/" + c.File, r));
    for (const std::string& s : c.Shown) EXPECT_NE(r.Body.find(s), std::string::npos) << c.File << ": " << s;
    EXPECT_EQ(Lower(WithoutOwnScript(r.Body)).find("<script"), std::string::npos) << c.File;
  }
}

// A command that another site makes the browser send lacks the token, so
// every form and link of ours that sends one must carry it: a form in a
// hidden field, a link as a query parameter. Only the login and the logout
// go without.
TEST_F(SitePagesTest, EveryCommandFormAndLinkCarriesTheSessionToken) {
  static const std::regex formRe("<form[^>]*action=\"([^\"]*\\.vxcmd)\"[^>]*>([\\s\\S]*?)</form>", std::regex::icase);
  static const std::regex linkRe("href=\"([^\"]*\\.vxcmd)([^\"]*)\"", std::regex::icase);
  size_t forms = 0, links = 0;
  for (Visitor v : {Visitor::SuperNoServer, Visitor::SuperRunning, Visitor::ServerAdminStopped}) {
    for (const PageCase& page : Pages()) {
      FakeRequest r = RequestFor(v, page);
      ASSERT_TRUE(engine.Progress_FILE(kDocRoot + "/" + page.File, r));
      const std::string visible = VisibleText(r.Body, page.File);
      const std::string where = std::string(page.File) + " for " + VisitorName(v);
      for (auto it = std::sregex_iterator(visible.begin(), visible.end(), formRe); it != std::sregex_iterator(); ++it) {
        if (Lower((*it)[1]) == "login.vxcmd") continue;
        ++forms;
        EXPECT_NE(std::string((*it)[2]).find("<input type=\"hidden\" name=\"vxtoken\" value=\"" + r.Token + "\">"),
                  std::string::npos)
            << where << ": " << (*it)[1];
      }
      for (auto it = std::sregex_iterator(visible.begin(), visible.end(), linkRe); it != std::sregex_iterator(); ++it) {
        if (Lower((*it)[1]) == "logout.vxcmd") continue;
        ++links;
        EXPECT_NE(std::string((*it)[2]).find("vxtoken=" + r.Token), std::string::npos) << where << ": " << (*it)[1];
      }
    }
  }
  EXPECT_GT(forms, 0u);
  EXPECT_GT(links, 0u);
}

TEST_F(SitePagesTest, ServerListShowsStateAndActions) {
  FakeRequest r = RequestFor(Visitor::SuperRunning, {"index.html", {}});
  ASSERT_TRUE(engine.Progress_FILE(kDocRoot + "/index.html", r));
  const std::string visible = VisibleText(r.Body, "index.html");
  const std::string token = "&amp;vxtoken=" + r.Token;
  EXPECT_NE(visible.find("href=\"stop_server.vxcmd?serverid=7" + token + "\"><img src=\"gfx/server-run.png\""),
            std::string::npos);
  EXPECT_NE(visible.find("href=\"start_server.vxcmd?serverid=8" + token + "\"><img src=\"gfx/server-stop.png\""),
            std::string::npos);
  EXPECT_NE(visible.find("select_server.vxcmd?serverid=8" + token + "\""), std::string::npos);
  EXPECT_NE(visible.find("ask_delete_server.vxcmd?serverid=8" + token + "\""), std::string::npos);
  EXPECT_NE(visible.find("1D 01:01:01"), std::string::npos);  // the running server's figures
  // A server admin sees no server list, only the stopped server's facts.
  FakeRequest admin = RequestFor(Visitor::ServerAdminStopped, {"index.html", {}});
  ASSERT_TRUE(engine.Progress_FILE(kDocRoot + "/index.html", admin));
  const std::string adminVisible = VisibleText(admin.Body, "index.html");
  EXPECT_EQ(adminVisible.find("server_manager"), std::string::npos);
  EXPECT_EQ(adminVisible.find("stop_server.vxcmd"), std::string::npos);
  EXPECT_EQ(adminVisible.find("Running for"), std::string::npos);
  EXPECT_NE(adminVisible.find("is not running"), std::string::npos);
  EXPECT_EQ(data.ServerReads, 1);  // only the superadmin's page read the server list
}

}  // namespace
}  // namespace vx
