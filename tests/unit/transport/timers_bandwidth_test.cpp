// Millisecond timers, the auto-reset event and the bandwidth meter, on the
// manual transport clock.
#include <gtest/gtest.h>

#include <thread>

#include "transport/bandwidth_calc.h"
#include "transport/performance_time.h"
#include "transport/sync_event.h"

using namespace vx;

TEST(PerformanceTime, ElapsedWithinAndOutsideItsBound) {
  TManualClock clock;
  TDefaultPerformanceTime t;
  clock.Advance(150);
  EXPECT_EQ(t.Elapsed(1000, false), 150);
  EXPECT_TRUE(t.InRange(100, 1000, false));
  EXPECT_FALSE(t.InRange(200, 1000, false));
  clock.Advance(2000);
  EXPECT_EQ(t.Elapsed(1000, false), -1);  // beyond the bound, kept
  EXPECT_TRUE(t.InRange(0, 1000, false));
  EXPECT_EQ(t.Elapsed(1000, true), 0);  // beyond the bound, restarted
  EXPECT_EQ(t.StartMs(), clock.Now());
}

TEST(PerformanceTime, AClockGoingBackwardsRestartsTheTimer) {
  // The old wall-clock timer met this at midnight; a monotonic clock should
  // not, but the rule stays: a negative span is out of range.
  TManualClock clock(86399900);
  TDefaultPerformanceTime t;
  clock.Set(100);
  EXPECT_EQ(t.Elapsed(120000, true), 0);
  EXPECT_EQ(t.StartMs(), 100);
  clock.Set(86399900);
  TDefaultPerformanceTime u;
  clock.Set(100);
  EXPECT_FALSE(u.InRange(0, 120000, true));
}

TEST(PerformanceTime, ElapsedToMeasuresBetweenTimers) {
  TManualClock clock;
  TDefaultPerformanceTime a;
  clock.Advance(70);
  TDefaultPerformanceTime now;
  EXPECT_EQ(a.ElapsedTo(120000, now), 70);
  TDefaultPerformanceTime later;
  later.Assign(now);
  clock.Advance(10);
  later.Restart();
  EXPECT_EQ(later.ElapsedTo(120000, now), 0);  // other is earlier: restarts
  EXPECT_EQ(later.StartMs(), clock.Now());
}

TEST(WindowsEvent, AutoResetsAfterOneWait) {
  TWindowsEvent e;
  EXPECT_EQ(e.WaitFor(0), TWindowsEvent::wrTimeout);
  e.SetEvent();
  EXPECT_EQ(e.WaitFor(0), TWindowsEvent::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), TWindowsEvent::wrTimeout);
  e.SetEvent();
  e.ResetEvent();
  EXPECT_EQ(e.WaitFor(0), TWindowsEvent::wrTimeout);
}

TEST(WindowsEventThreaded, WakesAWaitingThread) {
  TWindowsEvent e;
  int result = -1;
  std::thread t([&] { result = e.WaitFor(20000); });
  e.SetEvent();
  t.join();
  EXPECT_EQ(result, TWindowsEvent::wrSignaled);
}

class BandWidth : public ::testing::Test {
 protected:
  TManualClock clock{1000000};
};

TEST_F(BandWidth, LimitedSlotBudgetWaitAndBacklog) {
  TClientBandWidthCalc b;
  b.SetLimit(1280);
  EXPECT_EQ(b.SlotBudget(), 321);
  b.Add(320);
  EXPECT_EQ(b.WaitTime(), 0);
  clock.Advance(100);
  b.Add(1);
  EXPECT_EQ(b.WaitTime(), 150);  // the rest of the slot
  // 963 more bytes: a backlog of 3 slots' budget to pay off.
  b.Add(963);
  clock.Advance(150);  // slot 1 ends: 1284 counted, 321 paid
  EXPECT_EQ(b.WaitTime(), 250);  // the backlog alone fills the new slot
  EXPECT_EQ(b.Backlog(), 963);
  clock.Advance(250);
  EXPECT_GT(b.WaitTime(), 0);
  EXPECT_EQ(b.Backlog(), 642);
  EXPECT_EQ(b.Current(), 0);
  clock.Advance(500);
  b.WaitTime();
  EXPECT_EQ(b.Backlog(), 0);
  EXPECT_EQ(b.WaitTime(), 0);
}

TEST_F(BandWidth, UnlimitedNeverWaitsAndAlwaysPassesTheCommandGap) {
  TClientBandWidthCalc b;
  EXPECT_TRUE(b.CommandGapPassed());  // a fresh connection may resend at once
  b.AddCommand(100000);
  EXPECT_EQ(b.WaitTime(), 0);
  EXPECT_TRUE(b.CommandGapPassed());
  EXPECT_EQ(b.Backlog(), 0);
}

TEST_F(BandWidth, CommandGapNeedsTwoCompletedSlotsWithALimit) {
  TClientBandWidthCalc b;
  b.SetLimit(128000);
  b.AddCommand(100);
  EXPECT_FALSE(b.CommandGapPassed());
  clock.Advance(250);
  EXPECT_FALSE(b.CommandGapPassed());
  clock.Advance(250);
  EXPECT_TRUE(b.CommandGapPassed());
}

TEST_F(BandWidth, RatesOverPartialAndFullRings) {
  TBandWidthCalc b(true);
  float sec = -1, min = -1;
  b.Rates(sec, min);
  EXPECT_EQ(sec, 0);
  EXPECT_EQ(min, 0);
  b.Add(1000);
  clock.Advance(250);
  b.Add(1000);
  clock.Advance(250);
  b.Rates(sec, min);
  EXPECT_FLOAT_EQ(sec, 4000);
  EXPECT_FLOAT_EQ(min, 2000.0f / 60 * 240 / 2);
  // A full minute of 250 bytes per slot: 1000 bytes per second both ways.
  for (int i = 0; i < 240; ++i) {
    b.Add(250);
    clock.Advance(250);
  }
  b.Rates(sec, min);
  EXPECT_FLOAT_EQ(sec, 1000);
  EXPECT_FLOAT_EQ(min, 1000);
  // A long silence empties both rings without walking every slot.
  clock.Advance(3600000);
  b.Rates(sec, min);
  EXPECT_EQ(sec, 0);
  EXPECT_EQ(min, 0);
}
