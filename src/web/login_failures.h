// The web front's table of failed logins per peer address: the failed-login
// table of the voice listener and the query (vserver/failed_logins.h) on the
// web front's own clock.
//
// Each failed "LOGIN.VXCMD" from an address outside the whitelist counts
// once. The third failure answers with the banned page; from the fourth on
// every request of the address is refused, until 60 whole seconds have
// passed since its last failure, when the record is dropped and counting
// starts again. A successful login drops the record at once.
#pragma once

#include <cstdint>

#include "vserver/failed_logins.h"
#include "web/web_clock.h"

namespace vx {

// The web front's clock as the table counts it: whole seconds ("more than 60
// whole seconds"). The times come from the front's TWebClock, which tests may
// run faster than real time; the table never reads a clock itself.
struct TWebFailureClock {
  using TTime = TWebTime;
  static bool MoreThanSecondsBetween(int64_t seconds, TTime from, TTime to) {
    return WholeSecondsBetween(from, to) > seconds;
  }
};

using TWebLoginFailures = TFailedLoginTable<TWebFailureClock>;
extern template class TFailedLoginTable<TWebFailureClock>;

}  // namespace vx
