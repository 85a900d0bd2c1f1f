// The web list end to end: the real server announces its running virtual
// servers to a web list host played by this test on the loopback interface
// (a UDP socket on port 45647 for the datagram, an HTTP server on port 80
// for the form posts and "/getip.php"), and the external address check at
// start-up. Each test runs in a network namespace of its own, so the host's
// fixed ports are free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "http_test_server.h"
#include "query_client.h"
#include "server_fixture.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using vxtest::QueryConnection;
using vxtest::ServerConfig;
using vxtest::TestServer;
using vxtest::WaitUntil;

namespace {

// The port is fixed, so two AnnounceReceivers cannot be alive at the same time in one network
// namespace.
constexpr uint16_t kAnnouncePort = 45647;

// Events of both receivers carry one running number, so a test can tell
// what came before what.
std::atomic<int> eventCounter{0};

// One received datagram. fromPort is in host byte order and is how the tests tell virtual servers
// apart, since each announces from its own port. seq is the shared running number at the moment of
// receipt, not of sending.
struct Datagram {
  int seq;
  uint16_t fromPort;
  std::vector<uint8_t> bytes;
  std::string fromIP;
};

// One recorded request. seq comes from the same counter as Datagram::seq, so posts and datagrams
// can be compared directly; remoteAddr shows which local address the server posted from.
struct HttpHit {
  int seq;
  std::string method, path, version, userAgent, contentType, body, remoteAddr;
};

// Returns a bound socket that the caller must close, or -1 when the bind fails, in which case
// nothing is left open. Port 0 lets the kernel choose a free port, which the caller then reads
// back with getsockname, as SilentHost does.
int BindLoopback(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The web list host's UDP side: every datagram to 127.0.0.1:45647.
class AnnounceReceiver {
 public:
  AnnounceReceiver() {
    fd_ = BindLoopback(SOCK_DGRAM, kAnnouncePort);
    // EXPECT and not ASSERT, because ASSERT returns from the enclosing function and cannot be used
    // in a constructor. The object therefore stays usable without a socket: no thread starts and
    // All() stays empty.
    EXPECT_GE(fd_, 0) << "port 45647 is taken: run the test in its own network namespace (tests/netns_run.sh)";
    if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
  }
  ~AnnounceReceiver() {
    // The order matters: the loop must see the flag and end before its descriptor is closed, or it
    // would poll a closed or reused descriptor. The wait is at most about one 50 ms poll.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Hands out a copy taken under the lock, so a test can walk it while the receiving thread goes
  // on appending.
  std::vector<Datagram> All() {
    std::lock_guard<std::mutex> l(m_);
    return got_;
  }
  // Keeps the order of arrival: front() is the earliest datagram from that port and back() the
  // latest.
  std::vector<Datagram> From(uint16_t port) {
    std::vector<Datagram> out;
    for (auto& d : All())
      if (d.fromPort == port) out.push_back(d);
    return out;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_ when no datagram comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      // Far larger than the 403 bytes the tests expect, so a datagram that is too long shows its
      // real length instead of being cut down to a plausible one.
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // Taken before the event number is drawn, so the numbers in got_ rise with the index.
      std::lock_guard<std::mutex> l(m_);
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      got_.push_back({++eventCounter, ntohs(from.sin_port), std::vector<uint8_t>(buf, buf + n), ip});
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Datagram> got_;
};

// The web list host's HTTP side on 127.0.0.1:80: records every request;
// "/getip.php" answers with the configured text, "/moved.php" redirects to
// "/final.php", everything else answers "OK".
class ListHttpHost {
 public:
  explicit ListHttpHost(std::string getipReply = "IP=203.0.113.7<br>") : getipReply_(std::move(getipReply)) {
    // Runs on the HTTP library's own threads, so hits_ needs the mutex. The inner block releases
    // it before the reply is built, and the hit is recorded before the client can see an answer.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(m_);
        hits_.push_back({++eventCounter, req.method, req.path, req.version, req.get_header_value("User-Agent"),
                         req.get_header_value("Content-Type"), req.body, req.remote_addr});
      }
      if (req.path == "/getip.php")
        res.set_content(getipReply_, "text/html");
      else if (req.path == "/moved.php")
        res.set_redirect("/final.php");
      else
        res.set_content("OK", "text/plain");
    };
    // One catch-all pattern for both methods, so a request to an unexpected path is recorded too
    // and a test can fail on it.
    server_.Get(".*", record);
    server_.Post(".*", record);
    bound_ = server_.bind_to_port("127.0.0.1", 80);
    EXPECT_TRUE(bound_) << "port 80 is not available: run the test in its own network namespace";
    if (bound_) thread_ = vxtest::ListenInBackground(server_);
  }
  ~ListHttpHost() {
    // stop() makes the listening call return, without which the join would wait for ever. The join
    // has to finish before the members go, because the handler uses hits_ and m_.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<HttpHit> All() {
    std::lock_guard<std::mutex> l(m_);
    return hits_;
  }
  std::vector<HttpHit> To(const std::string& path) {
    std::vector<HttpHit> out;
    for (auto& h : All())
      if (h.path == path) out.push_back(h);
    return out;
  }

 private:
  std::string getipReply_;
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex m_;
  std::vector<HttpHit> hits_;
};

// A host that takes TCP connections and never answers; counts them.
class SilentHost {
 public:
  // With port 0 the kernel picks the port, and Port() tells which; with a fixed port, Port()
  // returns that same number. If the bind fails no thread starts and Connections() stays 0.
  explicit SilentHost(uint16_t port) {
    fd_ = BindLoopback(SOCK_STREAM, port);
    EXPECT_GE(fd_, 0);
    if (fd_ < 0) return;
    ::listen(fd_, 16);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard<std::mutex> l(m_);
        // The socket is kept open, unread and unanswered, until the destructor. Closing it here
        // would give the client an end of stream, and it would no longer be waiting.
        clients_.push_back(c);
      }
    });
  }
  ~SilentHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // No lock is needed here, since the accepting thread has already been joined.
    for (int c : clients_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  size_t Connections() {
    std::lock_guard<std::mutex> l(m_);
    return clients_.size();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<int> clients_;
};

// An HTTP host that answers "200 OK" at once and then trickles the body one
// byte every 100 ms for as long as it lives: never silent, never done.
class TricklingHost {
 public:
  // The thread owns the client sockets outright, so only the connection count is shared, and an
  // atomic is enough for it.
  explicit TricklingHost(uint16_t port) {
    fd_ = BindLoopback(SOCK_STREAM, port);
    EXPECT_GE(fd_, 0);
    if (fd_ < 0) return;
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      std::vector<int> clients;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // This timeout also sets the pace of the trickle: with no new connection, each pass takes
        // about 100 ms and sends one byte to each client. A new connection ends the wait early.
        if (::poll(&p, 1, 100) > 0) {
          const int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            // The promised length cannot be reached during a test: 1000000 bytes at ten a second
            // take more than a day. The body opens as "IP=111...", so it looks like the start of a
            // reply but never ends.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000000\r\n\r\nIP=";
            ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            clients.push_back(c);
            ++connections_;
          }
        }
        // MSG_NOSIGNAL keeps a client that has hung up from killing the test process with SIGPIPE.
        // MSG_DONTWAIT drops the byte when a client's buffer is full, so one client cannot stall
        // the loop and the shutdown.
        for (int c : clients) ::send(c, "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int c : clients) ::close(c);
    });
  }
  ~TricklingHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  size_t Connections() const { return connections_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  std::thread thread_;
};

