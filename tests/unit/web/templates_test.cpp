// The page engine on small fixtures: text helpers, include directives,
// comment markers, every placeholder table, the list builders, the message
// boxes and the escaping of values from outside.
#include "web/templates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/datetime.h"
#include "process/log.h"
#include "process/settings.h"
#include "process/version.h"
#include "test_support.h"
#include "web_fakes.h"

namespace vx {
namespace {

// The pattern is matched without case in both directions: an upper-case pattern finds %%x%% and a
// lower-case one finds %%X%%. With All false only the leftmost match changes, and the later marker
// keeps its own spelling. The row that replaces a marker by itself would not end if the search
// went on inside the inserted value instead of behind it.
TEST(TemplateText, ReplaceTextMatchesWithoutCaseAndReplacesFirstOrAll) {
  const struct {
    const char* Text;
    const char* Pattern;
    const char* Value;
    bool All;
    const char* Expected;
  } cases[] = {
      {"a %%X%% b %%x%% c", "%%X%%", "1", true, "a 1 b 1 c"},
      {"a %%X%% b %%x%% c", "%%x%%", "1", false, "a 1 b %%x%% c"},
      {"a %%X%% b", "%%X%%", "", true, "a  b"},  // empty value removes
      {"%%X%%", "%%X%%", "%%X%%", true, "%%X%%"},  // inserted value not searched again
      {"no marker", "%%X%%", "1", true, "no marker"},
      {"%%X%%%%X%%", "%%X%%", "ab", true, "abab"},
      {"\xC9%%x%%\xE9", "%%X%%", "-", true, "\xC9-\xE9"},  // other bytes pass untouched
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceText(c.Text, c.Pattern, c.Value, c.All), c.Expected) << c.Text;
}

// HtmlEscape turns the double quote and "%" into numeric references but leaves the apostrophe and
// high bytes alone, so its result fits text and double-quoted attributes. UrlEncodeValue works
// byte by byte without converting the character set: 0xE9 becomes one %E9. It writes a space as
// %20, not "+".
TEST(TemplateText, EscapingAndEncoding) {
  EXPECT_EQ(HtmlEscape("<script>alert(\"x&y\")</script>"),
            "&lt;script&gt;alert(&#34;x&amp;y&#34;)&lt;/script&gt;");
  EXPECT_EQ(HtmlEscape("&lt;"), "&amp;lt;");  // "&" first, so nothing is escaped twice
  // The percent sign is escaped because values are inserted into pages that later steps still
  // search for markers. ValuesNeverFormMarkers checks the same rule on a whole page.
  EXPECT_EQ(HtmlEscape("100% %%SERVERPASSWORD%%"), "100&#37; &#37;&#37;SERVERPASSWORD&#37;&#37;");
  EXPECT_EQ(HtmlEscape("R\xE9union it's"), "R\xE9union it's");
  EXPECT_EQ(UrlEncodeValue("a b&c=d?e#f/g%h~i.j-k_l"), "a%20b%26c%3Dd%3Fe%23f%2Fg%25h~i.j-k_l");
  EXPECT_EQ(UrlEncodeValue("\xE9"), "%E9");
}

// The day part appears from 86400 seconds on, so 86399 is the last value without it. 90061 is
// 86400 + 3600 + 60 + 1, one of each unit, which would show up swapped or dropped fields.
TEST(TemplateText, UptimeFormats) {
  EXPECT_EQ(FormatUptime(59), "00:00:59");
  EXPECT_EQ(FormatUptime(3600 + 61), "01:01:01");
  EXPECT_EQ(FormatUptime(86399), "23:59:59");
  EXPECT_EQ(FormatUptime(90061), "1D 01:01:01");
  EXPECT_EQ(FormatUptime(10 * 86400), "10D 00:00:00");
}

// A target that names a scheme or a host is replaced as a whole by index.html; no path is cut out
// of it. A colon or a double slash behind the "?" is plain data and passes. Leading blanks are
// dropped before the check, and backslashes and tabs are covered because browsers read a backslash
// as a slash and drop tabs inside a URL.
TEST(TemplateText, BoxLinksAcceptOnlyPathsOfTheSite) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"index.html", "index.html"},
      {"server_settings.html?x=1:2", "server_settings.html?x=1:2"},
      {"/server_add.html?a=b//c", "/server_add.html?a=b//c"},
      {"DELETE_CLIENT.VXCMD?client=a:b", "DELETE_CLIENT.VXCMD?client=a:b"},
      {" index.html", "index.html"},
      {"http://127.0.0.1:14534/index.html", "index.html"},
      {"http://evil.example/", "index.html"},
      {"HTTPS://host/x", "index.html"},
      {"//evil.example/x", "index.html"},
      {"/\\evil.example/x", "index.html"},
      {"\\\\evil.example", "index.html"},
      {"/\t/evil.example", "index.html"},
      {" //evil.example", "index.html"},
      {"", "index.html"},
      {"javascript:alert(1)", "index.html"},
      {" JavaScript:alert(1)", "index.html"},
      {"java\tscript:alert(1)", "index.html"},
      {"data:text/html,<b>x</b>", "index.html"},
      {"vbscript:x", "index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeBoxURL(c.In), c.Out) << c.In;
}

// The counts are the permissions a group's form shows, not those it holds. GroupPermissionBlocks
// expects the same six numbers as input fields, so a change to the offered sets has to be made in
// both tables.
TEST(TemplateText, OfferedPermissionsPerGroup) {
  const struct {
    TUserGroup Group;
    size_t Count;
  } cases[] = {{ugSA, 57}, {ugCA, 26}, {ugOP, 26}, {ugV, 26}, {ugRegisterred, 62}, {ugAnonymous, 40}};
  for (const auto& c : cases) EXPECT_EQ(OfferedPermissions(c.Group).size(), c.Count) << UserGroupName(c.Group);
  const auto anon = OfferedPermissions(ugAnonymous);
  EXPECT_NE(std::find(anon.begin(), anon.end(), upAdminMovePlayer), anon.end());
  EXPECT_EQ(std::find(anon.begin(), anon.end(), upAdminBanIp), anon.end());
  const auto sa = OfferedPermissions(ugSA);
  // SelectServer sets this permission for ugSA all the same, so that the form test can show that a
  // set permission which is not offered gets no field.
  EXPECT_EQ(std::find(sa.begin(), sa.end(), upAdminAddServer), sa.end());
  EXPECT_TRUE(std::is_sorted(sa.begin(), sa.end()));
}

// The box functions send no page themselves. They redirect to a box page and pass title, text and
// links as query parameters, which SetVariables later puts into placeholders such as
// %%ERROR_TEXT%%. Each value has to be encoded on its own, or an "&" in a user name would start a
// new parameter.
TEST(MessageBoxes, RedirectWithPercentEncodedValues) {
  FakeRequest r;
  DisplayError(r, "error occured", "a & b = c? #1", "index.html");
  EXPECT_EQ(r.RedirectedTo,
            "error_box.html?error_title=error%20occured&error_text=a%20%26%20b%20%3D%20c%3F%20%231"
            "&error_url=index.html");
  // The link is encoded but otherwise carried as given, even when it is absolute. The replacement
  // by index.html belongs to the filling of the box page, as BoxFieldsUserAndTime shows for
  // error_url.
  DisplayOK(r, "operation successfully", "the user x&y was added to server", "http://h/p.html?a=1&b=2");
  EXPECT_EQ(r.RedirectedTo,
            "ok_box.html?ok_title=operation%20successfully&ok_text=the%20user%20x%26y%20was%20added%20to%20server"
            "&ok_url=http%3A%2F%2Fh%2Fp.html%3Fa%3D1%26b%3D2");
  DisplayChoice(r, "please choose", "you really want do delete a&b", "DELETE_CLIENT.VXCMD?client=a&b", "index.html",
                "yes", "no");
  EXPECT_EQ(r.RedirectedTo,
            "choice_box.html?choice_title=please%20choose&choice_text=you%20really%20want%20do%20delete%20a%26b"
            "&choice_url_yes=DELETE_CLIENT.VXCMD%3Fclient%3Da%26b&choice_url_no=index.html"
            "&choice_yes=yes&choice_no=no");
  // The same request takes all three calls: RedirectedTo holds the latest target, while Redirects
  // counts one for each call.
  EXPECT_EQ(r.Redirects, 3);
}

// Each test gets a new fixture object, and with it an empty template directory, empty fake data
// and a request without session or parameters. A test writes the templates it needs, fills in data
// and req, and then runs the engine over a page text.
class TemplateEngineTest : public ::testing::Test {
 protected:
  // Settings is process-wide and outlives the fixture. It is reset before the test so that earlier
  // changes do not count, and again afterwards so that the values set here do not reach other
  // tests.
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }

