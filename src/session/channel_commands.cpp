// Channel commands of the voice protocol and their notifications.
// (Being built: the handlers answer nothing yet.)
#include "session/listener.h"

namespace vx {

void TVXUDPListener::CMD_cs_ChannelCreate() {}
void TVXUDPListener::CMD_cs_ChannelChangePassword() {}
void TVXUDPListener::CMD_cs_ChannelChangeProperties() {}
void TVXUDPListener::CMD_cs_ChannelChangeName() {}
void TVXUDPListener::CMD_cs_ChannelChangeTopic() {}
void TVXUDPListener::CMD_cs_ChannelChangeDescription() {}
void TVXUDPListener::CMD_cs_ChannelDestroy() {}
void TVXUDPListener::CMD_cs_ChannelChangeMaxUsers() {}
void TVXUDPListener::CMD_cs_ChannelChangeOrder() {}
void TVXUDPListener::CMD_sc_NotifyChannelCreated(int32_t, int32_t) {}
void TVXUDPListener::CMD_sc_NotifyChannelNameChanged(TChannel*, int32_t) {}
void TVXUDPListener::CMD_sc_NotifyChannelTopicChanged(TChannel*, int32_t) {}
void TVXUDPListener::CMD_sc_NotifyChannelPropertiesChanged(TChannel*, int32_t) {}
void TVXUDPListener::CMD_sc_NotifyChannelDescriptionChanged(TChannel*, int32_t) {}
void TVXUDPListener::CMD_sc_NotifyChannelMaxUsersChanged(TChannel*, int32_t) {}
void TVXUDPListener::CMD_sc_NotifyChannelOrderChanged(TChannel*, int32_t) {}
void TVXUDPListener::RemoveModeratedFlags(int32_t) {}

}  // namespace vx
