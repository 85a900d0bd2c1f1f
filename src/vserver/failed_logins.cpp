#include "vserver/failed_logins.h"

namespace vx {

// Compiled once here rather than in every user.
template class TFailedLoginTable<TDateTimeFailureClock>;

}  // namespace vx
