// End-to-end tests of the web administration's front: the real binary with
// the web administration on a free port, a page directory of small files,
// and our own HTTP client (web_client.h). What is checked is what a browser
// receives, what the log says and what lands in the database.
//
// Tests that need the minute-long rules set the hidden [debug] key
// "WebClockRate", which runs the web front's clock faster than real time.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "query_client.h"
#include "server_fixture.h"
#include "web_client.h"

namespace vxtest {
namespace {

// Runs a real server process per test and talks to it as browsers, as a query client and through
// its database and log. StartServer picks the ports, writes the configuration, creates the
// TestServer, lays out the files and then starts the process, so browsers and query connections
// can be made only after it has set webPort and queryPort. Files the server must find at start-up
// go into extraFiles beforehand. A test that has to prepare a port or certificate first passes
// expectStart as false and starts the server itself. Framing rules, which need malformed requests
// and a view of the connection, go through RawExchange on a bare socket.
class WebFrontE2E : public ::testing::Test {
 protected:
  // A server with the query and the web administration on free ports;
  // `mainExtra` goes into [Main Config]. Pages are laid out before it starts.
  void StartServer(const std::string& mainExtra = "", int clockRate = 1, bool expectStart = true) {
    // Both ports must be chosen before the configuration text below is put together, since it has
    // their numbers in it.
    webPort = FreeTcpPort();
    queryPort = FreeTcpPort();
    ServerConfig c;
    c.iniText = "[Main Config]\nTCPQueryPort=" + std::to_string(queryPort) +
                "\nHTTPServer Port=" + std::to_string(webPort) + "\n" + mainExtra +
                "[debug]\nWebClockRate=" + std::to_string(clockRate) + "\n";
    // Relative to the server's working directory, its temporary directory.
    c.extraArgs = {"-httpdocs=httpdocs", "-tcpquerydocs=" + SourceDir() + "/tcpquerydocs"};
    // Created before the files are written because server->Path gives the directory they go into.
    server = std::make_unique<TestServer>(c);
    LayOutPages();
    for (const auto& [name, text] : extraFiles) WriteFile(server->Path(name), text);
    // ASSERT_TRUE returns from the enclosing function when it fails, which gtest allows only in a
    // function returning void. Helpers below that return a value use EXPECT instead.
    if (expectStart) {
      ASSERT_TRUE(server->Start()) << server->LogText();
    }
  }
  // Every file has a body of its own, so a test can tell from the answer alone which file was
  // served. The two secret files and httpdocs2 lie outside the document root and are the targets
  // of the path escapes.
  void LayOutPages() {
    namespace fs = std::filesystem;
    fs::create_directories(server->Path("httpdocs/sub"));
    fs::create_directories(server->Path("httpdocs2"));
    WriteFile(server->Path("httpdocs/login.html"), "LOGIN PAGE");
    WriteFile(server->Path("httpdocs/slogin.html"), "SUPER LOGIN PAGE");
    WriteFile(server->Path("httpdocs/login_error.html"), "LOGIN ERROR PAGE");
    WriteFile(server->Path("httpdocs/index.html"), "INDEX PAGE");
    // SuperBrowser reads the command token from this page, so the placeholder and the field name
    // must stay as they are.
    WriteFile(server->Path("httpdocs/token.html"), "<input type=\"hidden\" name=\"vxtoken\" value=\"%%COMMAND_TOKEN%%\">");
    WriteFile(server->Path("httpdocs/index.html.bak"), "OLD INDEX PAGE");
    WriteFile(server->Path("httpdocs/style.css"), "body{}");
    WriteFile(server->Path("httpdocs/sub/index.html"), "SUB INDEX");
    // An 8-byte signature and 100 filler bytes make 108 bytes, the Content-Length the HEAD test
    // expects. Changing the size here means changing that test too.
    WriteFile(server->Path("httpdocs/logo.png"), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x'));
    WriteFile(server->Path("secret.html"), "SECRET");
    WriteFile(server->Path("secret.png"), "SECRET IMAGE");
    // The directory name begins with "httpdocs" as well, so a root check that merely compared the
    // start of the path would let this page through.
    WriteFile(server->Path("httpdocs2/page.html"), "NEIGHBOUR");
  }

  std::unique_ptr<WebClient> Browser(const std::string& source = "") {
    return std::make_unique<WebClient>(webPort, source);
  }
  // Gives back the answer without judging it, because the ban tests also use it with wrong
  // passwords. The field superadmin=1 marks this login, where LoginAdmin sends a server port.
  WebAnswer LoginSuper(WebClient& b, const std::string& password) {
    return b.Post("/LOGIN.VXCMD", {{"username", "superadmin"}, {"password", password}, {"superadmin", "1"}});
  }
  WebAnswer LoginAdmin(WebClient& b, const std::string& password) {
    return b.Post("/login.vxcmd", {{"username", "admin"}, {"password", password}, {"serverport", "8767"}});
  }
  // Logs in first and fetches the token second: a logged-out browser asking for an HTML page gets
  // the login page, which holds no token. The token is kept in the client for the commands that
  // follow.
  std::unique_ptr<WebClient> SuperBrowser(const std::string& source = "") {
    auto b = Browser(source);
    const WebAnswer a = LoginSuper(*b, server->SuperAdminPassword());
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.Header("Location"), "index.html");
    EXPECT_TRUE(b->FetchToken("/token.html"));
    return b;
  }
  std::unique_ptr<QueryConnection> QuerySuper() {
    auto q = std::make_unique<QueryConnection>(queryPort);
    EXPECT_EQ(q->Command("slogin superadmin " + server->SuperAdminPassword()), "OK\r\n");
    return q;
  }
  // Gives an empty string when no account matches, so callers check for that before building a
  // command from the result. Server 0 holds the superadmin account and server 1 the admin account
  // in these tests.
  std::string AccountID(const std::string& name, int serverID) {
    const auto rows = server->Query("SELECT i_client_id FROM vx2_clients WHERE s_client_name='" + name +
                                    "' AND i_client_server_id=" + std::to_string(serverID));
    return rows.empty() ? std::string() : rows[0][0];
  }

