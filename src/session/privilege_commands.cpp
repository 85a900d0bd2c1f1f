// Channel and player privileges, self-registration and admin registration.
// (Being built: the handlers answer nothing yet.)
#include "session/listener.h"

namespace vx {

void TVXUDPListener::CMD_cs_PlayerChangeChannelPrivilege() {}
void TVXUDPListener::CMD_cs_PlayerChangePrivilege() {}
void TVXUDPListener::CMD_cs_PlayerRegister() {}
void TVXUDPListener::CMD_cs_PlayerAdminRegister() {}
void TVXUDPListener::CMD_sc_NotifyPlayerChannelPrivilegeChanged(TClient*, int32_t, uint8_t, uint8_t) {}

}  // namespace vx
