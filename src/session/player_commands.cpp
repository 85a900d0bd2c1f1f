// Player commands of the voice protocol and their notifications.
// (Being built: the handlers answer nothing yet.)
#include "session/listener.h"

namespace vx {

void TVXUDPListener::CMD_cs_PlayerQuit() {}
void TVXUDPListener::CMD_cs_PlayerKick() {}
void TVXUDPListener::CMD_cs_PlayerKickFromChannel() {}
void TVXUDPListener::CMD_cs_PlayerChannelSwitch() {}
void TVXUDPListener::CMD_cs_PlayerFlagsChanged() {}
void TVXUDPListener::CMD_cs_PlayerRequestVoice() {}
void TVXUDPListener::CMD_cs_PlayerMutePlayer() {}
void TVXUDPListener::CMD_cs_PlayerMovePlayer() {}
void TVXUDPListener::CMD_cs_PlayerSetUploadBandwidth() {}
void TVXUDPListener::CMD_cs_InfoRequestPlayerConnectionInfoOnId() {}
void TVXUDPListener::CMD_cs_InfoRequestServerInfo() {}
void TVXUDPListener::CMD_cs_InfoSendText() {}
void TVXUDPListener::CMD_sc_NotifyPlayerSwitchedChannel(TClient*, int32_t, int32_t) {}
void TVXUDPListener::CMD_sc_NotifyPlayerMovedToChannel(TClient*, int32_t, uint16_t, int32_t, int32_t) {}
void TVXUDPListener::CMD_sc_NotifyPlayersInSwitchedChannel(TClient*) {}
void TVXUDPListener::CMD_sc_NotifyPlayerFlagsChanged(TClient*) {}

}  // namespace vx
