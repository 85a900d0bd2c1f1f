// libFuzzer target: a run of datagrams arriving at one connection, through
// acknowledgement, ordering and the reassembly of fragmented commands.
//
// The connection is player 1, connection id 0x01020304; the first byte picks
// its state. Then come datagrams, each a control byte, a length byte and
// that many bytes (fewer at the end of the input). A control byte with bit 0
// clear sends the bytes as they are; with bit 0 set they become the payload
// behind a header this target writes for the connection:
//   bits 1-2  class: command, ack, voice, control
//   bits 3-5  sequence 1..8, so commands arrive in and out of order
//   bits 6-7  fragments left (commands)
// with the first payload byte as the type and a valid checksum. After every
// datagram the listener's and the sender's sides take what they can.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_io.h"
#include "transport/packet_buffer.h"

using namespace vx;

namespace {

constexpr uint32_t kConnectionID = 0x01020304;
constexpr uint32_t kPlayerID = 1;
constexpr size_t kMaxDatagrams = 64;

PacketPtr Shaped(uint8_t control, const uint8_t* body, size_t length) {
  static constexpr uint16_t kClasses[] = {kClassCommand, kClassAck, kClassVoiceC2S, kClassControl};
  static constexpr size_t kHeaders[] = {kCommandHeaderSize, kAckSize, kVoiceC2SHeaderSize, kControlHeaderSize};
  const size_t kind = (control >> 1) & 3;
  std::vector<uint8_t> d(kHeaders[kind] + length);
  PutLE16(d.data() + kOffClass, kClasses[kind]);
  // Voice keeps the target kind and codec in the type word.
  PutLE16(d.data() + kOffType, length ? body[0] : 0);
  PutLE32(d.data() + kOffConnectionID, kConnectionID);
  PutLE32(d.data() + kOffPlayerID, kPlayerID);
  if (kind == 2)
    PutLE16(d.data() + kOffVoiceSequence, static_cast<uint16_t>(1 + ((control >> 3) & 7)));
  else
    PutLE32(d.data() + kOffSequence, 1 + ((control >> 3) & 7));
  if (kind == 0) d[kOffFragmentsLeft] = static_cast<uint8_t>(control >> 6);
  if (length) std::copy(body, body + length, d.begin() + static_cast<std::ptrdiff_t>(kHeaders[kind]));
  auto p = std::make_unique<TPacket>(d.data(), d.size());
  p->SetChecksum();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TCustomPacketBuffer buffer(7);
  buffer.AddConnection(kPlayerID, kConnectionID, "127.0.0.1", 1, 5000, "127.0.0.1");
  buffer.WithConnection(kPlayerID, [&](TSingleConnection* c) { c->State = data[0] % 6; });
  size_t at = 1;
  std::vector<PacketPtr> sent;
  for (size_t n = 0; n < kMaxDatagrams && at < size; ++n) {
    const uint8_t control = data[at++];
    size_t length = at < size ? data[at++] : 0;
    if (length > size - at) length = size - at;
    PacketPtr p = (control & 1) ? Shaped(control, data + at, length)
                                : std::make_unique<TPacket>(data + at, length);
    at += length;
    p->SetAddress("127.0.0.1", 5000, "127.0.0.1");
    try {
      buffer.Receive(std::move(p));
    } catch (const ECustomPacketBuffer&) {
    } catch (const EPacket&) {
    }
    uint32_t id;
    vx::TBufferEvent event = vx::beNone;
    PacketPtr got;
    int64_t wait;
    for (int i = 0; i < 64 && buffer.PollEvent(id, event, got, wait); ++i) {
    }
    for (int i = 0; i < 8 && buffer.PollPacketsToSend(sent, 32, wait) > 0; ++i) sent.clear();
  }
  buffer.RequestStop(kStopListener | kStopSender);
  return 0;
}
