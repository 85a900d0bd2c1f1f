#include "web/login_failures.h"

namespace vx {

// Compiled once here rather than in every user.
template class TFailedLoginTable<TWebFailureClock>;

}  // namespace vx
