#include "transport/bandwidth_calc.h"

#include <cmath>

namespace vx {

namespace {
// Two hours: a bandwidth clock older than this is taken as a clock jump.
constexpr int64_t kClockBoundMs = 7200000;
}  // namespace

TBandWidthCalc::TBandWidthCalc(bool withLock) {
  if (withLock) lock_ = std::make_unique<std::mutex>();
}

void TBandWidthCalc::Advance(const TPerformanceTime* now) {
  // carry_ is the part of the current slot that had passed when the clock
  // last restarted; remainder_ is where in the slot "now" is.
  int64_t e = (now ? clock_.ElapsedTo(kClockBoundMs, *now) : clock_.Elapsed(kClockBoundMs, true)) + carry_;
  int64_t k = e / kSlotMs;
  remainder_ = e % kSlotMs;
  if (k == 0) return;
  carry_ = remainder_;
  // After a minute of silence every further slot only writes zeros; stop
  // there so a long idle gap costs at most one turn of the minute ring.
  int64_t steps = k > kMinuteSlots + 1 ? kMinuteSlots + 1 : k;
  for (int64_t i = 0; i < steps; ++i) {
    second_.Put(current_);
    minute_.Put(current_);
    backlog_ += current_;
    if (limit_ > 0) backlog_ -= backlog_ < slotBudget_ ? backlog_ : slotBudget_;
    else backlog_ = 0;
    current_ = 0;
    if (slotsSinceCommand_ < 1000000) ++slotsSinceCommand_;
  }
  // The skipped empty slots still pay off the backlog.
  if (k > steps && limit_ > 0) {
    int64_t pay = (k - steps) * slotBudget_;
    backlog_ -= backlog_ < pay ? backlog_ : pay;
  }
  if (now) clock_.Assign(*now);
  else clock_.Restart();
}

void TBandWidthCalc::Add(int64_t bytes, const TPerformanceTime* now) {
  auto g = Guard();
  Advance(now);
  current_ += bytes;
}

void TBandWidthCalc::AddCommand(int64_t bytes, const TPerformanceTime* now) {
  auto g = Guard();
  Advance(now);
  slotsSinceCommand_ = 0;
  current_ += bytes;
}

void TBandWidthCalc::SetLimit(int64_t bytesPerSecond) {
  auto g = Guard();
  Advance(nullptr);
  limit_ = bytesPerSecond < 0 ? 0 : bytesPerSecond;
  slotBudget_ = static_cast<int64_t>(std::nearbyint(static_cast<double>(limit_) * 0.25)) + 1;
}

int64_t TBandWidthCalc::WaitTime(const TPerformanceTime* now) {
  auto g = Guard();
  Advance(now);
  if (limit_ == 0 || current_ + backlog_ < slotBudget_) return 0;
  return kSlotMs - remainder_;
}

bool TBandWidthCalc::CommandGapPassed(const TPerformanceTime* now) {
  auto g = Guard();
  Advance(now);
  return limit_ == 0 || slotsSinceCommand_ >= 2;
}

void TBandWidthCalc::Rates(float& perSecond, float& perMinute, const TPerformanceTime* now) {
  auto g = Guard();
  Advance(now);
  if (second_.filledSlots == kSecondSlots) perSecond = static_cast<float>(second_.sum);
  else if (second_.filledSlots == 0) perSecond = 0;
  else perSecond = static_cast<float>(second_.sum * 4.0 / second_.filledSlots);
  if (minute_.filledSlots == kMinuteSlots) perMinute = static_cast<float>(minute_.sum / 60.0);
  else if (minute_.filledSlots == 0) perMinute = 0;
  else perMinute = static_cast<float>(minute_.sum / 60.0 * 240.0 / minute_.filledSlots);
}

}  // namespace vx
