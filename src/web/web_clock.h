// The web front's time source.
//
// Session idle time, the 10-second re-validation, the 20-second settings
// cache and the 60-second life of a failed-login record are intervals, so
// they run on the monotonic clock rather than the time of day. The clock is
// a function object: unit tests pass a fake one they move by hand, and the
// hidden "WebClockRate" key of section [debug] lets end-to-end tests run the
// web front's clock faster than real time instead of waiting a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vx {

using TWebTime = std::chrono::steady_clock::time_point;
using TWebClock = std::function<TWebTime()>;

// The monotonic clock itself.
TWebClock SteadyWebClock();

// A clock that starts at the monotonic clock's "now" and then runs `rate`
// times as fast (rate 1 is the plain clock). Only for tests.
TWebClock ScaledWebClock(int rate);

// Whole seconds from `from` to `to`, cut towards zero, as the interval rules
// count them ("more than 10 whole seconds").
inline int64_t WholeSecondsBetween(TWebTime from, TWebTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace vx
