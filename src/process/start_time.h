// When the process started: set once by start-up before any thread runs,
// read by the query's total up-time.
#pragma once

#include "base/datetime.h"

namespace vx {

extern TDateTime StartTime;

}  // namespace vx