  int webPort = 0, queryPort = 0;
  // Pairs of a path relative to the server's directory and the text to write. Fill it before
  // StartServer, which writes the files just ahead of the start.
  std::vector<std::pair<std::string, std::string>> extraFiles;
  std::unique_ptr<TestServer> server;
};

// The error pages are compared as whole bodies, so the spelling and the lone carriage return after
// the heading are part of what is expected.
const std::string kAccessDenied =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";
const std::string kBanned =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\rYour IP is currently banned.</body></html>";
const std::string kCommandRefused =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "This command was not sent from a page of this site. Open the page again and repeat it there: "
    "<a href=\"index.html\">index.html</a></body></html>";
const std::string kNotFound = "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>";

// The table shows the order of the rules: an HTML or CSS target gives the login page whether or
// not it exists or leaves the root, while an image is served without a login and so meets the root
// check itself. Thus /../secret.html gives 200 with the login page, but /../secret.png gives 403.
// The names of the login pages are case-sensitive, as /SLOGIN.HTML shows.
TEST_F(WebFrontE2E, ALoggedOutBrowserGetsImagesAndTheLoginPagesOnly) {
  StartServer();
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/index.html", 200, "LOGIN PAGE"},
      {"/", 200, "LOGIN PAGE"},
      {"/sub/", 200, "LOGIN PAGE"},
      {"/style.css", 200, "LOGIN PAGE"},
      {"/slogin.html", 200, "SUPER LOGIN PAGE"},
      {"/SLOGIN.HTML", 200, "LOGIN PAGE"},
      {"/slogin.html?x=1", 200, "SUPER LOGIN PAGE"},
      {"/login_error.html", 200, "LOGIN ERROR PAGE"},
      {"/../secret.html", 200, "LOGIN PAGE"},
      {"/logo.png", 200, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x')},
      {"/../secret.png", 403, kAccessDenied},
      {"/%2e%2e/secret.png", 403, kAccessDenied},
      {"/missing.png", 404, kNotFound},
      // A browser that was shown no page of the site has no token to send.
      {"/UNKNOWN.VXCMD", 403, kCommandRefused},
  };
  // A new browser for each case keeps a cookie from one answer from influencing the next.
  for (const Case& c : cases) {
    auto b = Browser();
    const WebAnswer a = b->Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  auto b = Browser();
  EXPECT_EQ(b->Get("/logo.png").Header("Content-Type"), "image/png");
  EXPECT_EQ(b->Get("/missing.png").Header("Connection"), "close");
  // The two entries come from the table's request for /missing.png and the one just above. Another
  // request for it in this test would change the count.
  EXPECT_EQ(server->CountLog("FileNotFound: \"" + server->Path("httpdocs") + "/missing.png\""), 2u);
}

TEST_F(WebFrontE2E, TheSessionCookieIsHttpOnlyStrictAndNeverTakenFromTheQuery) {
  StartServer();
  auto admin = SuperBrowser();
  const std::string id = admin->cookie;
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(admin->Get("/index.html").body, "INDEX PAGE");

  auto other = Browser();
  // The id belongs to a live superadmin session, so if either parameter were accepted the answer
  // would be INDEX PAGE.
  const WebAnswer first = other->Get("/index.html?VXSESSION=" + id + "&sessionid=" + id);
  EXPECT_EQ(first.body, "LOGIN PAGE");
  const std::string setCookie = first.Header("Set-Cookie");
  EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("; SameSite=Strict"), std::string::npos) << setCookie;
  // This server speaks plain HTTP, where a browser would not send back a Secure cookie. The HTTPS
  // test expects the attribute to be there.
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << setCookie;
  // The browser was given a fresh id rather than the one it offered.
  EXPECT_NE(other->cookie, id);
  // The same offer in a form body must fail as well.
  EXPECT_EQ(other->Post("/index.html", {{"VXSESSION", id}}).body, "LOGIN PAGE");
}

TEST_F(WebFrontE2E, ALoggedInBrowserStaysInsideTheDocumentRoot) {
  StartServer();
  auto b = SuperBrowser();
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "INDEX PAGE"},
      {"/sub/", 200, "SUB INDEX"},
      {"/sub", 200, "SUB INDEX"},
      {"/sub/../index.html", 200, "INDEX PAGE"},
      {"/index.html.bak", 200, "OLD INDEX PAGE"},  // merely contains ".htm": a page
      {"/style.css", 200, "body{}"},
      {"/../secret.html", 403, kAccessDenied},
      {"/%2E%2E/secret.html", 403, kAccessDenied},
      {"/sub/../../secret.html", 403, kAccessDenied},
      {"/../httpdocs2/page.html", 403, kAccessDenied},
      {"/index.html%00.png", 403, kAccessDenied},
      {"/missing.html", 404, kNotFound},
      {"/missing.css", 404, kNotFound},
  };
  // One session goes through all the cases. The 404 answers after the refusals show that a 403 for
  // a path does not end the login, since a logged-out browser would get the login page for them.
  for (const Case& c : cases) {
    const WebAnswer a = b->Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    if (c.status == 403) {
      EXPECT_EQ(a.Header("Connection"), "close") << c.target;
    }
  }
  EXPECT_EQ(b->Get("/style.css").Header("Content-Type"), "text/css");
  // The single request for this page in the table leaves one entry in each of two wordings, so
  // both are counted separately.
  const std::string missing = server->Path("httpdocs") + "/missing.html";
  EXPECT_EQ(server->CountLog("File not found: " + missing), 1u) << server->LogText();
  EXPECT_EQ(server->CountLog("FileNotFound: \"" + missing + "\""), 1u);
}

