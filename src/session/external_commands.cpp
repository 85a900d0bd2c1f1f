// The operations behind the external command block: what the TCP query and
// the web administration have the listener do on a running server.
#include "vserver/external_command.h"
#include "session/listener.h"

namespace vx {

int32_t TVXUDPListener::ExternalCommand_CheckServerOK() { return kCheckServerOKResult; }
// (Being built: the other kinds answer "pending".)
int32_t TVXUDPListener::ExternalCommand_MoveClientToChannel(const TExternalCommand&) { return kExternalCommandPending; }
int32_t TVXUDPListener::ExternalCommand_KickPlayer(const TExternalCommand&, bool) { return kExternalCommandPending; }
int32_t TVXUDPListener::ExternalCommand_NotifyChangedServerProperties() { return kExternalCommandPending; }
int32_t TVXUDPListener::ExternalCommand_SetUserPrivilege(const TExternalCommand&) { return kExternalCommandPending; }
int32_t TVXUDPListener::ExternalCommand_SetChannel(const TExternalCommand&) { return kExternalCommandPending; }
void TVXUDPListener::UpdateClanServerPlayerListTo(TClient*) {}
void TVXUDPListener::UpdatePublicServerPlayerListTo(TClient*) {}

}  // namespace vx
