// The process-wide values that the start-up owns (process/startup.h). The
// query's unit tests link the command table, whose handlers read them, but
// not the start-up itself, so they are defined here with their idle values.
#include "process/startup.h"

namespace vx {

TDateTime StartTime = 0;
std::vector<std::string> BadNames;
std::string AdminPassword;
std::string SuperAdminPassword;

}  // namespace vx
