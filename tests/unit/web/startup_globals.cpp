// The process-wide values that the start-up owns (process/startup.h). The
// web unit tests link the server list, which reaches the virtual server and
// its listener, but not the start-up itself, so they are defined here with
// their idle values.
#include "process/startup.h"

namespace vx {

TDateTime StartTime = 0;
std::vector<std::string> BadNames;
std::string AdminPassword;
std::string SuperAdminPassword;

}  // namespace vx
