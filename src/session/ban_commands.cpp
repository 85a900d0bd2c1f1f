// Flood protection and the ban commands of the voice protocol.
// (Being built: nothing is detected or answered yet.)
#include "session/listener.h"

namespace vx {

bool TVXUDPListener::ClientIsSpammer() { return false; }
void TVXUDPListener::CMD_cs_PlayerBanIp() {}
void TVXUDPListener::CMD_cs_PlayerBanIpPlayer() {}
void TVXUDPListener::CMD_cs_PlayerUnbanIp() {}
void TVXUDPListener::CMD_cs_InfoRequestBanIpList() {}

}  // namespace vx
