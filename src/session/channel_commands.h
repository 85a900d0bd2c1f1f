// TChannelCommands: the voice commands that create, change and destroy
// channels. Each takes the request of one packet and has the voice server
// make the change in the requesting player's name, with both of its locks
// held.
#pragma once

#include "session/request.h"
#include "session/voice_server.h"
#include "transport/protocol.h"

namespace vx {

class TChannelCommands : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  void CMD_cs_ChannelCreate(TRequest& req, const ChannelCreateRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_ChannelChangePassword(TRequest& req, const ChannelPasswordRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_ChannelChangeProperties(TRequest& req, const ChannelPropertiesRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_ChannelChangeName(TRequest& req, const ChannelTextRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_ChannelChangeTopic(TRequest& req, const ChannelTextRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_ChannelChangeDescription(TRequest& req, const ChannelTextRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_ChannelDestroy(TRequest& req, const ChannelDestroyRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_ChannelChangeMaxUsers(TRequest& req, const ChannelValueRequest& request) VX_EVENT_LOCKS(vs_);
  void CMD_cs_ChannelChangeOrder(TRequest& req, const ChannelValueRequest& request) VX_EVENT_LOCKS(vs_);

 private:
  // One of the single-value changes of `channelID`, checked and made.
  void Change(TRequest& req, uint32_t channelID, const TChannelChange& change) VX_EVENT_LOCKS(vs_);
};

}  // namespace vx