// ---- byte helpers, straight from the datagram's table ----------------------

uint16_t U16At(const std::vector<uint8_t>& b, size_t o) { return uint16_t(b[o] | (b[o + 1] << 8)); }
// Little-endian. Each byte is widened to unsigned before the shift, because a top byte of 0x80 or
// more shifted by 24 as an int would reach the sign bit.
uint32_t U32At(const std::vector<uint8_t>& b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
int64_t I64At(const std::vector<uint8_t>& b, size_t o) {
  uint64_t v = 0;
  // Goes from the highest byte down, so byte o ends up lowest: the bytes 01 02 00 00 00 00 00 00
  // give 0x0201 = 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[o + static_cast<size_t>(i)];
  return static_cast<int64_t>(v);
}
// A fixed short string as it must lie in the datagram: length byte, text,
// zeros up to the capacity.
std::vector<uint8_t> Pstr(const std::string& text, size_t capacity) {
  // The field takes capacity + 1 bytes: Pstr("Linux", 29) is 5, the five letters and 24 zeros, 30
  // bytes in all. The text must not be longer than the capacity, so callers cut longer texts
  // first.
  std::vector<uint8_t> out(capacity + 1, 0);
  out[0] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}
// The range o to o + n must lie inside b; the tests establish the datagram's length of 403 before
// they slice it.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t o, size_t n) {
  return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(o),
                              b.begin() + static_cast<std::ptrdiff_t>(o + n));
}

