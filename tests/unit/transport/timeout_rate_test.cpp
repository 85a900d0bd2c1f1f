// The test seam that runs the connections' time-outs faster: each of the
// login, silence and closing time-outs is cut by the rate, and rate 1 keeps
// the real lengths.
#include <gtest/gtest.h>

#include "transport/performance_time.h"
#include "transport/single_connection.h"

using namespace vx;

namespace {

struct RateGuard {
  explicit RateGuard(int rate) { SetTransportTimeoutRate(rate); }
  ~RateGuard() { SetTransportTimeoutRate(1); }
};

TEST(TransportTimeoutRate, CutsTheLoginSilenceAndClosingTimeOuts) {
  struct Case {
    int rate;
    int64_t login, silence, closing;
  };
  for (Case c : {Case{1, 2000, 30000, 10000}, Case{5, 400, 6000, 2000}, Case{0, 2000, 30000, 10000}}) {
    SCOPED_TRACE(c.rate);
    RateGuard rate(c.rate);
    TManualClock clock;
    TSingleConnection conn(kOptionResend | kOptionTimeouts, 1, 0xC0FFEE, "127.0.0.1", 1, 5000, "127.0.0.9");
    TDefaultPerformanceTime now;
    EXPECT_EQ(conn.SilenceRemaining(now), c.login);
    conn.State = csConnected;
    EXPECT_EQ(conn.SilenceRemaining(now), c.silence);

    conn.State = csClosing;
    clock.Advance(c.closing - 1);
    now.Restart();
    EXPECT_FALSE(conn.CheckClosed(now));
    clock.Advance(1);
    now.Restart();
    EXPECT_TRUE(conn.CheckClosed(now));
  }
}

}  // namespace
