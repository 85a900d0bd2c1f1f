/*
 * Each clock is a callable that reads the monotonic clock; the scaled one stretches time from a
 * captured origin.
 */
#include "web/web_clock.h"

namespace vx {

TWebClock SteadyWebClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

TWebClock ScaledWebClock(int rate) {
  // A zero or negative rate would freeze or reverse time.
  if (rate <= 1) return SteadyWebClock();
  const TWebTime origin = std::chrono::steady_clock::now();
  return [origin, rate] { return origin + (std::chrono::steady_clock::now() - origin) * rate; };
}

}  // namespace vx