// One raw exchange: the bytes as written, and the answer's status line,
// headers and body (by its Content-Length). Then a second request on the
// same connection tells whether the server kept it open (the second one is
// answered) or closed it after its answer (the connection ends unanswered).
struct RawAnswer {
  std::string statusLine;
  // Kept as a list and not a map, so that a header sent twice stays visible to Count.
  std::vector<std::string> headers;  // "Name: value", in order
  std::string body;
  // Both flags can be false: when the connection failed, when the wait timed out, or when
  // something other than a 200 answer followed. Tests therefore check the two of them.
  bool closed = false;
  bool keptOpen = false;
  // Compares names without regard to case, so "connection: close" and "Connection: close" together
  // count as 2.
  size_t Count(const std::string& name) const {
    size_t n = 0;
    for (const std::string& h : headers) n += WebAnswer::Lower(h.substr(0, h.find(':'))) == WebAnswer::Lower(name);
    return n;
  }
};

// Sends the bytes unchanged, reads one answer by its Content-Length and then probes the connection
// with a second request. All input gathers in one buffer; once the first answer is cut off its
// front, whatever is left belongs to the probe.
RawAnswer RawExchange(int port, const std::string& bytes) {
  RawAnswer a;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The ten seconds apply to each single recv, not to the whole exchange. They keep a server that
  // neither answers nor closes from hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // The answer stays empty with both flags false, so a failed connection cannot pass for a closed
  // or a kept one.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  int lastError = 0;
  // Appends one read to the buffer. It returns false for an end of stream, an error and a time-out
  // alike; lastError tells them apart afterwards and is 0 for an orderly end.
  auto more = [&] {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    lastError = n < 0 ? errno : 0;
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  // Stays npos when the input ends before a blank line. Then everything received is parsed as the
  // head and the body is left empty.
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos)
    if (!more()) break;
  const std::string top = in.substr(0, end);
  size_t pos = 0;
  // Splits the head at its line ends. For "HTTP/1.1 200 OK\r\nA: b", 21 bytes long, the first line
  // ends at 15, the second starts at 17 and runs to 21, and pos becomes 23, which ends the loop.
  // The first piece is the status line; for each later one a new header entry is added.
  for (bool first = true; pos <= top.size(); first = false) {
    size_t eol = top.find("\r\n", pos);
    if (eol == std::string::npos) eol = top.size();
    (first ? a.statusLine : a.headers.emplace_back()) = top.substr(pos, eol - pos);
    pos = eol + 2;
  }
  // Stays 0 when the answer has no Content-Length. Any body bytes then remain in the buffer and
  // spoil the probe below instead of going unnoticed.
  size_t length = 0;
  for (const std::string& h : a.headers)
    if (WebAnswer::Lower(h).rfind("content-length:", 0) == 0) length = std::stoul(h.substr(15));
  if (end != std::string::npos) {
    // The 4 is the blank line's "\r\n\r\n". Part of the body may already have arrived with the
    // head, so reading goes on only until the total is reached.
    while (in.size() < end + 4 + length)
      if (!more()) break;
    a.body = in.substr(end + 4, length);
    in.erase(0, std::min(in.size(), end + 4 + length));
  }
  // An image needs no login, so the probe works without a cookie. Its "Connection: close" makes
  // the server end the stream after answering, which lets the loop below finish without waiting
  // for the time-out. The send may fail on a closed connection; MSG_NOSIGNAL keeps that from
  // raising SIGPIPE, and the reads tell the outcome.
  const std::string next = "GET /logo.png HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
  while (more()) {
  }
  // The probe's status line must stand at the very front. Stray bytes from the first answer, or an
  // error answer to leftover request bytes, make this false.
  a.keptOpen = in.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  // Ended by the server (end of stream, or a reset for the request it did
  // not read), not by the time-out.
  a.closed = in.empty() && lastError != EAGAIN && lastError != EWOULDBLOCK;
  ::close(fd);
  return a;
}