// ---- server set-up ------------------------------------------------------------

const std::string kAdminEmail = "listmaster.of.voxtrel@very-long-isp1.org";  // 40 characters
const std::string kIspLink = "http://isp.example/?a=1&b=2 c";
// Together with the link above, this holds spaces, '&', '/' and '%', which the form encoding must
// escape and the datagram must carry unchanged.
const std::string kIspName = "My ISP & Co/100%";

// The settings a test varies; the rest of the ini text is the same for every test. The defaults
// give one-second rounds that post to ListHttpHost, with the external address check off.
struct ListIni {
  std::string host = "localhost";
  int firstRound = 1;
  int round = 1;
  bool posting = true;
  std::string postURL = "http://127.0.0.1/list.php";
  bool detection = false;
  int queryPort = 0;
  std::string boundIP;  // "BoundToIp1" when not empty

  // The admin address is written whole, all 40 characters, so cutting it to the datagram's 29 is
  // left to the server.
  std::string Text() const {
    return "[Main Config]\nBoundToIp1=" + boundIP + "\nTCPQueryPort=" + std::to_string(queryPort) +
           "\nHTTPServer Enabled=0\nExternalIPDectection=" + (detection ? "1" : "0") + "\n[WebPost]\nListHost=" + host +
           "\nFirstRoundSeconds=" + std::to_string(firstRound) + "\nRoundSeconds=" + std::to_string(round) +
           "\nEnabled=" + (posting ? "1" : "0") + "\nPostURL=" + postURL + "\nAdminEmail=" + kAdminEmail +
           "\nISPLinkURL=" + kIspLink + "\nISPName=" + kIspName + "\nISPCountryNumber=1001\nListPublic=1\n";
  }
};

ServerConfig Config(const ListIni& ini) {
  ServerConfig c;
  c.iniText = ini.Text();
  c.extraArgs = {"-tcpquerydocs=" + vxtest::SourceDir() + "/tcpquerydocs"};
  return c;
}

