// TPlayerCommands: the voice commands a player gives about itself or other
// players: switching channel, moving, quitting, kicking, flags, voice
// requests, mute lists, bandwidth, statistics and text messages.
#pragma once

#include "session/request.h"
#include "session/voice_server.h"
#include "transport/protocol.h"

namespace vx {

class TPlayerCommands : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  void CMD_cs_PlayerQuit(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerKick(TRequest& req, const PlayerKickRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerKickFromChannel(TRequest& req, const PlayerKickRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerChannelSwitch(TRequest& req, const ChannelSwitchRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerFlagsChanged(TRequest& req, const PlayerFlagsRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerRequestVoice(TRequest& req, const RequestVoiceRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerMutePlayer(TRequest& req, const PlayerMuteRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerMovePlayer(TRequest& req, const PlayerMoveRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_PlayerSetUploadBandwidth(TRequest& req, const UploadBandwidthRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_InfoRequestPlayerConnectionInfoOnId(TRequest& req, const ConnectionInfoRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_InfoRequestServerInfo(TRequest& req) VX_EVENT_LOCKS(vs_);
  void CMD_cs_InfoSendText(TRequest& req, const SendTextRequest& request) VX_EVENT_LOCKS(vs_);
};

}  // namespace vx