// Every request gets an answer of its own, and a connection that the
// answer closes says so once: only GET, HEAD and POST are served, a body
// needs one clear length, and what the server cannot frame it answers and
// closes instead of waiting or reading on.
TEST_F(WebFrontE2E, EveryRequestIsAnsweredAndAClosingAnswerSaysSo) {
  StartServer();
  auto super = SuperBrowser();
  ASSERT_EQ(super->Get("/select_server.vxcmd?serverid=1").Header("Location"), "index.html");
  // These fragments carry their own line end, so the bare "\r\n" after them in the table is the
  // blank line that ends the head.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(webPort) + "\r\n";
  // The cases share this session. The logout case leaves the cookie out on purpose: with it, the
  // page case after it and the last check would get the login page.
  const std::string cookie = "Cookie: VXSESSION=" + super->cookie + "\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const struct {
    const char* what;
    std::string request;
    std::string status;  // the status line
    std::string body;    // "" when not checked
    bool closes;
  } cases[] = {
      {"an unknown command", "GET /nosuch.vxcmd?vxtoken=" + super->token + " HTTP/1.1\r\n" + host + cookie + "\r\n",
       "HTTP/1.1 200 OK", "<HTML><BODY><B>200 OK</B></BODY></HTML>", false},
      {"DELETE", "DELETE /index.html HTTP/1.1\r\n" + host + cookie + "\r\n", "HTTP/1.1 405 Method Not Allowed",
       "<HTML><BODY><B>405 Method Not Allowed</B></BODY></HTML>", true},
      {"PUT without a length", "PUT /x.html HTTP/1.1\r\n" + host + cookie + "\r\n", "HTTP/1.1 405 Method Not Allowed",
       "", true},
      {"PUT with a body", "PUT /x.html HTTP/1.1\r\n" + host + cookie + "Content-Length: 3\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed", "", true},
      {"OPTIONS", "OPTIONS /index.html HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed", "", true},
      {"POST without a length", "POST /index.html HTTP/1.1\r\n" + host + cookie + form + "\r\n",
       "HTTP/1.1 411 Length Required", "<HTML><BODY><B>411 Length Required</B></BODY></HTML>", true},
      {"two different lengths",
       "POST /index.html HTTP/1.1\r\n" + host + cookie + form + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 400 Bad Request", "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>", true},
      {"a negative length", "POST /index.html HTTP/1.1\r\n" + host + cookie + form + "Content-Length: -5\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", true},
      {"a length that is no number",
       "POST /index.html HTTP/1.1\r\n" + host + cookie + form + "Content-Length: 3x\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", "", true},
      {"a length and chunks",
       "POST /index.html HTTP/1.1\r\n" + host + cookie + form +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", true},
      {"the same length twice",
       "POST /index.html HTTP/1.1\r\n" + host + cookie + form + "Content-Length: 3\r\nContent-Length: 3\r\n\r\na=b",
       "HTTP/1.1 200 OK", "INDEX PAGE", false},
      {"a missing file", "GET /missing.png HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", kNotFound, true},
      {"a redirect", "GET /logout.vxcmd HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 302 Found", "", true},
      {"a page", "GET /index.html HTTP/1.1\r\n" + host + cookie + "\r\n", "HTTP/1.1 200 OK", "INDEX PAGE", false},
  };
  // Each case opens a connection of its own, so a closing answer does not disturb the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawAnswer a = RawExchange(webPort, c.request);
    EXPECT_EQ(a.statusLine, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    // Checking both flags catches the undecided outcome: after a time-out both are false, and one
    // of the two expectations fails whichever way the case should end.
    EXPECT_EQ(a.closed, c.closes);
    EXPECT_EQ(a.keptOpen, !c.closes);
    if (c.closes) {
      EXPECT_EQ(a.Count("Connection"), 1u);
      // Count ignores case, but this search compares the complete line, so the spelling and the
      // single space matter here.
      EXPECT_NE(std::find(a.headers.begin(), a.headers.end(), "Connection: close"), a.headers.end());
      EXPECT_EQ(a.Count("Keep-Alive"), 0u);
    } else {
      // A connection that stays open is announced by Keep-Alive alone.
      EXPECT_EQ(a.Count("Connection"), 0u);
      EXPECT_EQ(a.Count("Keep-Alive"), 1u);
    }
  }
  // None of this ended the session.
  EXPECT_EQ(super->Get("/index.html").body, "INDEX PAGE");
}

TEST_F(WebFrontE2E, HeadGivesTypeAndLengthWithoutABody) {
  StartServer();
  auto b = Browser();
  // Both requests have to share a connection. On a new one for each, body bytes wrongly sent after
  // the HEAD answer would go unnoticed.
  b->keepAlive = true;
  const WebAnswer head = b->Head("/logo.png");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "image/png");
  EXPECT_EQ(head.Header("Content-Length"), "108");
  EXPECT_TRUE(head.body.empty());
  // The same connection answers the next request: nothing of a body was sent.
  const WebAnswer get = b->Get("/logo.png");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body.size(), 108u);
}

