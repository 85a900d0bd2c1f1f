// The process-wide values that the start-up owns (process/startup.h). A
// virtual server's listener reads them (the forbidden names at login), but
// these tests do not link the start-up itself, so they are defined here with
// their idle values.
#include "process/startup.h"

namespace vx {

TDateTime StartTime = 0;
std::vector<std::string> BadNames;
std::string AdminPassword;
std::string SuperAdminPassword;

}  // namespace vx
