/*
 * Supplies the transport's millisecond clock and the bounded timers that measure against it.
 * Process-wide atomics hold the switch between steady and manual time, the manual reading and the
 * time-out divisor, so threads can read them without a lock. A timer keeps just its start value
 * and subtracts it from the clock.
 */
#include "transport/performance_time.h"

#include <chrono>

namespace vx {

namespace {
std::atomic<bool> gManual{false};
std::atomic<int64_t> gManualNow{0};
std::atomic<int> gTimeoutRate{1};
}  // namespace

// The floor of 1 keeps the division in TransportTimeoutMs away from zero.
void SetTransportTimeoutRate(int rate) { gTimeoutRate.store(rate > 1 ? rate : 1, std::memory_order_relaxed); }

// Whole-number division: 30000 at rate 20 gives 1500, and 10 at rate 20 gives 0.
int64_t TransportTimeoutMs(int64_t ms) { return ms / gTimeoutRate.load(std::memory_order_relaxed); }

int64_t TransportClockMs() {
  if (gManual.load(std::memory_order_relaxed)) return gManualNow.load(std::memory_order_relaxed);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool TDefaultPerformanceTime::InRange(int64_t low, int64_t high, bool restartIfOut) {
  int64_t x = TransportClockMs() - start_;
  if (x >= 0 && x <= high) return x > low;
  if (restartIfOut) {
    Restart();
    return false;
  }
  return true;
}

int64_t TDefaultPerformanceTime::Elapsed(int64_t max, bool restartIfOut) {
  int64_t x = TransportClockMs() - start_;
  if (x >= 0 && x <= max) return x;
  if (restartIfOut) {
    Restart();
    return 0;
  }
  // Can't be mistaken for a measurement, since those are 0 or more.
  return -1;
}

int64_t TDefaultPerformanceTime::ElapsedTo(int64_t max, const TPerformanceTime& other) {
  int64_t x = other.StartMs() - start_;
  if (x >= 0 && x <= max) return x;
  Restart();
  return 0;
}

TManualClock::TManualClock(int64_t startMs) {
  gManualNow.store(startMs);
  gManual.store(true);
}
TManualClock::~TManualClock() { gManual.store(false); }
void TManualClock::Advance(int64_t ms) { gManualNow.fetch_add(ms); }
void TManualClock::Set(int64_t ms) { gManualNow.store(ms); }
int64_t TManualClock::Now() const { return gManualNow.load(); }

}  // namespace vx
