// TVoiceRouting: relays each voice packet to the players who may hear it
// (its channel, the parent channel of a channel commander, or a whisper's
// list); the payload is copied unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "session/request.h"
#include "session/voice_server.h"

namespace vx {

class TVoiceRouting : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  // Routes the voice packet of `req` by its target kind and queues every
  // copy at once.
  void Route(const TRequest& req) VX_EVENT_LOCKS(vs_);

 private:
  void ProgressVoiceData_SendVoiceDataToChannel(const TRequest& req) VX_EVENT_LOCKS(vs_);
  void ProgressVoiceData_SendVoiceDataToParentChannel(const TRequest& req) VX_EVENT_LOCKS(vs_);
  void ProgressVoiceData_SendVoiceDataWhisper(const TRequest& req) VX_EVENT_LOCKS(vs_);
  bool VoicePermitted(const TClient* speaker, const TChannel* target) const VX_EVENT_LOCKS(vs_);
  void QueueVoiceCopy(const TRequest& req, const TClient& recipient, uint8_t kind, const uint8_t* payload,
                      size_t size) VX_EVENT_LOCKS(vs_);

  std::vector<uint8_t> VoiceBuffer = std::vector<uint8_t>(16385);
  // Copies of the voice packet being routed; handed to the buffer together.
  std::vector<PacketPtr> voiceCopies_;
};

}  // namespace vx
