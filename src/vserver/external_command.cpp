#include "vserver/external_command.h"

#include <chrono>

#include "base/byte_io.h"

namespace vx {

uint64_t TExternalCommandBlock::Post(const TExternalCommand& command) {
  std::lock_guard<std::mutex> l(mutex_);
  if (pending_.size() >= kMaxPending) return 0;
  TExternalCommand c = command;
  c.Text1 = CutText(command.Text1, 255);
  c.Text2 = CutText(command.Text2, 255);
  const uint64_t ticket = ++lastTicket_;
  pending_.emplace_back(ticket, std::move(c));
  waiting_ = ticket;
  finished_ = false;
  result_ = kExternalCommandPending;
  return ticket;
}

int32_t TExternalCommandBlock::WaitResult(uint64_t ticket, int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    int64_t left = 0;
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (waiting_ != ticket) return kExternalCommandPending;
      if (finished_) {
        waiting_ = 0;
        return result_;
      }
      left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        // Nobody waits any more: whatever the listener makes of this
        // command later is dropped in Finish.
        waiting_ = 0;
        return kExternalCommandPending;
      }
    }
    // The event may still carry the wake-up of a command finished earlier;
    // the loop looks at the ticket again either way.
    SendEvent.WaitFor(left);
  }
}

bool TExternalCommandBlock::Take(TExternalCommand& command, uint64_t& ticket) {
  std::lock_guard<std::mutex> l(mutex_);
  if (pending_.empty()) return false;
  ticket = pending_.front().first;
  command = std::move(pending_.front().second);
  pending_.pop_front();
  return true;
}

bool TExternalCommandBlock::HasPending() const {
  std::lock_guard<std::mutex> l(mutex_);
  return !pending_.empty();
}

void TExternalCommandBlock::Finish(uint64_t ticket, int32_t result) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (ticket != waiting_) return;  // its caller gave up waiting
    finished_ = true;
    result_ = result;
  }
  SendEvent.SetEvent();
}

}  // namespace vx
