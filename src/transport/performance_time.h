// Millisecond timers of the transport.
//
// TPerformanceTime stores the moment of its last Restart and measures against
// "now" or against another timer.  Every measurement carries an upper bound:
// a value outside [0, bound] means the clock jumped (or a timer sat unused
// for hours), and the timer then restarts instead of reporting a huge or
// negative figure that would stall a connection.
//
// TDefaultPerformanceTime reads the monotonic clock (std::chrono::steady_clock)
// in whole milliseconds.  Tests replace that clock with TManualClock so they
// can drive time-outs without sleeping.  Timers do not lock; each belongs to
// one owner (a connection under the buffer lock, or one thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace vx {

// Milliseconds on the transport clock: steady_clock, or the manual test
// clock while a TManualClock is alive.
int64_t TransportClockMs();

// Only for tests: the connections' time-outs (login, silence, closing) run
// `rate` times as fast, so an end-to-end test can watch a silent client
// time out in seconds instead of waiting half a minute. Set once at start-up
// from the hidden "TransportClockRate" key of section [debug], before any
// connection exists; rate 1 (the default) is the real length.
void SetTransportTimeoutRate(int rate);
// `ms` at the time-out rate: ms / rate.
int64_t TransportTimeoutMs(int64_t ms);

class TPerformanceTime {
 public:
  virtual ~TPerformanceTime() = default;
  // x = ms since the last restart.  0 <= x <= high: x > low.  Otherwise
  // restart and return false when restartIfOut, else true.
  virtual bool InRange(int64_t low, int64_t high, bool restartIfOut) = 0;
  // 0 <= x <= max: x.  Otherwise restart and return 0 when restartIfOut,
  // else -1.
  virtual int64_t Elapsed(int64_t max, bool restartIfOut) = 0;
  // ms from this timer's start to `other`'s start; out of [0, max] this timer
  // restarts and 0 is returned.
  virtual int64_t ElapsedTo(int64_t max, const TPerformanceTime& other) = 0;
  virtual void Assign(const TPerformanceTime& other) = 0;
  virtual void Restart() = 0;
  virtual int64_t StartMs() const = 0;
};

class TDefaultPerformanceTime final : public TPerformanceTime {
 public:
  TDefaultPerformanceTime() { Restart(); }
  bool InRange(int64_t low, int64_t high, bool restartIfOut) override;
  int64_t Elapsed(int64_t max, bool restartIfOut) override;
  int64_t ElapsedTo(int64_t max, const TPerformanceTime& other) override;
  void Assign(const TPerformanceTime& other) override { start_ = other.StartMs(); }
  void Restart() override { start_ = TransportClockMs(); }
  int64_t StartMs() const override { return start_; }

 private:
  int64_t start_ = 0;
};

// While alive, the transport clock stands still at `startMs` and moves only
// by Advance.  For tests; one at a time per process.
class TManualClock {
 public:
  explicit TManualClock(int64_t startMs = 1000000);
  ~TManualClock();
  TManualClock(const TManualClock&) = delete;
  TManualClock& operator=(const TManualClock&) = delete;
  void Advance(int64_t ms);
  void Set(int64_t ms);
  int64_t Now() const;
};

}  // namespace vx