TEST_F(WebFrontE2E, ThreeWrongLoginsBanTheAddressAndAFourthBlocksItForAMinute) {
  StartServer("", 10);  // one minute of the web front passes in six seconds
  auto b = Browser();
  // Comes from another loopback address, to show that failures are counted per address and not for
  // the whole server.
  auto bystander = Browser("127.0.0.2");
  const std::string good = server->SuperAdminPassword();
  auto wrong = [&] { return LoginSuper(*b, "wrong"); };

  EXPECT_EQ(wrong().Header("Location"), "login_error.html");
  EXPECT_EQ(wrong().Header("Location"), "login_error.html");
  // The third failure is answered with the ban page, yet pages are still served after it. Only a
  // further attempt blocks the address for other requests too.
  const WebAnswer third = wrong();
  EXPECT_EQ(third.status, 403);
  EXPECT_EQ(third.body, kBanned);
  EXPECT_EQ(third.Header("Connection"), "close");
  EXPECT_EQ(b->Get("/index.html").body, "LOGIN PAGE");  // still served

  const WebAnswer fourth = wrong();
  EXPECT_EQ(fourth.status, 403);
  EXPECT_EQ(fourth.body, kBanned);
  // An image and the login pages are included because they are open to logged-out browsers
  // otherwise. These requests get the general refusal, not the ban text that the login attempts
  // get.
  for (const char* target : {"/index.html", "/logo.png", "/slogin.html"}) {
    const WebAnswer a = b->Get(target);
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_EQ(a.body, kAccessDenied) << target;
  }
  EXPECT_EQ(LoginSuper(*b, good).status, 403);  // even the right password
  EXPECT_EQ(bystander->Get("/logo.png").status, 200);  // another address is not touched

  // Sixty seconds after the last failure the record is gone.
  EXPECT_TRUE(WaitUntil([&] { return b->Get("/logo.png").status == 200; }, std::chrono::seconds(60)));
  EXPECT_EQ(wrong().Header("Location"), "login_error.html");  // counting starts again
  EXPECT_EQ(LoginSuper(*b, good).Header("Location"), "index.html");
  EXPECT_EQ(b->Get("/index.html").body, "INDEX PAGE");
}

TEST_F(WebFrontE2E, AnAddressOnTheWhitelistIsNeverBanned) {
  // Must be set before StartServer, which writes the file ahead of the start.
  extraFiles = {{"whitelist.txt", "127.0.0.1\n"}};
  StartServer();
  auto b = Browser();
  // Six attempts are twice the number that gets another address the ban page.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(LoginSuper(*b, "wrong").Header("Location"), "login_error.html") << i;
  EXPECT_EQ(LoginSuper(*b, server->SuperAdminPassword()).Header("Location"), "index.html");
  // Any other address is counted as usual.
  auto other = Browser("127.0.0.3");
  // Two failures pass without a check here; the third must bring the 403.
  for (int i = 0; i < 2; ++i) LoginSuper(*other, "wrong");
  EXPECT_EQ(LoginSuper(*other, "wrong").status, 403);
}