// A first start without rounds or checks that lays down the database (the
// default server, and a second one on `secondPort` when it is not 0), then
// `sql` on the stopped server, then the start with `ini`.
void PrepareAndStart(TestServer& server, const ListIni& ini, int secondPort, const std::string& sql) {
  ListIni quiet = ini;
  // An hour is longer than this first run lasts, so no round goes out and the receivers hold only
  // events of the second start.
  quiet.firstRound = 3600;
  quiet.detection = false;
  // The preparation needs a query port of its own to add the second server, even when the test's
  // ini leaves it at 0.
  quiet.queryPort = vxtest::FreeTcpPort();
  vxtest::WriteFile(server.Path("server.ini"), quiet.Text());
  ASSERT_TRUE(server.Start()) << server.LogText();
  if (secondPort) {
    // The tests' SQL addresses the server added here as i_server_id=2, and the default one as
    // i_server_id=1.
    QueryConnection q(quiet.queryPort);
    ASSERT_EQ(q.Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
    ASSERT_EQ(q.Command("serveradd " + std::to_string(secondPort)), "OK\r\n");
  }
  // The server has to be down before the SQL runs, so that the next start reads the changed rows.
  // The test's own ini is written only after that, replacing the quiet one.
  ASSERT_EQ(server.Stop(), 0);
  if (!sql.empty()) server.Execute(sql);
  vxtest::WriteFile(server.Path("server.ini"), ini.Text());
  ASSERT_TRUE(server.Start()) << server.LogText();
}

// ---- the round ------------------------------------------------------------------

TEST(WebList, EachRunningServerIsAnnouncedFromItsOwnPortAndPostedToTheListAndItsOwnAddress) {
  // Guards the test's own premise: the address must be longer than 29 characters, or the cut in
  // the datagram would go untested.
  ASSERT_EQ(kAdminEmail.size(), 40u);
  // Both receivers are up before the server starts, so the first round is not missed. Being
  // declared first, they also outlive the server.
  AnnounceReceiver udp;
  ListHttpHost http;
  const int second = vxtest::FreeUdpPort();
  ListIni ini;
  ini.queryPort = vxtest::FreeTcpPort();
  TestServer server(Config(ini));
  // X'E9' puts a single byte 0xE9 into the name, which is not valid UTF-8 in that place. It must
  // come out as that same byte in the datagram and as %E9 in the post. The web post address of
  // server 2 is two blanks, not empty, so blank text has to count as no address.
  PrepareAndStart(server, ini, second,
                  "UPDATE vx2_servers SET s_server_name='Alpha Server', s_server_password='secret', "
                  "s_server_weblinkurl='', s_server_webposturl='http://127.0.0.1/moved.php' WHERE i_server_id=1;"
                  "UPDATE vx2_servers SET s_server_name='Beta' || CAST(X'E9' AS TEXT) || ' & Co 100%', "
                  "s_server_password='', b_server_clan_server=0, i_server_maxusers=32, "
                  "s_server_weblinkurl='http://beta.example/?a=b c', s_server_webposturl='  ' WHERE i_server_id=2;");
  auto player = server.NewClient();
  vx::LoginRequest login;
  login.nickname = "Listed";
  login.password = "secret";
  const auto result = server.TryLogin(*player, login);
  ASSERT_TRUE(result.Accepted() && result.complete) << result.reply.result;

  // A round after the player came: server 1 reports one player.
  auto withPlayer = [&] {
    // The length is tested first, because U16At does not check its range.
    for (auto& d : udp.From(8767))
      if (d.bytes.size() == 403 && U16At(d.bytes, 383) == 1) return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil(withPlayer, 20s));
  ASSERT_TRUE(WaitUntil([&] { return !udp.From(static_cast<uint16_t>(second)).empty(); }, 20s));
  // The last match wins, so the datagram examined is the newest one that counts the player.
  std::vector<uint8_t> a;
  for (auto& d : udp.From(8767))
    if (d.bytes.size() == 403 && U16At(d.bytes, 383) == 1) a = d.bytes;
  const std::vector<uint8_t> b = udp.From(static_cast<uint16_t>(second)).back().bytes;

  // Server 1: clan server with a password.
  EXPECT_EQ(Slice(a, 0, 30), Pstr(kIspName, 29));
  EXPECT_EQ(Slice(a, 30, 256), Pstr(kIspLink, 255));
  // Strings take their capacity plus the length byte, so the fields start at 0, 30, 286, 316 and
  // 346 and the flags follow at 376. The 40-character address appears here as its first 29
  // characters.
  EXPECT_EQ(Slice(a, 286, 30), Pstr(kAdminEmail.substr(0, 29), 29));
  EXPECT_EQ(Slice(a, 316, 30), Pstr("Alpha Server", 29));
  EXPECT_EQ(Slice(a, 346, 30), Pstr("Linux", 29));
  // 15 here against 5 for server 2 below: bits 2 and 8 are the ones that differ between a clan
  // server with a password and a public one without.
  EXPECT_EQ(a[376], 1 | 2 | 4 | 8);
  EXPECT_EQ(Slice(a, 377, 2), (std::vector<uint8_t>{0x3F, 0x22}));  // 8767
  EXPECT_EQ(Slice(a, 379, 2), (std::vector<uint8_t>{0xE9, 0x03}));  // 1001
  EXPECT_EQ(U16At(a, 381), 16);
  EXPECT_EQ(U16At(a, 383), 1);
  EXPECT_EQ(U16At(a, 385), 1);
  // This value and the next depend on the run, so they are only bounded; the fields around them
  // are compared exactly.
  EXPECT_LT(U32At(a, 387), 600u);
  EXPECT_GE(I64At(a, 391), 0);
  EXPECT_LT(I64At(a, 391), 1000000);
  // The same four numbers as the version fields of the post, 2.0.23.19. They end the datagram: 399
  // + 4 = 403.
  EXPECT_EQ(Slice(a, 399, 4), (std::vector<uint8_t>{2, 0, 23, 19}));
  // Server 2: public, no password, its own port and name.
  ASSERT_EQ(b.size(), 403u);
  // The space after \xE9 ends the hex escape; a letter from a to f there would be taken as part of
  // it.
  EXPECT_EQ(Slice(b, 316, 30), Pstr("Beta\xE9 & Co 100%", 29));
  EXPECT_EQ(b[376], 1 | 4);
  EXPECT_EQ(U16At(b, 377), second);
  EXPECT_EQ(U16At(b, 381), 32);
  EXPECT_EQ(U16At(b, 383), 0);
  EXPECT_EQ(Slice(b, 399, 4), (std::vector<uint8_t>{2, 0, 23, 19}));

  // The posts of a round, byte for byte but for the up-time.
  const std::string q = std::to_string(ini.queryPort);
  // The up-time is passed in because it cannot be known beforehand. Letters and digits stay as
  // they are, a space becomes '+', and other characters become '%' with two upper-case hex digits,
  // even '.' and '-'. Server 1 has a blank link address, so server_linkurl is absent altogether.
  auto expectedA = [&](const std::string& uptime) {
    return "server_adminemail=listmaster%2Eof%2Evoxtrel%40very%2Dlong%2Disp1%2Eorg&"
           "server_isplinkurl=http%3A%2F%2Fisp%2Eexample%2F%3Fa%3D1%26b%3D2+c&"
           "server_ispname=My+ISP+%26+Co%2F100%25&server_ispcountry=Unknown&server_platform=Linux&"
           "server_version_major=2&server_version_minor=0&server_version_release=23&server_version_build=19&"
           "server_port=8767&server_name=Alpha+Server&server_uptime=" +
           uptime +
           "&server_password=1&server_type1=clan&server_type2=freeware&clients_current=1&clients_maximum=16&"
           "channels_current=1&server_queryport=" +
           q + "&public=1&";
  };
  // Differs from server 1 in having server_linkurl, placed between channels_current and
  // server_queryport; the order counts, as the bodies are compared whole.
  auto expectedB = [&](const std::string& uptime) {
    return "server_adminemail=listmaster%2Eof%2Evoxtrel%40very%2Dlong%2Disp1%2Eorg&"
           "server_isplinkurl=http%3A%2F%2Fisp%2Eexample%2F%3Fa%3D1%26b%3D2+c&"
           "server_ispname=My+ISP+%26+Co%2F100%25&server_ispcountry=Unknown&server_platform=Linux&"
           "server_version_major=2&server_version_minor=0&server_version_release=23&server_version_build=19&"
           "server_port=" +
           std::to_string(second) + "&server_name=Beta%E9+%26+Co+100%25&server_uptime=" + uptime +
           "&server_password=0&server_type1=public&server_type2=freeware&clients_current=0&clients_maximum=32&"
           "channels_current=1&server_linkurl=http%3A%2F%2Fbeta%2Eexample%2F%3Fa%3Db+c&server_queryport=" +
           q + "&public=1&";
  };
  // Accepts digits only. Without a match it returns "?", which makes the comparison of the bodies
  // fail, so a malformed up-time cannot slip through.
  auto uptimeOf = [](const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, std::regex("server_uptime=([0-9]+)&")) ? m[1].str() : std::string("?");
  };
  // Finds the first post to the path for that port and player count. The '&' on both sides makes
  // it a whole-field match: a count of 1 does not match 10. Posts made before the player joined
  // are passed over.
  auto postedFor = [&](const std::string& path, const std::string& port, const std::string& players) {
    for (auto& h : http.To(path))
      if (h.body.find("&server_port=" + port + "&") != std::string::npos &&
          h.body.find("&clients_current=" + players + "&") != std::string::npos)
        return std::optional<HttpHit>(h);
    return std::optional<HttpHit>();
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return postedFor("/list.php", "8767", "1") && postedFor("/list.php", std::to_string(second), "0"); }, 20s));
  // Dereferencing is sound after the wait, because recorded hits are never removed and the first
  // match stays the same.
  const HttpHit listA = *postedFor("/list.php", "8767", "1");
  const HttpHit listB = *postedFor("/list.php", std::to_string(second), "0");
  EXPECT_EQ(listA.body, expectedA(uptimeOf(listA.body)));
  EXPECT_EQ(listB.body, expectedB(uptimeOf(listB.body)));
  for (const HttpHit& h : {listA, listB}) {
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.version, "HTTP/1.0");
    EXPECT_EQ(h.userAgent, "WebPost_UserAgent");
    EXPECT_EQ(h.contentType, "application/x-www-form-urlencoded");
  }
  // Server 1's own address redirects; the redirect is followed. Server 2's
  // own address is blank and hears nothing.
  ASSERT_TRUE(WaitUntil([&] { return postedFor("/moved.php", "8767", "1") && !http.To("/final.php").empty(); }, 20s));
  EXPECT_EQ(postedFor("/moved.php", "8767", "1")->body,
            expectedA(uptimeOf(postedFor("/moved.php", "8767", "1")->body)));
  // With detection off, "/getip.php" must not be asked for either, so it is not on the list.
  for (auto& h : http.All())
    EXPECT_TRUE(h.path == "/list.php" || h.path == "/moved.php" || h.path == "/final.php") << h.path;
  for (auto& h : http.To("/moved.php"))
    EXPECT_EQ(h.body.find("&server_port=" + std::to_string(second) + "&"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(WebList, PostingOffOrNoAddressesMakesNoHttpRequestButTheDatagramStillGoesOut) {
  // Each case removes one condition for posting: the first has both addresses set but posting off,
  // the second has posting on but no address to post to.
  const struct {
    const char* name;
    bool posting;
    std::string postURL;
    std::string sql;
  } cases[] = {
      {"posting off", false, "http://127.0.0.1/list.php",
       "UPDATE vx2_servers SET s_server_webposturl='http://127.0.0.1/own.php'"},
      {"no addresses", true, "", ""},
  };
  for (const auto& c : cases) {
    AnnounceReceiver udp;
    ListHttpHost http;
    ListIni ini;
    ini.posting = c.posting;
    ini.postURL = c.postURL;
    TestServer server(Config(ini));
    // Only the first case needs a prepared database; a fresh one serves the other.
    if (c.sql.empty())
      ASSERT_TRUE(server.Start()) << server.LogText();
    else
      PrepareAndStart(server, ini, 0, c.sql);
    // The second datagram comes after every post of the first round would have.
    ASSERT_TRUE(WaitUntil([&] { return udp.From(8767).size() >= 2; }, 20s)) << c.name;
    // The front() is reached only when the check fails, since gtest evaluates the streamed message
    // only then, and so never on an empty list.
    EXPECT_TRUE(http.All().empty()) << c.name << ": " << http.All().front().path;
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST(WebListConcurrent, AServerStoppedWhileRoundsRunIsNeitherAnnouncedNorPostedToItsOwnAddress) {
  AnnounceReceiver udp;
  ListHttpHost http;
  const int second = vxtest::FreeUdpPort();
  ListIni ini;
  // With no list address, each server posts only to its own, so the path alone tells whose post it
  // is.
  ini.postURL = "";
  ini.queryPort = vxtest::FreeTcpPort();
  TestServer server(Config(ini));
  PrepareAndStart(server, ini, second,
                  "UPDATE vx2_servers SET s_server_webposturl='http://127.0.0.1/own1.php' WHERE i_server_id=1;"
                  "UPDATE vx2_servers SET s_server_webposturl='http://127.0.0.1/own2.php' WHERE i_server_id=2;");
  // Shows that both servers were taking part in the rounds before the stop; otherwise the later
  // absence of server 2 would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return !http.To("/own1.php").empty() && !http.To("/own2.php").empty(); }, 20s));

  QueryConnection q(ini.queryPort);
  ASSERT_EQ(q.Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
  ASSERT_EQ(q.Command("serverstop " + std::to_string(second)), "OK\r\n");
  // Read after the "OK", so an event with a higher number was received after the server had
  // confirmed the stop.
  const int stopped = eventCounter;
  // Two later rounds of server 1; a round already under way when the stop
  // came may finish before the first of them.
  auto laterRounds = [&] {
    std::vector<int> seqs;
    for (auto& d : udp.From(8767))
      if (d.seq > stopped) seqs.push_back(d.seq);
    return seqs;
  };
  ASSERT_TRUE(WaitUntil([&] { return laterRounds().size() >= 2; }, 20s));
  // With stopped at 20 and datagrams of server 1 at 23 and 27, this is 23: an event of server 2
  // numbered 21 may belong to the round under way, but one numbered 24 fails the test. Waiting for
  // 27 gives the round of 23 time to make its posts.
  const int firstNewRound = laterRounds().front();
  for (auto& d : udp.From(static_cast<uint16_t>(second))) EXPECT_LT(d.seq, firstNewRound);
  for (auto& h : http.To("/own2.php")) EXPECT_LT(h.seq, firstNewRound);
  // The counter-check: server 1 still posts in the new rounds, so the silence of server 2 is not
  // just posting having ended.
  bool ownPostAfter = false;
  for (auto& h : http.To("/own1.php")) ownPostAfter |= h.seq > firstNewRound;
  EXPECT_TRUE(ownPostAfter);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(WebList, WithABindAddressPostsAndTheDatagramLeaveFromIt) {
  // Every 127.x address is local; the server is bound to 127.0.0.2 only.
  AnnounceReceiver udp;
  ListHttpHost http;
  ListIni ini;
  ini.boundIP = "127.0.0.2";
  TestServer server(Config(ini));
  ASSERT_TRUE(server.Start()) << server.LogText();
  ASSERT_TRUE(WaitUntil([&] { return !http.To("/list.php").empty() && !udp.From(8767).empty(); }, 20s));
  EXPECT_EQ(http.To("/list.php").front().remoteAddr, "127.0.0.2");
  EXPECT_EQ(udp.From(8767).front().fromIP, "127.0.0.2");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(WebList, ShutdownEndsTheWaitBetweenRoundsAndARoundStuckOnASilentHost) {
  {
    AnnounceReceiver udp;
    ListIni ini;
    // Long enough that the server is still waiting for its first round when it is stopped; the
    // empty receiver below confirms that none went out.
    ini.firstRound = 150;
    ini.round = 300;
    TestServer server(Config(ini));
    ASSERT_TRUE(server.Start()) << server.LogText();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.LogText().find("\tServer shutdown finished"), std::string::npos);
    EXPECT_TRUE(udp.All().empty());
  }
  {
    SilentHost silent(0);
    ListIni ini;
    ini.postURL = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/list.php";
    TestServer server(Config(ini));
    ASSERT_TRUE(server.Start()) << server.LogText();
    // Once the connection is accepted the server has begun its post and can get no answer, so
    // Stop() meets a round in progress.
    ASSERT_TRUE(WaitUntil([&] { return silent.Connections() >= 1; }, 20s));
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.LogText();
    EXPECT_NE(log.find("\tServer shutdown finished"), std::string::npos);
    // A post broken off by the shutdown must not be reported as a failed one.
    EXPECT_EQ(log.find("DoWebPost Exception"), std::string::npos);
  }
}

TEST(WebList, ABlankHostSendsNoDatagramAndMakesNoAddressCheckAndSaysSoOnce) {
  AnnounceReceiver udp;
  ListHttpHost http;
  ListIni ini;
  ini.host = "";
  // Detection is on, so the missing request to "/getip.php" can only come from the blank host.
  ini.detection = true;
  TestServer server(Config(ini));
  ASSERT_TRUE(server.Start()) << server.LogText();
  // Posting does not depend on the host: two rounds of posts.
  ASSERT_TRUE(WaitUntil([&] { return http.To("/list.php").size() >= 2; }, 20s));
  EXPECT_TRUE(udp.All().empty());
  EXPECT_TRUE(http.To("/getip.php").empty());
  EXPECT_TRUE(server.WaitLog(",ALL,Info,frmMain,\tlocal ip: "));
  EXPECT_EQ(server.Stop(), 0);
  // At least two rounds have passed by now, so a notice written per round would be counted more
  // than once. Counting after Stop() takes in the whole run.
  EXPECT_EQ(server.CountLog("\tno web list host configured: no web list announcements and no external address check"),
            1u);
  EXPECT_EQ(server.CountLog("unable to detect external ip"), 0u);
}

// ---- the external address ---------------------------------------------------------

TEST(ExternalAddress, TheIPLineOfTheHostsReplyIsLoggedWithTheLocalAddresses) {
  const struct {
    std::string reply;
    std::string logged;
  } cases[] = {
      {"IP=203.0.113.7<BR>", "; external ip: 203.0.113.7\r\n"},
      {"Name=x<br>Other=y<br>", "; external ip: none in the reply\r\n"},
  };
  for (const auto& c : cases) {
    ListHttpHost http(c.reply);
    ListIni ini;
    ini.host = "127.0.0.1";
    // Keeps rounds out of the test: their posts would go to the same host and spoil the count of
    // exactly one request.
    ini.firstRound = 150;
    ini.detection = true;
    TestServer server(Config(ini));
    ASSERT_TRUE(server.Start()) << server.LogText();
    // The expected text runs to the line end, so anything logged after the address makes the match
    // fail.
    ASSERT_TRUE(server.WaitLog(c.logged)) << c.reply << "\n" << server.LogText();
    EXPECT_EQ(server.CountLog(",ALL,Info,frmMain,\tlocal ip: "), 1u);
    ASSERT_EQ(http.All().size(), 1u);
    EXPECT_EQ(http.All()[0].method, "GET");
    EXPECT_EQ(http.All()[0].path, "/getip.php");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.CountLog("unable to detect external ip"), 0u);
  }
}

TEST(ExternalAddress, AHostThatNeverAnswersGivesTheErrorLineAndDoesNotHoldUpTheShutdown) {
  // The address check goes to port 80, so the host has to sit there and cannot take a free port.
  SilentHost silent(80);
  ListIni ini;
  ini.host = "127.0.0.1";
  // The default post address is also on port 80, so an early round would connect here and be
  // mistaken for the check.
  ini.firstRound = 150;
  ini.detection = true;
  {
    TestServer server(Config(ini));
    ASSERT_TRUE(server.Start()) << server.LogText();
    // The server has to give up on the silent host before it logs this, hence the longer wait.
    EXPECT_TRUE(server.WaitLog(",ERROR,All,frmMain,\tunable to detect external ip\r\n", 30s)) << server.LogText();
    EXPECT_TRUE(server.WaitLog(",ALL,Info,frmMain,\tlocal ip: "));
    EXPECT_EQ(server.Stop(), 0);
  }
  {
    // Shut down while the check still waits: it ends without a word.
    const size_t before = silent.Connections();
    TestServer server(Config(ini));
    ASSERT_TRUE(server.Start()) << server.LogText();
    ASSERT_TRUE(WaitUntil([&] { return silent.Connections() > before; }, 20s));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.LogText().find("\tServer shutdown finished"), std::string::npos);
    EXPECT_EQ(server.CountLog("unable to detect external ip"), 0u);
  }
}

// The host's "IP" value reaches the log only as a well-formed address: any
// other value (control bytes, a trailing word, a page of text) is a failed
// check, logged with its fixed line and no byte of the answer.
TEST(ExternalAddress, OnlyAWellFormedAddressIsLoggedAndAnythingElseIsAFailedCheck) {
  const std::string huge(200000, '7');
  const struct {
    std::string reply;
    std::string logged;  // empty: the failure line
  } cases[] = {
      {"IP= 203.0.113.7 <br>", "; external ip: 203.0.113.7\r\n"},
      {"IP=2001:DB8:0:0::1<br>", "; external ip: 2001:db8::1\r\n"},
      {"IP=\x00\x01\xff<br>"s, ""},
      {"IP=203.0.113.7\x00junk"s, ""},
      {"IP=203.0.113.7 junk<br>", ""},
      {"IP=203.0.113.007<br>", ""},
      {"IP=999.0.113.7<br>", ""},
      {"IP=list.example<br>", ""},
      {"IP=" + huge, ""},
      {"IP=203.0.113.7<br>" + huge, ""},  // longer than any address reply
  };
  for (const auto& c : cases) {
    // Cut short so that a failure message does not print a reply of 200000 characters.
    const std::string shown = c.reply.substr(0, 40);
    ListHttpHost http(c.reply);
    ListIni ini;
    ini.host = "127.0.0.1";
    ini.firstRound = 150;
    ini.detection = true;
    TestServer server(Config(ini));
    ASSERT_TRUE(server.Start()) << server.LogText();
    if (c.logged.empty()) {
      EXPECT_TRUE(server.WaitLog(",ERROR,All,frmMain,\tunable to detect external ip\r\n")) << shown;
    } else {
      EXPECT_TRUE(server.WaitLog(c.logged)) << shown << "\n" << server.LogText();
    }
    // The local address line is expected whether the check succeeded or failed.
    ASSERT_TRUE(server.WaitLog(",ALL,Info,frmMain,\tlocal ip: ")) << shown;
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.LogText();
    if (c.logged.empty()) {
      // The colon matters: the failure line contains "external ip" too, but without one.
      EXPECT_EQ(log.find("external ip:"), std::string::npos) << shown;
    }
    size_t longest = 0;
    // Measures the longest log line. For "ab\ncdef" the lengths are 2 and 4; a last line without a
    // newline ends at log.size(), which also ends the loop. A reply copied into the log would far
    // exceed the limit below.
    for (size_t at = 0, next; at < log.size(); at = next + 1) {
      next = log.find('\n', at);
      if (next == std::string::npos) next = log.size();
      longest = std::max(longest, next - at);
    }
    EXPECT_LT(longest, 1000u) << shown;
    // The three bytes of the control-byte reply above; searching by character finds the zero byte
    // too.
    for (const char bad : {'\x00', '\x01', '\xff'}) EXPECT_EQ(log.find(bad), std::string::npos) << shown;
  }
}

// A host that answers and then never stops trickling bytes cannot keep the
// check running: it ends with the failure line while the host still sends.
TEST(ExternalAddress, AHostThatTricklesItsAnswerForEverStillEndsTheCheck) {
  TricklingHost trickle(80);
  ListIni ini;
  ini.host = "127.0.0.1";
  // Rounds would post to port 80 as well, and the check for exactly one connection below would
  // then fail.
  ini.firstRound = 150;
  ini.detection = true;
  TestServer server(Config(ini));
  ASSERT_TRUE(server.Start()) << server.LogText();
  // The host lives until the end of the test, so this line can appear only if the server itself
  // breaks off the reading.
  EXPECT_TRUE(server.WaitLog(",ERROR,All,frmMain,\tunable to detect external ip\r\n", 30s)) << server.LogText();
  EXPECT_EQ(trickle.Connections(), 1u);
  EXPECT_EQ(server.LogText().find("external ip:"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
