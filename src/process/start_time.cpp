#include "process/start_time.h"

namespace vx {

TDateTime StartTime = 0;

}  // namespace vx
