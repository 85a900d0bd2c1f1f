// One voice login request and its resends, as a real client makes them.
//
// A login request travels as a single unacknowledged Control datagram: when
// it or its reply is lost, nothing in the protocol resends it.  Real clients
// therefore send the request again when no reply came within a second, a
// bounded number of times, and take the first reply that arrives.  The load
// generator needs the same behaviour, or a burst of logins that overflows a
// socket buffer leaves players that never get in.
//
// The server treats every request as a new login (a request carries no ids),
// so a resend whose original was only late creates a second connection on
// the server; that one never gets a join request and times out by itself.  Only the
// first reply counts here; later replies are ignored.
//
// Like ReliableLink, time is passed in and datagrams leave through the send
// callback, so the logic is deterministic under test; the owner serialises
// every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "client/client_protocol.h"

namespace vx::client {

class LoginAttempt {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using SendFn = std::function<void(const TPacket&)>;

  enum class State { NotStarted, Waiting, Accepted, Refused, Unanswered };

  struct Policy {
    std::chrono::milliseconds resendAfter{1000};
    int maxResends = 5;  // requests sent at most: 1 + maxResends
  };

  LoginAttempt(LoginRequest request, SendFn send) : LoginAttempt(std::move(request), std::move(send), Policy{}) {}
  LoginAttempt(LoginRequest request, SendFn send, Policy policy);

  // Sends the first request.
  void Start(TimePoint now);
  // Sends the next request when the wait for a reply is over, or gives up
  // (Unanswered) once the wait after the last allowed request is over.
  void Tick(TimePoint now);
  // The earliest moment Tick has something to do; TimePoint::max() when
  // the attempt is settled or not started.
  TimePoint NextDeadline() const;

  // A login reply arrived.  The first one settles the attempt (Accepted or
  // Refused) and returns true; replies after that return false.
  bool OnReply(const LoginReply& reply, TimePoint now);

  State GetState() const { return state_; }
  bool Settled() const { return state_ == State::Accepted || state_ == State::Refused || state_ == State::Unanswered; }
  int RequestsSent() const { return requestsSent_; }
  int Resends() const { return requestsSent_ > 0 ? requestsSent_ - 1 : 0; }
  TimePoint Started() const { return started_; }
  TimePoint SettledAt() const { return settledAt_; }
  // The reply that settled the attempt (valid when Accepted or Refused).
  const LoginReply& Reply() const { return reply_; }

 private:
  void SendRequest(TimePoint now);

  LoginRequest request_;
  SendFn send_;
  Policy policy_;
  State state_ = State::NotStarted;
  int requestsSent_ = 0;
  uint32_t controlSequence_ = 0;
  TimePoint started_{};
  TimePoint lastSent_{};
  TimePoint settledAt_{};
  LoginReply reply_;
};

}  // namespace vx::client
