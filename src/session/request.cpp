/*
 * Turns a received packet into the request its handler works on, and sends the refusal that
 * repeats that request's type and sequence.
 */
#include "session/request.h"

#include "transport/packet_buffer.h"
#include "transport/protocol.h"

namespace vx {
namespace {

ByteReader ReaderOver(const TPacket& p) {
  ByteReader r(p.Data(), p.Size());
  if (p.IsCommand()) r.Seek(kCommandHeaderSize);
  return r;
}

}  // namespace

void CMD_sc_ErrorPacket(TCustomPacketBuffer& buffer, const TClient& to, TResultCode code, uint16_t requestType,
                        uint32_t requestSequence) {
  // The trailing false leaves the connection open: an error reply refuses one request and does not
  // end the session.
  buffer.Send(BuildErrorReply(CommandTo{to.ConnectionID, static_cast<uint32_t>(to.PlayerID)}, code, requestType,
                              requestSequence),
              false);
}

// The packet pointer must not be null. Packet binds to the object itself, while owner_ refers to
// the caller's pointer, so TakePacket empties that pointer without moving the packet.
TRequest::TRequest(TCustomPacketBuffer& buffer, TClient* player, PacketPtr& packet)
    : Player(player),
      Packet(*packet),
      Reader(ReaderOver(*packet)),
      Type(packet->Type()),
      Sequence(packet->Sequence()),
      buffer_(buffer),
      owner_(packet) {}

void TRequest::Refuse(TResultCode code) const {
  if (Player) CMD_sc_ErrorPacket(buffer_, *Player, code, Type, Sequence);
}

}  // namespace vx
