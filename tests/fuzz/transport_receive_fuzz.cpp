// libFuzzer target: arbitrary datagrams into the packet buffer.
//
// The first byte picks the state of the one connection (player 1, connection
// id 0x01020304), the rest is the datagram.  Every datagram goes through
// Receive, after which the listener and the sender each take what they can;
// nothing may crash, leak or hang. Built and run by "make fuzz"; the run of
// datagrams at one connection is connection_datagrams_fuzz.cpp.
#include <cstddef>
#include <cstdint>

#include "transport/packet_buffer.h"

using namespace vx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TCustomPacketBuffer buffer(7);
  buffer.AddConnection(1, 0x01020304, "127.0.0.1", 1, 5000, "127.0.0.1");
  buffer.WithConnection(1, [&](TSingleConnection* c) { c->State = data[0] % 6; });
  auto p = std::make_unique<TPacket>(data + 1, size - 1);
  p->SetAddress("127.0.0.1", 5000, "127.0.0.1");
  // Give checked classes a valid checksum half of the time, so the fuzzer
  // reaches the code behind the check.
  if ((data[0] & 0x80) && (p->IsCommand() || p->IsControl())) p->SetChecksum();
  try {
    buffer.Receive(std::move(p));
  } catch (const ECustomPacketBuffer&) {
  }
  uint32_t id;
  vx::TBufferEvent event = vx::beNone;
  PacketPtr got;
  int64_t wait;
  for (int i = 0; i < 64 && buffer.PollEvent(id, event, got, wait); ++i) {
  }
  for (int i = 0; i < 64 && buffer.PollPacketToSend(wait); ++i) {
  }
  buffer.RequestStop(kStopListener | kStopSender);
  return 0;
}
