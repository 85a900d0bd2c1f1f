// TExternalCommands: what the TCP query and the web administration have the
// listener do on a running server, taken from the server's external command
// block. They make their changes through the same operations of the voice
// server as the voice commands.
#pragma once

#include <cstdint>
#include <string>

#include "session/voice_server.h"
#include "vserver/external_command.h"

namespace vx {

class TExternalCommands : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  // Runs every command waiting in the block, oldest first, and hands each
  // its result.
  void RunPending() VX_EVENT_LOCKS(vs_);

 private:
  // One operation per kind of command (the two kicks share one name).
  int32_t ExternalCommand_MoveClientToChannel(const TMoveClientToChannel& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_KickPlayer(const TKickPlayer& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_KickPlayer(const TKickPlayerSilent& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_NotifyChangedServerProperties() VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_CheckServerOK() VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_SetUserPrivilege(const TSetUserPrivilege& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_SetChannel(const TSetChannel& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_KickPlayerFromChannel(const TKickPlayerFromChannel& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_CreateChannel(const TCreateChannel& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_EditChannel(const TEditChannel& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_DeleteChannel(const TDeleteChannel& c) VX_EVENT_LOCKS(vs_);

  // Takes a kicked player out of its channel and tells everyone in scope
  // that it left, for `reason` with `text`.
  void SendAway(TClient* player, uint16_t reason, const std::string& text) VX_EVENT_LOCKS(vs_);
};

}  // namespace vx
