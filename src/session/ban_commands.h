// TBanCommands: the flood protection every command of a logged-in player
// passes, and the voice commands that ban, unban and list banned addresses.
#pragma once

#include "session/request.h"
#include "session/voice_server.h"
#include "transport/protocol.h"

namespace vx {

class TBanCommands : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  // Counts the request's command for its player; true when the player is
  // flooding (it is then banned for a while and sent away) or already
  // removed, and the command is to be dropped.
  bool ClientIsSpammer(const TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerBanIp(TRequest& req, const BanAddressRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerBanIpPlayer(TRequest& req, const BanPlayerRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerUnbanIp(TRequest& req, const UnbanAddressRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_InfoRequestBanIpList(TRequest& req) VX_EVENT_LOCKS(vs_);
};

}  // namespace vx
