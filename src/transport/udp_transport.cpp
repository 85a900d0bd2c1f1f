/*
 * Joins the read threads, the packet buffer and the sender thread into one path. Received
 * datagrams enter the buffer through DeliverDatagram, and the sender drains it to the sockets or
 * to a caller's function. The buffer's stop flags end both directions, so shutdown sets them
 * before it joins a thread.
 */
#include "transport/udp_transport.h"

#include <utility>

namespace vx {

TUDPTransport::TUDPTransport(uint8_t options)
    : buffer_(std::make_unique<TCustomPacketBuffer>(options)), udp_(std::make_unique<TUDPServer>()) {
  sender_ = std::make_unique<TVXUDPSender>(*buffer_, *udp_);
}

TUDPTransport::TUDPTransport(const TSocketBinding& binding, uint8_t options) : TUDPTransport(options) {
  ActivateAndStart(binding);
}

TUDPTransport::TUDPTransport(const TSocketBinding& binding, TVXUDPSender::TSendFunction send, uint8_t options)
    : buffer_(std::make_unique<TCustomPacketBuffer>(options)), udp_(std::make_unique<TUDPServer>()) {
  sender_ = std::make_unique<TVXUDPSender>(*buffer_, std::move(send));
  ActivateAndStart(binding);
}

void TUDPTransport::ActivateAndStart(const TSocketBinding& binding) {
  try {
    // With port 0 the default is 0 too, so the system picks the port and Port() reports it.
    Activate({binding}, binding.Port);
  } catch (...) {
    // Nothing runs yet: mark both threads gone so the buffer need not wait.
    buffer_->RequestStop(kStopListener | kStopSender);
    throw;
  }
  StartSender();
}

void TUDPTransport::SetThreadTag(const std::string& tag) {
  threadTag_ = tag;
  udp_->ThreadTag = tag;
}

void TUDPTransport::StartSender() { sender_->Start(threadTag_ + "-send"); }

void TUDPTransport::Activate(const std::vector<TSocketBinding>& bindings, int defaultPort) {
  // The handler keeps this raw pointer; it stays valid because Deactivate joins the read threads
  // before buffer_ is destroyed.
  TCustomPacketBuffer* buffer = buffer_.get();
  udp_->DefaultPort = defaultPort;
  udp_->Bindings = bindings;
  udp_->OnDatagram = [buffer](const uint8_t* data, size_t size, const std::string& peerIP, uint16_t peerPort,
                              const std::string& localIP) {
    DeliverDatagram(*buffer, data, size, peerIP, peerPort, localIP);
  };
  udp_->Activate();
}

void TUDPTransport::RequestStop() {
  buffer_->RequestStop(kStopListener);
  buffer_->RequestStop(kStopSender);
}

void TUDPTransport::EndSender() {
  // The sender's loop heeds this flag only once the buffer is Stopped, so without a prior
  // RequestStop the join can block.
  sender_->Terminate();
  sender_->WaitFor();
}

void TUDPTransport::CloseSockets() { udp_->Deactivate(); }

TUDPTransport::~TUDPTransport() { Stop(); }

void TUDPTransport::Stop() {
  // Makes the destructor's call harmless after an explicit Stop.
  if (stopped_) return;
  stopped_ = true;
  RequestStop();
  EndSender();
  CloseSockets();
}

}  // namespace vx
