// TVoiceRouting: relays each voice packet to the players who may hear it
// (its channel, the parent channel of a channel commander, or a whisper's
// list); the payload is relayed unchanged, one shared copy of it for all.
#pragma once

#include <cstdint>
#include <vector>

#include "session/request.h"
#include "session/voice_server.h"
#include "transport/packet_buffer.h"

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
  // Adds a recipient of the voice packet being routed.
  void QueueVoiceCopy(const TClient& recipient, uint8_t kind) VX_EVENT_LOCKS(vs_);
  // The payload every copy carries, once there is a recipient.
  void SharePayload(const uint8_t* payload, size_t size) VX_EVENT_LOCKS(vs_);
  void DropCopies() VX_EVENT_LOCKS(vs_);

  // The recipients of the voice packet being routed and its payload,
  // handed to the buffer together: the buffer writes each copy's header and
  // all copies share the payload.
  TVoiceFanOut fanOut_;
};

}  // namespace vx
