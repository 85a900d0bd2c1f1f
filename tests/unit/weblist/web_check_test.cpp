// The external address check: reading the reply, and the detector driven
// against small HTTP servers on the loopback interface.
#include "weblist/web_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http_test_server.h"
#include "test_support.h"
#include "weblist/address_detector.h"
#include "weblist/http_client.h"

using namespace vx;
using namespace std::chrono_literals;

namespace {

// Checks the parsing of address replies as plain string work, then runs the detector and the HTTP
// client over real sockets. One helper server answers with a chosen body and status or holds the
// request back; another listener never replies, which forces timeouts and aborts. The detector
// works in the background and hands its results to a collector guarded by a lock, so tests wait
// for it to go idle before they read the results directly. Servers and collector are declared
// before the detector because they must outlive it.
TEST(WebCheckReply, LinesAreSplitAtBrInAnyCaseAndTheIPLineIsRead) {
  const struct {
    std::string body;
    std::vector<std::string> lines;
    std::string ip;
  } cases[] = {
      {"IP=203.0.113.7<br>", {"IP=203.0.113.7"}, "203.0.113.7"},
      {"IP=203.0.113.7<BR>", {"IP=203.0.113.7"}, "203.0.113.7"},
      {"host=x<bR>ip=198.51.100.1<Br>port=5", {"host=x", "ip=198.51.100.1", "port=5"}, "198.51.100.1"},
      {"a=1\r\nIP= 192.0.2.9 \nb", {"a=1", "IP= 192.0.2.9 ", "b"}, "192.0.2.9"},
      {"Name=x<br>Other=y", {"Name=x", "Other=y"}, ""},
      {"IPX=1<br>XIP=2", {"IPX=1", "XIP=2"}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    const auto lines = SplitWebCheckReply(c.body);
    EXPECT_EQ(lines, c.lines) << c.body;
    EXPECT_EQ(WebCheckValue(lines, "IP"), c.ip) << c.body;
  }
  EXPECT_EQ(WebCheckURL("list.example"), "http://list.example/getip.php");
}

// What the host's "IP" value may be: exactly one address, nothing else.
TEST(WebCheckReply, AnAddressIsReadStrictlyAndGivenInItsCanonicalForm) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string address;  // empty: refused
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"", ""},
      {" 203.0.113.7", ""},
      {"203.0.113.7 ", ""},
      {"203.0.113.7\0"s, ""},
      {"203.0.113.7\0junk"s, ""},
      {"\x01\xff"s, ""},
      {"203.0.113", ""},
      {"203.0.113.7.1", ""},
      {"203.0.113.256", ""},
      {"203.0.113.07", ""},
      {"0x7f.0.0.1", ""},
      {"2130706433", ""},
      {"list.example", ""},
      {"2001:db8::1%eth0", ""},
      {std::string(100000, '1'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddress(c.text), c.address) << c.text.substr(0, 40);
}

// An HTTP server on a free loopback port whose "/getip.php" answers with
// `body`, or holds the request until Release() when `hold` is set.
class CheckServer {
 public:
  CheckServer() {
    server_.Get("/getip.php", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a test can tell that a held request has arrived.
      ++requests;
      std::unique_lock<std::mutex> l(m_);
      // The predicate lets the request straight through when nothing is held, and copes with a
      // Release that comes before the wait. The limit of ten seconds keeps a forgotten Release
      // from blocking the handler forever.
      cv_.wait_for(l, 10s, [&] { return !hold_; });
      res.status = status_;
      res.set_content(body_, "text/html");
    });
    // Binding comes before the thread starts, so the port is known to URL() as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = vxtest::ListenInBackground(server_);
  }
  ~CheckServer() {
    // A held handler must be let go first, or shutting down would have to wait for its time limit.
    // The join has to come last: destroying a thread that is still joinable terminates the
    // program.
    Release();
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/getip.php"; }
  void Answer(const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> l(m_);
    body_ = body;
    status_ = status;
  }
  void Hold() {
    std::lock_guard<std::mutex> l(m_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(m_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  // Atomic because the handler counts on a server thread while tests read it without taking the
  // lock.
  std::atomic<int> requests{0};

 private:
  std::string body_ = "IP=203.0.113.7<br>";
  int status_ = 200;
  bool hold_ = false;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
};

// A TCP port that accepts connections (the kernel completes them) and never
// says a word.
class SilentListener {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back. Nothing calls accept; connections simply wait in the backlog.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/getip.php"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Collects the detector's answers.
struct Answers {
  std::mutex m;
  std::vector<TDetectedAddresses> got;
  // The returned handler points at this object, so it must outlive the detector that holds it.
  TAddressDetector::TResultHandler Handler() {
    return [this](const TDetectedAddresses& r) {
      std::lock_guard<std::mutex> l(m);
      got.push_back(r);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return got.size();
  }
};

TEST(AddressDetectorThreaded, TheExternalAddressComesFromTheIPLineOfTheReply) {
  const struct {
    std::string body;
    std::string external;
  } cases[] = {{"IP=203.0.113.7<br>", "203.0.113.7"}, {"IP=203.0.113.7<BR>", "203.0.113.7"}, {"Name=x<br>", ""}};
  CheckServer http;
  for (const auto& c : cases) {
    http.Answer(c.body);
    Answers answers;
    TAddressDetector detector(answers.Handler());
    ASSERT_TRUE(detector.DetectAddresses({true, http.URL()}));
    ASSERT_TRUE(detector.WaitIdle(10s));
    ASSERT_EQ(answers.Count(), 1u) << c.body;
    const TDetectedAddresses& r = answers.got[0];
    EXPECT_FALSE(r.Failed);
    // This holds for "Name=x<br>" too: a good reply without an IP line is a finished check with an
    // empty address, not a failure.
    EXPECT_TRUE(r.HasExternal);
    EXPECT_EQ(r.External, c.external) << c.body;
    EXPECT_EQ(r.Local, LocalAddresses());
    ASSERT_TRUE(detector.LastResult().has_value());
    EXPECT_EQ(detector.LastResult()->External, c.external);
  }
}

TEST(AddressDetectorThreaded, AskingAgainDuringACheckMakesNoSecondRequestButRefreshesItsSettings) {
  CheckServer http;
  http.Hold();
  Answers answers;
  TAddressDetector detector(answers.Handler());
  EXPECT_TRUE(detector.DetectAddresses({true, http.URL()}));
  // Waiting until the request has reached the server makes sure that the second call really falls
  // into a running check.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return http.requests == 1; }));
  EXPECT_TRUE(detector.Checking());
  // Detection switched off meanwhile: the running check answers without the
  // external address.
  EXPECT_FALSE(detector.DetectAddresses({false, http.URL()}));
  http.Release();
  ASSERT_TRUE(detector.WaitIdle(10s));
  EXPECT_EQ(http.requests, 1);
  // Both calls share one answer.
  ASSERT_EQ(answers.Count(), 1u);
  EXPECT_FALSE(answers.got[0].HasExternal);
  EXPECT_FALSE(answers.got[0].Failed);

  // Once finished, the next request is a new check.
  EXPECT_TRUE(detector.DetectAddresses({true, http.URL()}));
  ASSERT_TRUE(detector.WaitIdle(10s));
  EXPECT_EQ(http.requests, 2);
  ASSERT_EQ(answers.Count(), 2u);
  EXPECT_EQ(answers.got[1].External, "203.0.113.7");
}

TEST(AddressDetectorThreaded, WithDetectionOffNoRequestIsMade) {
  CheckServer http;
  Answers answers;
  TAddressDetector detector(answers.Handler());
  EXPECT_TRUE(detector.DetectAddresses({false, http.URL()}));
  ASSERT_TRUE(detector.WaitIdle(10s));
  // The server is up and would have counted a request, so zero means that none was sent.
  EXPECT_EQ(http.requests, 0);
  ASSERT_EQ(answers.Count(), 1u);
  EXPECT_FALSE(answers.got[0].HasExternal);
  EXPECT_FALSE(answers.got[0].Failed);
  EXPECT_EQ(answers.got[0].Local, LocalAddresses());
}

TEST(AddressDetectorThreaded, AnErrorAnswerARefusedConnectionOrSilenceIsAFailure) {
  CheckServer http;
  // The body holds a valid IP line, so only the status can make this check fail.
  http.Answer("IP=203.0.113.7<br>", 500);
  SilentListener silent;
  std::string refused;
  {
    SilentListener closed;  // its port is free again once it is gone
    refused = closed.URL();
  }
  for (const std::string& url : {http.URL(), refused, silent.URL()}) {
    Answers answers;
    TAddressDetector detector(answers.Handler());
    detector.DetectAddresses({true, url});
    // The silent server never answers, so this case ends only when the detector gives up by
    // itself; the wait is longer than elsewhere to leave room for that.
    ASSERT_TRUE(detector.WaitIdle(20s)) << url;
    ASSERT_EQ(answers.Count(), 1u) << url;
    EXPECT_TRUE(answers.got[0].Failed) << url;
    EXPECT_FALSE(answers.got[0].HasExternal) << url;
  }
}

TEST(AddressDetectorThreaded, DestroyingItAbortsACheckInFlightWithoutAnAnswer) {
  SilentListener silent;
  Answers answers;
  {
    TAddressDetector detector(answers.Handler());
    detector.DetectAddresses({true, silent.URL()});
    EXPECT_TRUE(detector.Checking());
  }
  // Read after the destructor has returned, although the peer never replied; the collector lives
  // in the outer scope for this reason.
  EXPECT_EQ(answers.Count(), 0u);
}

TEST(HttpClient, SilenceLongerThanTheReadTimeoutEndsTheRequest) {
  SilentListener silent;
  THttpClient http;
  THttpRequest req;
  req.URL = silent.URL();
  req.ReadTimeoutMs = 300;
  // The connection itself succeeds because the kernel completes it, so it is the read timeout of
  // 300 ms that ends the request, as the error text confirms.
  const THttpResult r = http.Perform(req);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, "Read timed out.");
}

TEST(HttpClient, OnlyHttpIsSpoken) {
  THttpClient http;
  THttpRequest req;
  req.URL = "file:///etc/hostname";
  const THttpResult r = http.Perform(req);
  EXPECT_FALSE(r.Ok);
  // A client that followed the file scheme could have returned the file's content here.
  EXPECT_TRUE(r.Body.empty());
}

}  // namespace