  void Write(const std::string& name, const std::string& text) { vxtest::WriteFile(dir.File(name), text); }
  // Includes are expanded before the variables are filled, so placeholders inside an included file
  // are filled too. SetVariables also writes to the request: it can set permissiongroup in the
  // session and redirect to an error box.
  std::string Fill(const std::string& page) { return engine.SetVariables(engine.ParseCommands(page), req); }

  // A selected server (id 7) with a name, codecs and permission sets.
  void SelectServer(uint16_t flags = 5) {
    ServerSettings s;
    s.ServerID = 7;
    s.UDPPort = 8800;
    s.ServerName = "Seven";
    s.WelcomeMessage = "hello";
    s.MaxUsers = 32;
    s.ServerPassword = "pw";
    // The tests use three values: 5 makes a clan server, 6 a public server, and 4 neither of the
    // two.
    s.ServerFlags = flags;
    // Entries 0 and 12 are the two codecs that come out checked in SettingsOfTheSelectedServer;
    // the other two asked for there stay empty.
    s.AllowedCodecs[0] = true;
    s.AllowedCodecs[12] = true;
    s.WebLinkURL = "http://link";
    s.WebPostURL = "http://post";
    s.GroupPermissions[ugSA].Set(upAdminEditServerName);
    s.GroupPermissions[ugSA].Set(upAdminAddServer);  // set, but never offered for ugSA
    s.GroupPermissions[ugRegisterred].Set(upAccessVoice);
    // This makes the server selected but not running. The settings are found in the request under
    // the number 7, whereas the running state comes from data.Running under the text "7", which a
    // test has to add itself.
    req.Servers[7] = s;
    req.Session["serverid"] = "7";
  }

  // The order of these members matters: engine is built from dir and data, and members are
  // initialised in the order of their declaration.
  vxtest::TempDir dir;
  FakeData data;
  TTemplateEngine engine{dir.Path(), data};
  FakeRequest req;
};

