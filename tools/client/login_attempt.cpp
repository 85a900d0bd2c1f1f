/*
 * Runs one login request through its states: Start sends it, Tick repeats it or gives up, and the
 * first OnReply while Waiting settles it for good.
 */
#include "client/login_attempt.h"

#include <utility>

namespace vx::client {

LoginAttempt::LoginAttempt(LoginRequest request, SendFn send, Policy policy)
    : request_(std::move(request)), send_(std::move(send)), policy_(policy) {}

void LoginAttempt::SendRequest(TimePoint now) {
  // Each request gets the next control sequence, as a client numbers every
  // Control packet it sends.
  auto p = BuildLoginRequest(request_, ++controlSequence_);
  ++requestsSent_;
  lastSent_ = now;
  send_(*p);
}

void LoginAttempt::Start(TimePoint now) {
  if (state_ != State::NotStarted) return;
  state_ = State::Waiting;
  started_ = now;
  SendRequest(now);
}

void LoginAttempt::Tick(TimePoint now) {
  if (state_ != State::Waiting || now < lastSent_ + policy_.resendAfter) return;
  // The first request counts too, hence > and not >=: with maxResends 5, six requests go out, and
  // the Tick due after the sixth settles as Unanswered.
  if (requestsSent_ > policy_.maxResends) {
    state_ = State::Unanswered;
    settledAt_ = now;
    return;
  }
  SendRequest(now);
}

LoginAttempt::TimePoint LoginAttempt::NextDeadline() const {
  return state_ == State::Waiting ? lastSent_ + policy_.resendAfter : TimePoint::max();
}

bool LoginAttempt::OnReply(const LoginReply& reply, TimePoint now) {
  if (state_ != State::Waiting) return false;
  reply_ = reply;
  // Any result other than 1 counts as a refusal.
  state_ = reply.result == 1 ? State::Accepted : State::Refused;
  settledAt_ = now;
  return true;
}

}  // namespace vx::client