TEST_F(WebFrontE2E, AWhitelistFileIsCreatedWhenMissing) {
  StartServer();
  EXPECT_TRUE(FileExists(server->Path("whitelist.txt")));
  EXPECT_EQ(ReadFile(server->Path("whitelist.txt")), "");
}

TEST_F(WebFrontE2E, APasswordChangedElsewhereRefusesTheSessionFromItsNextCheck) {
  StartServer("", 10);  // the ten seconds between checks pass in one
  auto admin = Browser();
  ASSERT_EQ(LoginAdmin(*admin, server->AdminPassword()).Header("Location"), "index.html");
  ASSERT_EQ(admin->Get("/index.html").body, "INDEX PAGE");
  // A second session of a different account serves as the control: changing the admin's password
  // must leave it alone.
  auto super = SuperBrowser();
  ASSERT_EQ(super->Get("/index.html").body, "INDEX PAGE");

  // The password is changed through the query port, so the web session has to find out by its own
  // periodic check.
  auto q = QuerySuper();
  ASSERT_EQ(q->Command("sel 8767"), "OK\r\n");
  const std::string adminID = AccountID("admin", 1);
  ASSERT_FALSE(adminID.empty());
  ASSERT_EQ(q->Command("dbuserchangepw " + adminID + " n3wpass n3wpass"), "OK\r\n");

  // The old session may be served until its next check, about one real second away, so the refusal
  // is waited for and not expected at once.
  EXPECT_TRUE(WaitUntil([&] { return admin->Get("/index.html").status == 403; }, std::chrono::seconds(30)));
  // Asked again to show that the refusal lasts and was not a single answer.
  const WebAnswer later = admin->Get("/index.html");
  EXPECT_EQ(later.status, 403);
  EXPECT_EQ(later.body, kAccessDenied);
  // The superadmin's session went through the same checks unharmed.
  EXPECT_EQ(super->Get("/index.html").body, "INDEX PAGE");
  // The refused session stays refused, its login command included; a new
  // session logs in with the new password.
  EXPECT_EQ(LoginAdmin(*admin, "n3wpass").status, 403);
  // A new client has no cookie and so gets a new session, which the refusal of the old one does
  // not touch.
  auto again = Browser();
  EXPECT_EQ(LoginAdmin(*again, "n3wpass").Header("Location"), "index.html");
  EXPECT_EQ(again->Get("/index.html").body, "INDEX PAGE");

  // The superadmin account is stored under server 0, unlike the admin account looked up above.
  const std::string superID = AccountID("superadmin", 0);
  ASSERT_EQ(q->Command("dbsuserchangepw " + superID + " s3cret s3cret"), "OK\r\n");
  EXPECT_TRUE(WaitUntil([&] { return super->Get("/index.html").status == 403; }, std::chrono::seconds(30)));
  EXPECT_EQ(server->LogText().find("n3wpass"), std::string::npos);
  EXPECT_EQ(server->LogText().find("s3cret"), std::string::npos);
}

TEST_F(WebFrontE2E, TheSessionPageShowsTheSessionWithoutItsSecrets) {
  StartServer();
  auto b = SuperBrowser();
  const WebAnswer page = b->Get("/sessions");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Virtual folder</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Session informations"), std::string::npos);
  EXPECT_NE(page.body.find("username=superadmin"), std::string::npos);
  EXPECT_NE(page.body.find("LOGGEDIN=1"), std::string::npos);
  // Even the word must be missing, so a password field with a blanked value would fail too.
  EXPECT_EQ(page.body.find("password"), std::string::npos);
  EXPECT_EQ(page.body.find(server->SuperAdminPassword()), std::string::npos);
  EXPECT_EQ(page.body.find(b->cookie), std::string::npos);

  // The form can add a value to the session but must not overwrite the login state. The answers to
  // these two attempts are not looked at; the page returned by the third post shows both values
  // still at 1.
  b->Post("/sessions", {{"ParamName", "LOGGEDIN"}, {"Param", "0"}});
  b->Post("/sessions", {{"ParamName", "superadmin"}, {"Param", "0"}});
  const WebAnswer added = b->Post("/sessions", {{"ParamName", "note"}, {"Param", "<script>x</script>"}});
  EXPECT_NE(added.body.find("LOGGEDIN=1"), std::string::npos);
  EXPECT_NE(added.body.find("superadmin=1"), std::string::npos);
  // The value must come back escaped, or the browser would run it as a script.
  EXPECT_NE(added.body.find("note=&lt;script&gt;x&lt;/script&gt;"), std::string::npos) << added.body;

  const WebAnswer closed = b->Get("/sessions?action=close");
  EXPECT_NE(closed.body.find("Session cleared"), std::string::npos);
  EXPECT_NE(closed.body.find("href=\"/sessions\""), std::string::npos);
  // Closing the session also ended its login, so even the session page now gives the login page.
  EXPECT_EQ(b->Get("/index.html").body, "LOGIN PAGE");
  EXPECT_EQ(b->Get("/sessions").body, "LOGIN PAGE");
}