// LF, CR LF and a single CR each end a line, and each line is written back with CR LF, the last
// one even if the file had no line end there. An empty file therefore stays empty, while "\n\n"
// gives two empty lines.
TEST_F(TemplateEngineTest, LoadFileJoinsLinesWithCrLf) {
  const struct {
    const char* Content;
    const char* Expected;
  } cases[] = {{"a\nb", "a\r\nb\r\n"},       {"a\r\nb\r\n", "a\r\nb\r\n"}, {"a\rb\r", "a\r\nb\r\n"},
               {"", ""},                     {"\n\n", "\r\n\r\n"},         {"x", "x\r\n"}};
  for (const auto& c : cases) {
    Write("f.txt", c.Content);
    EXPECT_EQ(engine.LoadFile("f.txt"), c.Expected) << c.Content;
  }
  // A missing file reads like an empty one, so a caller that has to tell them apart needs
  // FileCheck.
  EXPECT_EQ(engine.LoadFile("missing.txt"), "");
  EXPECT_TRUE(engine.FileCheck("f.txt"));
  EXPECT_FALSE(engine.FileCheck("missing.txt"));
  EXPECT_FALSE(engine.FileCheck(""));  // the root itself is no file
}

// The line ends in the expected texts come from LoadFile, since a.inc holds just "A". In the
// nested case b.inc loads as "[", the directive, "]" and CR LF; the inner "A" brings its own CR
// LF, which gives "[A\r\n]\r\n".
TEST_F(TemplateEngineTest, IncludeDirectives) {
  Write("a.inc", "A");
  Write("b.inc", "[%%INCLUDE%a.inc%]");
  const struct {
    const char* Page;
    const char* Expected;
  } cases[] = {
      {"x%%INCLUDE%a.inc%y", "xA\r\ny"},
      {"%%INCLUDE%a.inc%%%INCLUDE%a.inc%", "A\r\nA\r\n"},  // the same directive twice
      {"%%include%a.inc%", "%%include%a.inc%"},            // lower case is no directive
      {"x%%INCLUDE%missing.inc%y", "xy"},                   // a missing file leaves nothing
      {"%%INCLUDE%b.inc%", "[A\r\n]\r\n"},                  // nested
      {"x%%INCLUDE%a.inc", "x%%INCLUDE%a.inc"},             // no closing "%": left as text
      {"%%INCLUDE%a.inc%%%INCLUDE%a.inc", "A\r\n%%INCLUDE%a.inc"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.ParseCommands(c.Page), c.Expected) << c.Page;
}

// Files that include themselves or each other must not hang the server. The nesting depth ends a
// simple loop; a limit on the number of includes ends a loop that branches.
TEST_F(TemplateEngineTest, IncludeLoopsEnd) {
  Write("self.inc", "s%%INCLUDE%self.inc%");
  Write("ping.inc", "p%%INCLUDE%pong.inc%");
  Write("pong.inc", "q%%INCLUDE%ping.inc%");
  Write("twice.inc", "%%INCLUDE%twice.inc%%%INCLUDE%twice.inc%");
  const std::string self = engine.ParseCommands("%%INCLUDE%self.inc%");
  // Each level adds one "s", so the count equals the depth. It is exact because the directive left
  // over at the limit, whose file name also holds an "s", is removed and not kept as text.
  EXPECT_EQ(CountOf(self, "s"), static_cast<size_t>(TTemplateEngine::kMaxIncludeDepth));
  EXPECT_EQ(self.find("%%INCLUDE%"), std::string::npos);
  const std::string pingPong = engine.ParseCommands("%%INCLUDE%ping.inc%");
  // The two files take turns, so their letters together make up the depth. How it is split between
  // them depends on whether the limit is odd or even.
  EXPECT_EQ(CountOf(pingPong, "p") + CountOf(pingPong, "q"), static_cast<size_t>(TTemplateEngine::kMaxIncludeDepth));
  // A file that includes itself twice would double at every level; the
  // count limit ends it.
  EXPECT_EQ(engine.ParseCommands("%%INCLUDE%twice.inc%").find("%%INCLUDE%"), std::string::npos);
}

TEST_F(TemplateEngineTest, CommentMarkersBySessionState) {
  // A COMMENT_ON marker hides its part when the named state is true: the part in
  // COMMENT_ON_SUPERADMIN is commented out for a superadmin and shown to others. A pair whose
  // state is false is removed and its content stays. The one lower-case marker shows that case
  // does not matter.
  const std::string page =
      "%!COMMENT_ON_SUPERADMIN!%S%!COMMENT_OFF_SUPERADMIN!%|"
      "%!comment_on_not_superadmin!%N%!COMMENT_OFF_NOT_SUPERADMIN!%|"
      "%!COMMENT_ON_SERVER_SELECTED!%s%!COMMENT_OFF_SERVER_SELECTED!%|"
      "%!COMMENT_ON_SERVER_NOT_SELECTED!%n%!COMMENT_OFF_SERVER_NOT_SELECTED!%|"
      "%!COMMENT_ON_SERVER_NOT_RUNNING!%%%CURRENTUSERS%%%!COMMENT_OFF_SERVER_NOT_RUNNING!%";

  // A server admin with a stopped server: the superadmin part is hidden,
  // so is the statistics part, whose placeholder stays as it is.
  SelectServer();
  EXPECT_EQ(Fill(page), "S|<!--N-->|<!--s-->|n|<!--%%CURRENTUSERS%%-->");

  // The same server running.
  data.Running["7"].Players = 3;
  // The entry in data.Running is what makes the server run; operator[] creates it here. The
  // markers then vanish and the statistics placeholder is filled with the 3 players.
  EXPECT_EQ(Fill(page), "S|<!--N-->|<!--s-->|n|3");

  // A superadmin without a selected server: the running markers are not
  // touched, and sit inside the hidden not-selected part.
  req.Session.erase("serverid");
  req.Session["superadmin"] = "1";
  EXPECT_EQ(Fill(page),
            "<!--S-->|N|s|<!--n-->|%!COMMENT_ON_SERVER_NOT_RUNNING!%%%CURRENTUSERS%%"
            "%!COMMENT_OFF_SERVER_NOT_RUNNING!%");
}

// These values need neither a login nor a selected server. Flags turn into "checked" or nothing,
// ready to stand inside an input tag, and texts are escaped, so the "&" of the link arrives as
// "&amp;".
TEST_F(TemplateEngineTest, ProcessWidePlaceholders) {
  Settings.AdminEmail = "admin@example.org";
  Settings.ISPLinkURL = "http://isp/?a=1&b=2";
  Settings.ISPName = "<b>ISP</b>";
  Settings.PostURL = "http://post";
  Settings.GFXURL = "http://gfx";
  Settings.SpamMaxCommands = 12;
  Settings.SpamInSeconds = 3;
  Settings.ListPublic = true;
  Settings.WebPostEnabled = false;
  const std::string page =
      "%%SERVER_VERSION%%|%%BASIC_ADMINEMAIL%%|%%BASIC_ISPLINKURL%%|%%basic_ispname%%|%%WEBPOST_POSTURL%%|"
      "%%HOSTER_GFX_URL%%|%%SPAM_MAXCOMMANDS%%|%%SPAM_INSECONDS%%|[%%BASIC_LISTPUBLIC%%]|[%%WEBPOST_ENABLED%%]|"
      "%%SERVERVERSIONMAJOR%%.%%SERVERVERSIONMINOR%%.%%SERVERVERSIONRELEASE%%.%%SERVERVERSIONBUILD%%";
  EXPECT_EQ(Fill(page), "v2.0.r23.b19 " + HtmlEscape(PlatformTag) +
                            "|admin@example.org|http://isp/?a=1&amp;b=2|&lt;b&gt;ISP&lt;/b&gt;|http://post|"
                            "http://gfx|12|3|[checked]|[]|2.0.23.19");
  EXPECT_EQ(data.ServerReads + data.AccountReads, 0);  // no lists asked for, no reads
}

// The byte count of 5000000000 does not fit in 32 bits and would come out wrong if it passed
// through a narrower type. Bandwidths are rounded to whole numbers: 1.4 gives 1, 1.6 gives 2 and
// 0.2 gives 0. The 2.5 gives 3, so a half goes up and not to the even neighbour.
TEST_F(TemplateEngineTest, StatisticsOfTheRunningServer) {
  SelectServer();
  TServerStatistics& st = data.Running["7"];
  st.PacketsSent = 10;
  st.BytesSent = 5000000000ULL;
  st.PacketsReceived = 11;
  st.BytesReceived = 1234;
  st.BandwidthInLastSecond = 1.4;
  st.BandwidthInLastMinute = 1.6;
  st.BandwidthOutLastSecond = 2.5;
  st.BandwidthOutLastMinute = 0.2;
  st.UptimeSeconds = 90061;
  st.Players = 4;
  st.Channels = 6;
  EXPECT_EQ(Fill("%%SERVERPACKETSSEND%%|%%SERVERBYTESSEND%%|%%SERVERPACKETSRECEIVED%%|%%SERVERBYTESRECEIVED%%|"
                 "%%SERVERBWLASTSECIN%%|%%SERVERBWLASTMININ%%|%%SERVERBWLASTSECOUT%%|%%SERVERBWLASTMINOUT%%|"
                 "%%SERVERUPTIME%%|%%CURRENTUSERS%%|%%SERVERUSERSONLINE%%|%%CURRENTCHANNELS%%|%%SERVERCHANNELS%%"),
            "10|5000000000|11|1234|1|2|3|0|1D 01:01:01|4|4|6|6");
}

// The platform placeholder is replaced by an empty text, hence the "[]" behind the name. For a
// server type that is neither clan nor public, the two selected-placeholders stay in the page as
// they are.
TEST_F(TemplateEngineTest, SettingsOfTheSelectedServer) {
  const std::string page =
      "%%SERVERID%%|%%SERVERNAME%%|[%%SERVERPLATFORM%%]|%%SERVERWELCOMEMESSAGE%%|%%SERVERMAXUSERS%%|"
      "%%SERVERPASSWORD%%|%%SERVERWEBPOSTLINKURL%%|%%SERVERWEBPOSTPOSTURL%%|%%SERVERUDPPORT%%|"
      "[%%SERVERCFG_CODEC_Celp51_SELECTED%%][%%SERVERCFG_CODEC_Celp63_SELECTED%%]"
      "[%%SERVERCFG_CODEC_WindowsCELP52_SELECTED%%][%%SERVERCFG_CODEC_SPEEX24600_SELECTED%%]|"
      "%%SERVERTYPE%%|[%%SERVERCFG_SERVERTYPE_CLANSERVER_SELECTED%%][%%SERVERCFG_SERVERTYPE_PUBLICSERVER_SELECTED%%]";
  SelectServer(5);
  EXPECT_EQ(Fill(page),
            "7|Seven|[]|hello|32|pw|http://link|http://post|8800|[checked][][][checked]|Clan Server|[selected][]");
  SelectServer(6);
  // The text from the last "|" on is just the pair of selected-fields, so the rest of the page
  // need not be repeated for the second server type.
  EXPECT_EQ(Fill(page).substr(Fill(page).rfind('|')), "|[][selected]");
  EXPECT_NE(Fill(page).find("|Public Server|"), std::string::npos);
  SelectServer(4);  // neither clan nor public
  EXPECT_NE(Fill(page).find("|Invalid Server Type|[%%SERVERCFG_SERVERTYPE_CLANSERVER_SELECTED%%]"
                            "[%%SERVERCFG_SERVERTYPE_PUBLICSERVER_SELECTED%%]"),
            std::string::npos);

  // Without a selected server only the name is removed.
  req.Session.erase("serverid");
  EXPECT_EQ(Fill("[%%SERVERNAME%%]%%SERVERID%%"), "[]%%SERVERID%%");
}

// A serverid that is no number still runs the server step: %%SERVERID%% becomes 0, whereas it
// stays in the page when nothing is selected. The user name behind it shows that the later steps
// run as well; it is empty because the session has none.
TEST_F(TemplateEngineTest, SelectedServerThatCannotBeReadStillFillsThePage) {
  req.Session["serverid"] = "not a number";
  EXPECT_EQ(Fill("[%%SERVERNAME%%]%%SERVERID%%|%%LOGGEDINUSERNAME%%"), "[]0|");
}

TEST_F(TemplateEngineTest, ASelectionWhoseServerIsGoneSelectsNothing) {
  // Server 9 was selected and has been deleted since: its settings read as
  // the zero record.
  req.Session["serverid"] = "9";
  // The account id makes the page ask for a client too, so the fill must also get through that
  // step without a server behind the selection.
  req.Params["clientid"] = "1";
  EXPECT_EQ(Fill("%!COMMENT_ON_SERVER_SELECTED!%s%!COMMENT_OFF_SERVER_SELECTED!%|"
                 "%!COMMENT_ON_SERVER_NOT_SELECTED!%n%!COMMENT_OFF_SERVER_NOT_SELECTED!%|[%%SERVERNAME%%]"),
            "s|<!--n-->|[]");
}

// The account is looked up by clientid among those of the selected server, here the list under key
// 7. Day 5 and month 3 differ so that a swapped date would show.
TEST_F(TemplateEngineTest, AccountChosenByClientId) {
  SelectServer();
  TAccountRow a;
  a.ID = 42;
  a.LoginName = "bob&<i>";
  a.Created = EncodeDateTime({2024, 3, 5, 6, 7, 8, 0});
  a.PlayerPrivileges = 1;
  data.Accounts[7] = {a};
  req.Params["clientid"] = "42";
  const std::string page =
      "%%SELECTED_CLIENT_LOGINNAME%%|%%SELECTED_CLIENT_REGISTERED%%|%%SELECTED_CLIENT_ID%%|[%%SELECTED_CLIENT_SERVERADMIN%%]";
  EXPECT_EQ(Fill(page), "bob&amp;&lt;i&gt;|05-03-2024 06:07:08|42|[checked]");
  // The value 4 is not zero and still leaves the box empty, so the server admin mark depends on
  // the particular value and not on there being any privilege.
  data.Accounts[7][0].PlayerPrivileges = 4;
  EXPECT_EQ(Fill(page), "bob&amp;&lt;i&gt;|05-03-2024 06:07:08|42|[]");
  // An unknown id leaves the placeholders standing instead of filling them with empty texts.
  req.Params["clientid"] = "43";  // no such account: nothing filled
  EXPECT_EQ(Fill(page), page);
}

// No server is selected and the fake data holds no account, so name and id can come only from the
// request parameters. Without the client parameter the name placeholder stays.
TEST_F(TemplateEngineTest, SuperadminSelectedClientComesFromTheRequest) {
  req.Session["superadmin"] = "1";
  req.Params["client"] = "root\"x";
  req.Params["clientid"] = "3";
  EXPECT_EQ(Fill("%%SELECTED_CLIENT_LOGINNAME%%/%%SELECTED_CLIENT_ID%%"), "root&#34;x/3");
  req.Params.erase("client");
  EXPECT_EQ(Fill("%%SELECTED_CLIENT_LOGINNAME%%"), "%%SELECTED_CLIENT_LOGINNAME%%");
}

// Missing titles and texts become empty, but a missing link becomes index.html, as
// %%CHOICE_URL_NO%% shows. Links go through the path check first and are then escaped, so the "&"
// in ok_url is kept as "&amp;".
TEST_F(TemplateEngineTest, BoxFieldsUserAndTime) {
  req.Params["error_title"] = "error occured";
  req.Params["error_text"] = "a & b <script>";
  req.Params["error_url"] = "javascript:alert(1)";
  req.Params["ok_url"] = "server_settings.html?a=1&b=2";
  req.Params["choice_url_yes"] = "DELETE_CLIENT.VXCMD?client=a\"b";
  req.Params["choice_yes"] = "yes";
  req.Session["username"] = "ad<min>";
  const std::string out = Fill(
      "%%ERROR_TITLE%%|%%ERROR_TEXT%%|%%ERROR_URL%%|%%OK_TITLE%%|%%OK_TEXT%%|%%OK_URL%%|%%CHOICE_TITLE%%|"
      "%%CHOICE_TEXT%%|%%CHOICE_URL_YES%%|%%CHOICE_YES%%|%%CHOICE_URL_NO%%|%%CHOICE_NO%%|%%LOGGEDINUSERNAME%%|"
      "%%CURRENT_DATETIME%%");
  const std::string head =
      "error occured|a &amp; b &lt;script&gt;|index.html|||server_settings.html?a=1&amp;b=2|||"
      "DELETE_CLIENT.VXCMD?client=a&#34;b|yes|index.html||ad&lt;min&gt;|";
  ASSERT_EQ(out.substr(0, head.size()), head);
  // The current time cannot be compared with a fixed text, so only its length is checked: the
  // pattern and the output both have 19 characters.
  EXPECT_EQ(out.size(), head.size() + std::string("dd-mm-yyyy hh:nn:ss").size());
}

TEST_F(TemplateEngineTest, ValuesNeverFormMarkers) {
  // A name that spells a placeholder or a comment marker is shown as text;
  // later steps must not expand it.
  SelectServer();
  req.Servers[7].ServerName = "%%SERVERPASSWORD%% %!COMMENT_ON_SERVER_NOT_SELECTED!%";
  req.Session["username"] = "%%SERVERPASSWORD%%";
  const std::string out = Fill("%%SERVERNAME%%|%%LOGGEDINUSERNAME%%");
  // "pw" is the password that SelectServer sets. It would appear here if either name were expanded
  // as a placeholder in a later step.
  EXPECT_EQ(out.find("pw"), std::string::npos);
  EXPECT_EQ(out.find("<!--"), std::string::npos);
  EXPECT_EQ(out, "&#37;&#37;SERVERPASSWORD&#37;&#37; &#37;!COMMENT_ON_SERVER_NOT_SELECTED!&#37;|"
                 "&#37;&#37;SERVERPASSWORD&#37;&#37;");
}

// The row template is filled once per server and the rows are joined; the line end of each comes
// from LoadFile. The running state picks the link: server 1 runs and gets the stop link, server 2
// is stopped and gets the start link. Both links carry the token of the request.
TEST_F(TemplateEngineTest, ServerListRows) {
  Write("server_manager_servers_list.html", "<tr><td>%%SERVER_RUNNING%%</td><td>%%SERVER_ID%%</td>"
                                            "<td>%%SERVER_NAME%%</td><td>%%SERVER_UDPPORT%%</td></tr>");
  data.ServerRows = {{1, "One", 8767, true}, {2, "<b>Two</b>", 8768, false}};
  req.Session["superadmin"] = "1";
  EXPECT_EQ(Fill("<table>%!SERVER_LIST!%</table>"),
            "<table><tr><td><a href=\"stop_server.vxcmd?serverid=1&amp;vxtoken=" + req.Token +
                "\"><img src=\"gfx/server-run.png\" "
            "alt=\"Stop Server\" border=\"0\"></a></td><td>1</td><td>One</td><td>8767</td></tr>\r\n"
            "<tr><td><a href=\"start_server.vxcmd?serverid=2&amp;vxtoken=" + req.Token +
                "\"><img src=\"gfx/server-stop.png\" "
            "alt=\"Start Server\" border=\"0\"></a></td><td>2</td><td>&lt;b&gt;Two&lt;/b&gt;</td><td>8768</td>"
            "</tr>\r\n</table>");
  // Only a superadmin's page gets the list.
  req.Session.erase("superadmin");
  EXPECT_EQ(Fill("%!SERVER_LIST!%"), "%!SERVER_LIST!%");
  // The one read belongs to the superadmin's page. The second fill leaves the marker standing and
  // does not ask for the list at all.
  EXPECT_EQ(data.ServerReads, 1);
}

// Key 7 holds the accounts of the selected server and key 0 those of the superadmins. Each list
// has its own row template, and the leading "S" shows which one was used. A last-online time of 0
// is written as "never".
TEST_F(TemplateEngineTest, AccountLists) {
  Write("database_client_manager_clientlist.html",
        "%%CLIENT_ID%%;%%CLIENT_LOGINNAME%%;%%CLIENT_REGISTERED%%;%%CLIENT_LASTONLINE%%");
  Write("database_sclient_manager_clientlist.html", "S%%CLIENT_ID%%;%%CLIENT_LOGINNAME%%;%%CLIENT_LASTONLINE%%");
  const TDateTime created = EncodeDateTime({2023, 12, 31, 23, 59, 58, 0});
  const TDateTime seen = EncodeDateTime({2024, 1, 2, 3, 4, 5, 0});
  data.Accounts[7] = {{1, "ann", created, seen, 1}, {2, "b&\"q\"", created, 0, 0}};
  data.Accounts[0] = {{9, "root", created, 0, 8}};
  SelectServer();
  EXPECT_EQ(Fill("%!SERVERCFG_DATABASE_CLIENT_MANAGER_CLIENTLIST!%"),
            "1;ann;31-12-2023 23:59:58;02-01-2024 03:04:05\r\n"
            "2;b&amp;&#34;q&#34;;31-12-2023 23:59:58;never\r\n");
  // The superadmin list needs a superadmin session.
  EXPECT_EQ(Fill("%!SERVERCFG_DATABASE_SCLIENT_MANAGER_CLIENTLIST!%"),
            "%!SERVERCFG_DATABASE_SCLIENT_MANAGER_CLIENTLIST!%");
  req.Session["superadmin"] = "1";
  EXPECT_EQ(Fill("%!SERVERCFG_DATABASE_SCLIENT_MANAGER_CLIENTLIST!%"), "S9;root;never\r\n");
}

// The expected texts fix the order as well as the content: Burundi has to stand at position 0. The
// name with \xE9 shows that single-byte characters pass unchanged. A country number of 0 matches
// no entry, so no option is selected.
TEST_F(TemplateEngineTest, CountryOptions) {
  Write("server_country_option.html", "<option value=\"%%COUNTRY_NUMBER%%\" %%COUNTRY_SELECTED%%>%%COUNTRY_NAME%%</option>");
  Settings.ISPCountryNumber = 1149;
  const std::string out = Fill("%!COUNTRY_OPTIONLIST!%");
  EXPECT_EQ(CountOf(out, "<option"), 240u);
  EXPECT_EQ(CountOf(out, "selected"), 1u);
  EXPECT_NE(out.find("<option value=\"1149\" selected>R\xE9union</option>"), std::string::npos);
  EXPECT_EQ(out.find("<option value=\"1116\" >Burundi</option>"), 0u);
  EXPECT_NE(out.find("<option value=\"3435\" >Lao People's Democratic Republic</option>"), std::string::npos);
  EXPECT_EQ(out.find("value=\"1000\""), std::string::npos);  // headings are no choices
  EXPECT_EQ(out.find("Antartica"), std::string::npos);
  Settings.ISPCountryNumber = 0;
  EXPECT_EQ(CountOf(Fill("%!COUNTRY_OPTIONLIST!%"), "selected"), 0u);
}

// Two templates are nested: the field template is filled for each offered permission, and the
// joined fields replace %%PERMISSIONS%% in the group template. A field name is the group and the
// permission joined by "_". The value is "1" whether or not the permission is set; the state shows
// only in "checked".
TEST_F(TemplateEngineTest, GroupPermissionBlocks) {
  Write("server_manager_grouppermission.html", "<h2>%%DESCRIPTION%%</h2>%%PERMISSIONS%%");
  Write("server_manager_permissionfield.html", "<input name=\"%%NAME%%\" value=\"%%VALUE%%\" %%SELECTED%%>%%DESCRIPTION%%");
  SelectServer();
  const struct {
    const char* Marker;
    const char* Group;
    const char* Description;
    size_t Fields;
  } cases[] = {{"%!SERVERCFG_GROUP_PERMISSIONS_SA!%", "ugSA", "SA", 57},
               {"%!SERVERCFG_GROUP_PERMISSIONS_CA!%", "ugCA", "CA", 26},
               {"%!SERVERCFG_GROUP_PERMISSIONS_OP!%", "ugOP", "OP", 26},
               {"%!SERVERCFG_GROUP_PERMISSIONS_V!%", "ugV", "V", 26},
               {"%!SERVERCFG_GROUP_PERMISSIONS_R!%", "ugRegisterred", "Registerred", 62},
               {"%!SERVERCFG_GROUP_PERMISSIONS_U!%", "ugAnonymous", "Anonymous", 40}};
  for (const auto& c : cases) {
    // The entry of the previous round is removed, so the check below proves that this fill has
    // written the group into the session.
    req.Session.erase("permissiongroup");
    const std::string out = Fill(c.Marker);
    SCOPED_TRACE(c.Group);
    EXPECT_EQ(out.find(std::string("<h2>") + c.Description + "</h2>"), 0u);
    EXPECT_EQ(CountOf(out, "<input "), c.Fields);
    EXPECT_EQ(CountOf(out, std::string("name=\"") + c.Group + "_up"), c.Fields);
    EXPECT_EQ(CountOf(out, "value=\"1\""), c.Fields);
    EXPECT_EQ(out.find("Reserved"), std::string::npos);
    EXPECT_EQ(req.SessionVar("permissiongroup"), c.Group);
  }
  const std::string sa = Fill("%!SERVERCFG_GROUP_PERMISSIONS_SA!%");
  EXPECT_NE(sa.find("<input name=\"ugSA_upAccessWebAdminServer\" value=\"1\" >AccessWebAdminServer\r\n"),
            std::string::npos);
  EXPECT_NE(sa.find("<input name=\"ugSA_upAdminEditServerName\" value=\"1\" checked>AdminEditServerName"),
            std::string::npos);
  EXPECT_EQ(sa.find("AdminAddServer"), std::string::npos);
  // SelectServer sets two permissions for ugSA, but upAdminAddServer has no field, so one checked
  // box remains.
  EXPECT_EQ(CountOf(sa, "checked"), 1u);
  EXPECT_NE(Fill("%!SERVERCFG_GROUP_PERMISSIONS_R!%").find("name=\"ugRegisterred_upAccessVoice\" value=\"1\" checked>"),
            std::string::npos);

  // Several blocks on one page: ugSA is filled last and decides.
  Fill("%!SERVERCFG_GROUP_PERMISSIONS_SA!%%!SERVERCFG_GROUP_PERMISSIONS_U!%");
  EXPECT_EQ(req.SessionVar("permissiongroup"), "ugSA");
}

// A missing row template removes its marker, redirects to an error box that names the file, and
// lets the rest of the page be filled. The superadmin session and the selected server are both
// needed, because otherwise some of the markers would be left alone and no file would be looked
// for.
TEST_F(TemplateEngineTest, MissingRowTemplateAnswersWithErrorBoxAndFillsTheRest) {
  req.Session["superadmin"] = "1";
  SelectServer();
  const struct {
    const char* Page;
    const char* Missing;
  } cases[] = {{"%!SERVER_LIST!%", "server_manager_servers_list.html"},
               {"%!SERVERCFG_DATABASE_SCLIENT_MANAGER_CLIENTLIST!%", "database_sclient_manager_clientlist.html"},
               {"%!SERVERCFG_DATABASE_CLIENT_MANAGER_CLIENTLIST!%", "database_client_manager_clientlist.html"},
               {"%!COUNTRY_OPTIONLIST!%", "server_country_option.html"},
               {"%!SERVERCFG_GROUP_PERMISSIONS_V!%", "server_manager_permissionfield.html"}};
  for (const auto& c : cases) {
    // RedirectedTo keeps its last value, so without clearing it a round that sends no redirect
    // would be compared with the target of the round before.
    req.RedirectedTo.clear();
    EXPECT_EQ(Fill(std::string(c.Page) + "|%%SERVERNAME%%"), "|Seven") << c.Page;
    EXPECT_EQ(req.RedirectedTo, "error_box.html?error_title=error%20occured&error_text=file%20" +
                                    UrlEncodeValue(c.Missing) + "%20was%20not%20found&error_url=index.html");
  }
  // The field template is there, the group template is not.
  Write("server_manager_permissionfield.html", "%%NAME%%");
  req.Session.erase("permissiongroup");
  EXPECT_EQ(Fill("%!SERVERCFG_GROUP_PERMISSIONS_V!%"), "");
  EXPECT_NE(req.RedirectedTo.find("server_manager_grouppermission.html"), std::string::npos);
  // The group is not recorded in the session when its block could not be built.
  EXPECT_EQ(req.SessionVar("permissiongroup"), "");
}

// Progress_FILE takes the full path of the page, while the include inside it is named relative to
// the template directory. It returns true when the page was sent.
TEST_F(TemplateEngineTest, ProgressFileSendsTheFilledPage) {
  Write("page.html", "<p>%%INCLUDE%part.inc%</p>");
  Write("part.inc", "%%SERVERNAME%%");
  SelectServer();
  EXPECT_TRUE(engine.Progress_FILE(dir.File("page.html"), req));
  EXPECT_TRUE(req.PageSent);
  EXPECT_EQ(req.ContentType, "text/HTML");
  // The CR LF stands behind "Seven" because part.inc was loaded as an include. The page itself
  // gets no line end added: its text ends with "</p>", as in the file.
  EXPECT_EQ(req.Body, "<p>Seven\r\n</p>");

  FakeRequest other;
  // The log has to be open while the failing calls run, and the file is read back only after
  // DestroyLog, so the check does not depend on when lines are written out.
  CreateLog(dir.File("server.ini"), dir.File("server.log"));
  EXPECT_FALSE(engine.Progress_FILE(dir.File("missing.html"), other));
  EXPECT_FALSE(other.PageSent);
  EXPECT_FALSE(engine.Progress_FILE(dir.Path(), other));  // a directory is no page
  DestroyLog();
  EXPECT_NE(vxtest::ReadFile(dir.File("server.log")).find("File not found: " + dir.File("missing.html")),
            std::string::npos);
}

// One engine serves every request thread; pages filled at the same time
// must not see each other's session or parameters.
TEST_F(TemplateEngineTest, ConcurrentPageFillsKeepTheirOwnValues) {
  // The page mixes all sources that could be confused between threads: an included file, a request
  // parameter, a session value and a list from the shared data.
  Write("page.html", "%%INCLUDE%part.inc%|%%LOGGEDINUSERNAME%%|%!SERVER_LIST!%");
  Write("part.inc", "%%OK_TEXT%%");
  Write("server_manager_servers_list.html", "%%SERVER_NAME%%;");
  data.ServerRows = {{1, "one", 1, false}, {2, "two", 2, true}};
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // The index t is captured by copy, because the loop changes it while the threads already run.
  // The other variables are captured by reference and live until the join.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        FakeRequest r;
        r.Session["superadmin"] = "1";
        r.Session["username"] = "user" + std::to_string(t);
        r.Params["ok_text"] = "text" + std::to_string(i);
        engine.Progress_FILE(dir.File("page.html"), r);
        // The user name differs by thread and the text by round, so a value taken from another
        // request shows up as a wrong body. Mismatches are counted in an atomic and checked once
        // after the join.
        if (r.Body != "text" + std::to_string(i) + "\r\n|user" + std::to_string(t) + "|one;\r\ntwo;\r\n") ++wrong;
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each page reads the list again, 4 * 50 = 200 times in all. Keeping the list between requests
  // would change this number.
  EXPECT_EQ(data.ServerReads.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace vx
