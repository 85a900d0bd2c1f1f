// TExternalCommands: what the TCP query and the web administration have the
// listener do on a running server, taken from the server's external command
// block. They make their changes through the same operations of the voice
// server as the voice commands.
#pragma once

#include <cstdint>

#include "session/voice_server.h"

namespace vx {

struct TExternalCommand;

class TExternalCommands : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  // Runs every command waiting in the block, oldest first, and hands each
  // its result.
  void RunPending() VX_EVENT_LOCKS(vs_);

 private:
  int32_t ExternalCommand_MoveClientToChannel(const TExternalCommand& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_KickPlayer(const TExternalCommand& c, bool announced) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_NotifyChangedServerProperties() VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_CheckServerOK() VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_SetUserPrivilege(const TExternalCommand& c) VX_EVENT_LOCKS(vs_);
  int32_t ExternalCommand_SetChannel(const TExternalCommand& c) VX_EVENT_LOCKS(vs_);
};

}  // namespace vx
