// TPrivilegeCommands: the voice commands that grant and revoke channel and
// player privileges and register accounts.
#pragma once

#include "session/request.h"
#include "session/voice_server.h"

namespace vx {

class TPrivilegeCommands : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  void CMD_cs_PlayerChangeChannelPrivilege(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerChangePrivilege(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerRegister(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerAdminRegister(TRequest& req) VX_EVENT_LOCKS(vs_);
};

}  // namespace vx
