// TRequest: one packet a player sent, as the handler of its command sees it.
// The dispatcher builds it for each packet and hands it to the handler, so a
// handler reads its input from the request and from nowhere else: the
// player who sent it (null while the sender is not yet a player), the
// packet, a reader over the payload after the command header, and the
// command's type and sequence, which an error reply repeats.
#pragma once

#include <cstdint>

#include "base/byte_io.h"
#include "base/result_codes.h"
#include "model/client.h"
#include "transport/packet.h"

namespace vx {

class TCustomPacketBuffer;

// The error reply to the request `requestType`/`requestSequence`, addressed
// to `to`; the code is the packet's type.
void CMD_sc_ErrorPacket(TCustomPacketBuffer& buffer, const TClient& to, TResultCode code, uint16_t requestType,
                        uint32_t requestSequence);

class TRequest {
 public:
  // `packet` stays owned by the caller unless a handler takes it (TakePacket).
  TRequest(TCustomPacketBuffer& buffer, TClient* player, PacketPtr& packet);
  TRequest(const TRequest&) = delete;
  TRequest& operator=(const TRequest&) = delete;

  TClient* const Player;
  const TPacket& Packet;
  // Over a command's payload (after its 24-byte header); over the whole
  // packet for any other class. The parser of the command's row reads it
  // before the handler runs; reading past the end throws EShortRead, which
  // the dispatch logs under the handler's name.
  ByteReader Reader;
  const uint16_t Type;
  const uint32_t Sequence;

  // Sends the error reply `code` for this request to its player; nothing
  // when there is no player yet to address it to.
  void Refuse(TResultCode code) const;

  // The packet, for a handler that keeps it beyond the request (a login
  // that waits behind a password check). Packet and Reader stay valid as
  // long as the new owner keeps it.
  PacketPtr TakePacket() { return std::move(owner_); }

  // Set by a handler whose player must go as the event ends, as if its
  // connection had closed.
  bool DropPlayer = false;

 private:
  TCustomPacketBuffer& buffer_;
  PacketPtr& owner_;
};

}  // namespace vx
