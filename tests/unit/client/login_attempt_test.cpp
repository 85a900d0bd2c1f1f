// The login request and its resends: first with a hand-moved clock and the
// datagrams captured, then over loopback against a fake server that drops
// the first request it gets.
#include "client/login_attempt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace vx::client {
namespace {

using TimePoint = LoginAttempt::TimePoint;
using std::chrono::milliseconds;

// The nickname has five letters, which the length byte checked below relies on.
LoginRequest Request() {
  LoginRequest r;
  r.nickname = "Retry";
  return r;
}

LoginReply ReplyWith(int32_t result) {
  LoginReply r;
  r.result = result;
  r.connectionID = 11;
  r.playerID = 5;
  return r;
}

struct Captured {
  // Declared before the attempt so that it exists by the time the attempt can send. The callback
  // holds a pointer to this object, which therefore has to stay where it was built.
  std::vector<Bytes> sent;
  LoginAttempt attempt;
  explicit Captured(LoginAttempt::Policy policy = {})
      : attempt(Request(), [this](const TPacket& p) { sent.emplace_back(p.Data(), p.Data() + p.Size()); }, policy) {}
};

TEST(LoginAttempt, EveryRequestIsAWholeLoginRequestWithTheNextControlSequence) {
  Captured c;
  // The attempt is told the time in each call, so the test needs no sleeping and any starting
  // point will do.
  const TimePoint t0{};
  c.attempt.Start(t0);
  c.attempt.Tick(t0 + milliseconds(1000));
  ASSERT_EQ(c.sent.size(), 2u);
  for (size_t i = 0; i < c.sent.size(); ++i) {
    const Bytes& d = c.sent[i];
    // Guards the fixed offsets read below.
    ASSERT_EQ(d.size(), kLoginRequestBytes);
    EXPECT_EQ(GetLE16(d.data() + 0), kClassControl);
    EXPECT_EQ(GetLE16(d.data() + 2), kControlLoginRequest);
    EXPECT_EQ(GetLE32(d.data() + 4), 0u);  // connection id
    EXPECT_EQ(GetLE32(d.data() + 8), 0u);  // player id
    // Start() sends sequence 1 and the resend carries 2, so a resend is a new packet and not a
    // copy of the old bytes.
    EXPECT_EQ(GetLE32(d.data() + 12), i + 1);
    EXPECT_EQ(d[150], 5);  // nickname length
    EXPECT_TRUE(TPacket(d.data(), d.size()).IsValid());
  }
}

// What the attempt has sent and where it ends, for replies that come (or
// not) at given moments after the start.
struct RetryCase {
  const char* name;
  std::optional<int> replyAtMs;  // none: never answered
  int32_t result;
  int expectedRequests;
  LoginAttempt::State expectedState;
};

TEST(LoginAttempt, ResendsEverySecondUntilAReplyOrTheLimit) {
  const RetryCase cases[] = {
      {"answered at once", 20, 1, 1, LoginAttempt::State::Accepted},
      {"first request lost", 1020, 1, 2, LoginAttempt::State::Accepted},
      {"two requests lost", 2050, 1, 3, LoginAttempt::State::Accepted},
      {"refusal after a resend", 1500, -2, 2, LoginAttempt::State::Refused},
      {"never answered", std::nullopt, 0, 4, LoginAttempt::State::Unanswered},
  };
  for (const RetryCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    // Three resends after the first request make at most four, sent at 0, 1000, 2000 and 3000 ms.
    // A reply at 2050 ms therefore finds three requests sent, and one at 1500 ms finds two.
    Captured c(LoginAttempt::Policy{milliseconds(1000), 3});
    const TimePoint t0{};
    c.attempt.Start(t0);
    // Goes on to 10 seconds, long after every case has settled, so that a stray request would be
    // counted. The reply times must be multiples of the 10 ms step, or they would never be
    // matched.
    for (int ms = 10; ms <= 10000; ms += 10) {
      const TimePoint now = t0 + milliseconds(ms);
      if (rc.replyAtMs && ms == *rc.replyAtMs) {
        EXPECT_TRUE(c.attempt.OnReply(ReplyWith(rc.result), now));
      }
      c.attempt.Tick(now);
    }
    EXPECT_EQ(int(c.sent.size()), rc.expectedRequests);
    EXPECT_EQ(c.attempt.RequestsSent(), rc.expectedRequests);
    EXPECT_EQ(c.attempt.GetState(), rc.expectedState);
    // A settled attempt has nothing left to wait for, so it must not wake its caller again.
    EXPECT_EQ(c.attempt.NextDeadline(), TimePoint::max());
  }
}

TEST(LoginAttempt, TheFirstReplySettlesItAndALateOneIsIgnored) {
  Captured c;
  const TimePoint t0{};
  c.attempt.Start(t0);
  c.attempt.Tick(t0 + milliseconds(1000));
  // The reply to the first request was only late; then the resend's reply.
  EXPECT_TRUE(c.attempt.OnReply(ReplyWith(1), t0 + milliseconds(1100)));
  LoginReply second = ReplyWith(1);
  // A different player id shows which of the two replies was kept.
  second.playerID = 6;
  EXPECT_FALSE(c.attempt.OnReply(second, t0 + milliseconds(1200)));
  EXPECT_EQ(c.attempt.GetState(), LoginAttempt::State::Accepted);
  EXPECT_EQ(c.attempt.Reply().playerID, 5u);
  EXPECT_EQ(c.attempt.SettledAt(), t0 + milliseconds(1100));
  // Well past the next resend time: a settled attempt sends nothing more.
  c.attempt.Tick(t0 + milliseconds(5000));
  EXPECT_EQ(c.sent.size(), 2u);
}

// A UDP socket on loopback standing in for a server: it ignores the first
// login request and answers every later one with an acceptance.
class DroppingServer {
 public:
  DroppingServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one; getsockname then tells which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DroppingServer() { close(fd_); }
  int Fd() const { return fd_; }
  uint16_t Port() const { return port_; }
  int Requests() const { return requests_; }

