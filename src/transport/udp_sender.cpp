#include "transport/udp_sender.h"

#include <utility>

#include "transport/thread_priority.h"

namespace vx {

namespace {
constexpr size_t kSendBatch = 32;
}

TVXUDPSender::TVXUDPSender(TCustomPacketBuffer& buffer, TUDPServer& udp)
    : buffer_(buffer), send_([&udp](const std::vector<PacketPtr>& batch) { udp.SendBatch(batch); }) {}

TVXUDPSender::TVXUDPSender(TCustomPacketBuffer& buffer, TSendFunction send)
    : buffer_(buffer), send_(std::move(send)), flatten_(true) {}

TVXUDPSender::~TVXUDPSender() {
  // Termination and the buffer's stop must both come before the join, or Run could stay blocked
  // waiting for packets. Stop is called only if the sender's flag alone did not stop the buffer.
  Terminate();
  if (thread_.joinable() && !buffer_.Stopped()) {
    buffer_.RequestStop(kStopSender);
    if (!buffer_.Stopped()) buffer_.Stop();
  }
  WaitFor();
}

void TVXUDPSender::Start(const std::string& name) {
  if (!thread_.joinable()) thread_.Start(name, kSmallStack, [this] { Run(); });
}

void TVXUDPSender::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TVXUDPSender::Run() {
  RaiseThreadPriority();
  RequestShortSlices();
  std::vector<PacketPtr> batch;
  batch.reserve(kSendBatch);
  for (;;) {
    if (terminated_.load() && buffer_.Stopped()) break;
    if (buffer_.NextPacketsToSend(batch, kSendBatch) == 0) break;
    // A send function of the caller's sees each datagram whole.
    if (flatten_)
      for (PacketPtr& p : batch) p->Flatten();
    try {
      send_(batch);
    } catch (...) {
      // A packet that cannot be written is lost like any datagram.
    }
    written_.fetch_add(batch.size());
    // The voice copies go back to the buffer to carry later voice.
    buffer_.Recycle(batch);
  }
  buffer_.RequestStop(kStopSender);
}

void DeliverDatagram(TCustomPacketBuffer& buffer, const uint8_t* data, size_t size, const std::string& peerIP,
                     uint16_t peerPort, const std::string& localIP) {
  try {
    // Checked first, so a stopped buffer costs no packet allocation.
    if (buffer.Stopped()) return;
    auto p = std::make_unique<TPacket>(data, size);
    p->SetAddress(peerIP, peerPort, localIP);
    buffer.Receive(std::move(p));
  } catch (...) {
    // Rejected or unreadable datagrams are simply lost.
  }
}

}  // namespace vx