TEST_F(WebFrontE2E, LogoutEndsTheLoginOfThatSessionOnly) {
  StartServer();
  auto one = SuperBrowser();
  // The same account logged in twice, so a logout that worked by account and not by session would
  // end this one too.
  auto two = SuperBrowser();
  const WebAnswer out = one->Get("/LOGOUT.VXCMD");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.Header("Location"), "login.html");
  EXPECT_EQ(one->Get("/index.html").body, "LOGIN PAGE");
  EXPECT_EQ(two->Get("/index.html").body, "INDEX PAGE");
}

TEST_F(WebFrontE2E, ACommandSentWithoutTheSessionCookieChangesNothing) {
  StartServer();
  auto admin = SuperBrowser();
  // The settings form sent later names no server, so the choice is made in the session first. The
  // rename at the end is then looked for on server 1.
  ASSERT_EQ(admin->Get("/SELECT_SERVER.VXCMD?serverid=1").Header("Location"), "index.html");
  // Taken before the forged requests, so that the file can be compared byte for byte afterwards.
  const std::string iniBefore = ReadFile(server->Path("server.ini"));
  const std::string nameBefore = server->Query("SELECT s_server_name FROM vx2_servers WHERE i_server_id=1")[0][0];
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"SERVERNAME", "Forged"}, {"SERVERUDPPORT", "8767"}, {"SERVERMAXUSERS", "16"}, {"SERVERTYPE", "1"}};
  const std::vector<std::pair<std::string, std::string>> account = {
      {"CLIENTLOGINNAME", "intruder"}, {"CLIENTPW1", "x"}, {"CLIENTPW2", "x"}};
  // What a request from another site carries: the browser keeps the
  // SameSite=Strict cookie to itself.
  auto forged = Browser();
  forged->cookie = admin->cookie;
  // The copied cookie stays out of the requests while this is off.
  forged->sendCookie = false;
  // The answers are ignored on purpose. What counts is the state checked afterwards: session,
  // accounts, server list, server name, log and configuration file.
  forged->Get("/LOGOUT.VXCMD");
  forged->Post("/ADD_SCLIENT.VXCMD", account);
  forged->Post("/SETTINGS_SERVER.VXCMD", settings);
  forged->Get("/SETTINGS_BASIC.VXCMD?BASIC_ISPNAME=Forged&basic_country=1");
  forged->Get("/DELETE_SERVER.VXCMD?serverid=1");
  forged->Get("/STOP_SERVER.VXCMD?serverid=1");
  forged->Get("/sessions?action=close");
  EXPECT_EQ(admin->Get("/index.html").body, "INDEX PAGE");  // still logged in
  EXPECT_TRUE(server->Query("SELECT 1 FROM vx2_clients WHERE s_client_name='intruder'").empty());
  // One server is still there, so the forged DELETE_SERVER removed nothing.
  EXPECT_EQ(server->Query("SELECT COUNT(*) FROM vx2_servers")[0][0], "1");
  EXPECT_EQ(server->Query("SELECT s_server_name FROM vx2_servers WHERE i_server_id=1")[0][0], nameBefore);
  EXPECT_EQ(server->CountLog("Stopping VirtualServer"), 0u);
  EXPECT_EQ(ReadFile(server->Path("server.ini")), iniBefore);

  // The same commands with the cookie do their work: the refusals above
  // came from the missing cookie alone.
  EXPECT_EQ(admin->Post("/ADD_SCLIENT.VXCMD", account).status, 302);
  EXPECT_FALSE(server->Query("SELECT 1 FROM vx2_clients WHERE s_client_name='intruder'").empty());
  EXPECT_EQ(admin->Post("/SETTINGS_SERVER.VXCMD", settings).status, 302);
  // The rename lands now, which shows that the form itself was valid when it was refused before.
  EXPECT_EQ(server->Query("SELECT s_server_name FROM vx2_servers WHERE i_server_id=1")[0][0], "Forged");
}