  // Handles at most one datagram and never blocks, so the test can call it on every turn of its
  // loop, whether or not something has arrived.
  void Serve() {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    TPacket p(buf, size_t(n));
    // Anything else is dropped uncounted, so Requests() counts login requests alone.
    if (!p.IsValid() || !p.IsControl() || p.Type() != kControlLoginRequest) return;
    if (++requests_ == 1) return;
    auto r = NewControlPacket(kControlLoginReply, 0, 9, 1, kLoginReplyBytes - kControlHeaderSize);
    // The result, where 1 means accepted, then the connection id and the player id that the test
    // expects back.
    PutLE32(r->Data() + 88, 1);
    PutLE32(r->Data() + 172, 77);
    PutLE32(r->Data() + 176, 9);
    // Has to follow the last change to the packet, or the checksum would not match its contents.
    r->SetChecksum();
    sendto(fd_, r->Data(), r->Size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  int requests_ = 0;
};

TEST(LoginAttemptOverLoopback, ARequestTheServerDroppedIsSentAgainAndAccepted) {
  DroppingServer server;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing; it fixes the peer, so send and recv need no address.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  LoginAttempt attempt(Request(), [fd](const TPacket& p) { (void)send(fd, p.Data(), p.Size(), 0); },
                       LoginAttempt::Policy{milliseconds(200), 5});
  attempt.Start(LoginAttempt::Clock::now());
  const auto giveUp = LoginAttempt::Clock::now() + std::chrono::seconds(10);
  while (!attempt.Settled() && LoginAttempt::Clock::now() < giveUp) {
    pollfd fds[2] = {{server.Fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    // The 20 ms limit matters: after the dropped request both sockets are silent, and without it
    // Tick() would never run to send the next one.
    poll(fds, 2, 20);
    server.Serve();
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (auto r = ParseLoginReply(TPacket(buf, size_t(n)))) attempt.OnReply(*r, LoginAttempt::Clock::now());
    }
    // Comes after the reply is handled, so an answer already received settles the attempt before a
    // resend can fall due.
    attempt.Tick(LoginAttempt::Clock::now());
  }
  close(fd);
  EXPECT_EQ(attempt.GetState(), LoginAttempt::State::Accepted);
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(attempt.Resends(), 1);
  EXPECT_EQ(attempt.Reply().connectionID, 77u);
  EXPECT_EQ(attempt.Reply().playerID, 9u);
}

}  // namespace
}  // namespace vx::client
