// Byte-rate meter and limiter in 250 ms slots.
//
// TBandWidthCalc counts bytes into the current 250 ms slot; completed slots
// roll into a one-second ring (4 slots) and a one-minute ring (240 slots)
// that give the rates.  With a limit set, a slot may carry round(limit/4)+1
// bytes; what goes beyond becomes a backlog that later slots pay off, and
// WaitTime tells the sender how long to hold back.
//
// Every operation first advances the slots to "now" (the caller's timer when
// given, else the clock).  The buffer-wide meters (ReceiveRate, SendRate)
// are created with their own lock because statistics readers on other
// threads touch them; TClientBandWidthCalc, one per connection, has none and
// relies on the packet buffer's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/performance_time.h"

namespace vx {

class TBandWidthCalc {
 public:
  static constexpr int64_t kSlotMs = 250;
  static constexpr int kSecondSlots = 4;
  static constexpr int kMinuteSlots = 240;

  explicit TBandWidthCalc(bool withLock);
  virtual ~TBandWidthCalc() = default;

  // Plain traffic.
  void Add(int64_t bytes, const TPerformanceTime* now = nullptr);
  // A command: the two-slot gap before the next resend starts again.
  void AddCommand(int64_t bytes, const TPerformanceTime* now = nullptr);
  // Add, AddCommand and CommandGapPassed for a caller that has just asked
  // WaitTime with the same `now` (a turn of the sender, on a connection's
  // meter, which has no lock): the slots are already where `now` puts them,
  // and moving them there again, twice per packet, cost more than the rest
  // of the meter's work.
  void AddAfterWait(int64_t bytes) { current_ += bytes; }
  void AddCommandAfterWait(int64_t bytes) {
    slotsSinceCommand_ = 0;
    current_ += bytes;
  }
  bool CommandGapPassedAfterWait() const { return limit_ == 0 || slotsSinceCommand_ >= 2; }
  // Bytes per second; 0 = unlimited.
  void SetLimit(int64_t bytesPerSecond);
  int64_t Limit() const { return limit_; }
  int64_t SlotBudget() const { return slotBudget_; }
  // 0 when unlimited or the current slot still has budget, else the ms left
  // in the current slot.
  int64_t WaitTime(const TPerformanceTime* now = nullptr);
  // True when unlimited or two slots have completed since the last command.
  bool CommandGapPassed(const TPerformanceTime* now = nullptr);
  // Bytes per second over the last second and the last minute.
  void Rates(float& perSecond, float& perMinute, const TPerformanceTime* now = nullptr);

  // Inspection (tests, statistics).
  int64_t Current() const { return current_; }
  int64_t Backlog() const { return backlog_; }
  int64_t Remainder() const { return remainder_; }
  int32_t SlotsSinceCommand() const { return slotsSinceCommand_; }

 protected:
  int32_t slotsSinceCommand_ = 0;

 private:
  // The slots are made at the first slot that saw traffic: until then every
  // slot holds 0, and a meter nothing passed through (the statistics of a
  // server nobody uses) holds no array.
  template <int N>
  struct Ring {
    std::vector<int64_t> slots;
    int index = 0;
    int64_t sum = 0;
    int filledSlots = 0;
    void Put(int64_t v) {
      if (slots.empty() && v != 0) slots.assign(N, 0);
      if (!slots.empty()) {
        sum += v - slots[static_cast<size_t>(index)];
        slots[static_cast<size_t>(index)] = v;
      }
      index = (index + 1) % N;
      if (filledSlots < N) ++filledSlots;
    }
  };

  void Advance(const TPerformanceTime* now);
  std::unique_lock<std::mutex> Guard() {
    return lock_ ? std::unique_lock<std::mutex>(*lock_) : std::unique_lock<std::mutex>();
  }

  std::unique_ptr<std::mutex> lock_;
  TDefaultPerformanceTime clock_;
  int64_t carry_ = 0;
  int64_t remainder_ = 0;
  int64_t limit_ = 0;
  int64_t slotBudget_ = 1;
  int64_t current_ = 0;
  int64_t backlog_ = 0;
  Ring<kSecondSlots> second_;
  Ring<kMinuteSlots> minute_;
};

// Per-connection meter: no lock, and a fresh connection may resend at once.
class TClientBandWidthCalc final : public TBandWidthCalc {
 public:
  TClientBandWidthCalc() : TBandWidthCalc(false) { slotsSinceCommand_ = 2; }
};

}  // namespace vx