TEST_F(WebFrontE2E, AFailedStartTurnsTheWebAdministrationOffAndTheServerRunsOn) {
  struct Case {
    const char* what;
    std::string mainExtra;
    bool occupyPort;
  } cases[] = {
      {"port in use", "", true},
      {"certificate without key", "HTTPServer CertFile=cert.pem\n", false},
      {"unreadable certificate", "HTTPServer CertFile=none.pem\nHTTPServer KeyFile=none.key\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int blocker = -1;
    // Chooses new ports and replaces the previous case's server, but leaves it stopped so that the
    // port can be taken first.
    StartServer(c.mainExtra, 1, false);
    if (c.occupyPort) {
      blocker = ::socket(AF_INET, SOCK_STREAM, 0);
      // The zeroed address means all interfaces, so the port is taken for whichever local address
      // the server tries.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(webPort));
      ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(blocker, 1), 0);
    }
    ASSERT_TRUE(server->Start()) << server->LogText();
    // The message must appear once, with the port in it, while Start above still succeeded.
    EXPECT_EQ(server->CountLog("WebInterface startup failed with port " + std::to_string(webPort) + ", Exception:"),
              1u)
        << server->LogText();
    QueryConnection q(queryPort);
    EXPECT_EQ(q.greeting, "[VX]\r\n");
    // Left out for the occupied port, where the blocker listens and would accept the connection
    // without ever answering.
    if (!c.occupyPort) {
      EXPECT_EQ(Browser()->Get("/index.html").status, 0);  // nothing listens
    }
    // Each server is stopped before the next round replaces it, and exit code 0 shows that the
    // failed web start did not upset the shutdown.
    EXPECT_EQ(server->Stop(), 0);
    if (blocker >= 0) ::close(blocker);
  }
}

TEST_F(WebFrontE2E, HttpsWhenACertificateAndKeyAreConfigured) {
  // Not started yet: the certificate has to be written into the server's directory, whose path is
  // known only once the TestServer exists.
  StartServer("HTTPServer CertFile=cert.pem\nHTTPServer KeyFile=key.pem\n", 1, false);
  // The option -nodes leaves the key without a passphrase, so nothing has to be typed in when the
  // server loads it.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                          server->Path("key.pem") + "' -out '" + server->Path("cert.pem") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl is needed to make a test certificate";
  ASSERT_TRUE(server->Start()) << server->LogText();
  EXPECT_EQ(server->CountLog("WebInterface startup failed"), 0u) << server->LogText();

  httplib::SSLClient tls("127.0.0.1", webPort);
  // The certificate is self-signed, so no authority could confirm it and verification would refuse
  // the connection.
  tls.enable_server_certificate_verification(false);
  tls.set_connection_timeout(10);
  tls.set_read_timeout(10);
  auto page = tls.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "LOGIN PAGE");
  const std::string setCookie = page->get_header_value("Set-Cookie");
  // Over TLS the cookie carries Secure, the counterpart of the plain HTTP test that expects it to
  // be missing.
  EXPECT_NE(setCookie.find("; Secure"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos) << setCookie;

  httplib::Headers login = {};
  auto answer = tls.Post("/LOGIN.VXCMD", login,
                         FormBody({{"username", "superadmin"},
                                   {"password", server->SuperAdminPassword()},
                                   {"superadmin", "1"}}),
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  // Plain HTTP on the same port gets no page.
  EXPECT_NE(Browser()->Get("/index.html").body, "LOGIN PAGE");
}

TEST_F(WebFrontE2E, TheWebAdministrationListensOnTheConfiguredBindAddress) {
  StartServer("BoundToIp=127.0.0.5\n");
  // The third argument is the address to connect to, where the second is the client's own.
  WebClient bound(webPort, "", "127.0.0.5");
  EXPECT_EQ(bound.Get("/index.html").body, "LOGIN PAGE");
  EXPECT_EQ(Browser()->Get("/index.html").status, 0);  // 127.0.0.1 is not bound
}

TEST_F(WebFrontE2E, ShutDownWithOpenConnectionsEndsCleanly) {
  StartServer();
  auto idle = Browser();
  // Keeps the connection open after the answer. Both clients live until the end of the test, so
  // their connections are still there when Stop is called.
  idle->keepAlive = true;
  ASSERT_EQ(idle->Get("/index.html").status, 200);  // its connection stays open
  auto logged = SuperBrowser();
  logged->keepAlive = true;
  ASSERT_EQ(logged->Get("/index.html").status, 200);
  // Exit code 0 and a single closing log entry show that the shutdown ran to its end despite the
  // open connections.
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_EQ(server->CountLog("Server shutdown finished"), 1u);
}

}  // namespace
}  // namespace vxtest
