// TPrivilegeCommands: the voice commands that grant and revoke channel and
// player privileges and register accounts.
#pragma once

#include "session/request.h"
#include "session/voice_server.h"
#include "transport/protocol.h"

namespace vx {

class TPrivilegeCommands : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  void CMD_cs_PlayerChangeChannelPrivilege(TRequest& req, const PrivilegeChangeRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerChangePrivilege(TRequest& req, const PrivilegeChangeRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerRegister(TRequest& req, const PlayerRegisterRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerAdminRegister(TRequest& req, const AdminRegisterRequest& request) VX_EVENT_LOCKS(vs_);
};

}  // namespace vx
