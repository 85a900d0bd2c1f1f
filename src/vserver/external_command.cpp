#include "vserver/external_command.h"

#include <chrono>

#include "base/byte_io.h"

namespace vx {
namespace {

// Texts travel cut to 255 bytes: what the listener announces or sends of
// them holds no more.
std::string Cut(const std::string& text) { return CutText(text, 255); }
void CutTexts(TKickPlayer& c) {
  c.reason = Cut(c.reason);
  c.kicker = Cut(c.kicker);
}
void CutTexts(TKickPlayerFromChannel& c) {
  c.reason = Cut(c.reason);
  c.kicker = Cut(c.kicker);
}
void CutTexts(TKickPlayerSilent& c) { c.reason = Cut(c.reason); }
void CutTexts(TSetChannel& c) { c.registration = Cut(c.registration); }
void CutTexts(TChannelAdministrator& by) { by.name = CutText(by.name, 29); }
// A channel's texts travel as long as the channel keeps them.
void CutChannelTexts(std::string* name, std::string* topic, std::string* description, std::string* password) {
  if (name) *name = CutText(*name, kChannelNameMax);
  if (topic) *topic = CutText(*topic, kChannelTopicMax);
  if (description) *description = CutText(*description, kChannelDescriptionMax);
  if (password) *password = CutText(*password, kChannelPasswordMax);
}
void CutTexts(TCreateChannel& c) {
  CutTexts(c.by);
  CutChannelTexts(&c.name, &c.topic, &c.description, &c.password);
}
void CutTexts(TEditChannel& c) {
  CutTexts(c.by);
  auto at = [](std::optional<std::string>& text) { return text ? &*text : nullptr; };
  CutChannelTexts(at(c.name), at(c.topic), at(c.description), at(c.password));
}
void CutTexts(TDeleteChannel& c) { CutTexts(c.by); }
template <class T>
void CutTexts(T&) {}

}  // namespace

TExternalCommandKind KindOf(const TExternalCommand& command) {
  return std::visit([](const auto& c) { return c.kKind; }, command);
}

uint64_t TExternalCommandBlock::Post(const TExternalCommand& command) {
  TLockGuard<TMutex> l(mutex_);
  if (pending_.size() >= kMaxPending) return 0;
  TExternalCommand c = command;
  std::visit([](auto& kind) { CutTexts(kind); }, c);
  const uint64_t ticket = ++lastTicket_;
  pending_.emplace_back(ticket, std::move(c));
  waiting_ = ticket;
  finished_ = false;
  result_ = rcTimedOut;
  return ticket;
}

int32_t TExternalCommandBlock::WaitResult(uint64_t ticket, int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    int64_t left = 0;
    {
      TLockGuard<TMutex> l(mutex_);
      if (waiting_ != ticket) return rcTimedOut;
      if (finished_) {
        waiting_ = 0;
        return result_;
      }
      left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        // Nobody waits any more: whatever the listener makes of this
        // command later is dropped in Finish.
        waiting_ = 0;
        return rcTimedOut;
      }
    }
    // The event may still carry the wake-up of a command finished earlier;
    // the loop looks at the ticket again either way.
    SendEvent.WaitFor(left);
  }
}

bool TExternalCommandBlock::Take(TExternalCommand& command, uint64_t& ticket) {
  TLockGuard<TMutex> l(mutex_);
  if (pending_.empty()) return false;
  ticket = pending_.front().first;
  command = std::move(pending_.front().second);
  pending_.pop_front();
  return true;
}

bool TExternalCommandBlock::HasPending() const {
  TLockGuard<TMutex> l(mutex_);
  return !pending_.empty();
}

void TExternalCommandBlock::Finish(uint64_t ticket, int32_t result) {
  {
    TLockGuard<TMutex> l(mutex_);
    if (ticket != waiting_) return;  // its caller gave up waiting
    finished_ = true;
    result_ = result;
  }
  SendEvent.SetEvent();
}

}  // namespace vx
