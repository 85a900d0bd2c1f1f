// TPlayerCommands: the voice commands a player gives about itself or other
// players: switching channel, moving, quitting, kicking, flags, voice
// requests, mute lists, bandwidth, statistics and text messages.
#pragma once

#include "session/request.h"
#include "session/voice_server.h"

namespace vx {

class TPlayerCommands : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  void CMD_cs_PlayerQuit(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerKick(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerKickFromChannel(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerChannelSwitch(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerFlagsChanged(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerRequestVoice(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerMutePlayer(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerMovePlayer(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerSetUploadBandwidth(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_InfoRequestPlayerConnectionInfoOnId(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_InfoRequestServerInfo(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_InfoSendText(TRequest& req) VX_EVENT_LOCKS(vs_);
};

}  // namespace vx
