// TUDPTransport: the transport of one virtual server, or of a test or tool
// that plays the listener itself: the packet buffer, the UDP sockets with
// their read threads (every datagram goes to the buffer's Receive) and the
// sender thread, owned together and stopped in the one order that is safe.
//
// A virtual server builds it idle, starts its listener on Buffer(), then
// StartSender and Activate; stopping, it calls RequestStop (both threads
// notice within one scan period), ends its listener, EndSender, CloseSockets
// and finally destroys the transport (the sockets always close before the
// buffer goes, so no read thread hands a datagram to a buffer that is gone).
// Stop does all of that but the listener at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/socket_binding.h"
#include "transport/packet_buffer.h"
#include "transport/udp_sender.h"
#include "transport/udp_server.h"

namespace vx {

class TUDPTransport {
 public:
  // Buffer only; no socket is open and no thread runs.
  explicit TUDPTransport(uint8_t options = 7);
  // Binds `binding` (port 0: a free port) and starts both threads: for tests
  // and tools.
  explicit TUDPTransport(const TSocketBinding& binding, uint8_t options = 7);
  // Same, but outgoing packets go to `send` instead of the socket.
  TUDPTransport(const TSocketBinding& binding, TVXUDPSender::TSendFunction send, uint8_t options = 7);
  ~TUDPTransport();
  TUDPTransport(const TUDPTransport&) = delete;
  TUDPTransport& operator=(const TUDPTransport&) = delete;

  TCustomPacketBuffer& Buffer() { return *buffer_; }
  TUDPServer& Udp() { return *udp_; }
  // Names the threads: "<tag>-send", "<tag>-udp0"... ("vx12-send"). Set
  // before StartSender and Activate.
  void SetThreadTag(const std::string& tag);
  uint16_t Port() const { return udp_->BoundPort(0); }

  void StartSender();
  // Opens the sockets of `bindings` (none: every local address on
  // `defaultPort`) and starts their read threads. Throws ESocketError, with
  // every socket closed again.
  void Activate(const std::vector<TSocketBinding>& bindings, int defaultPort);
  // Sets both stop requests on the buffer, which then counts as stopped.
  void RequestStop();
  // Ends the sender thread and waits for it.
  void EndSender();
  // Closes the sockets and joins their read threads.
  void CloseSockets();
  // Stops the buffer (both flags), ends the sender and closes the sockets.
  void Stop();

 private:
  // Binds one address and starts the sender, for the one-binding constructors.
  void ActivateAndStart(const TSocketBinding& binding);

  std::unique_ptr<TCustomPacketBuffer> buffer_;
  std::unique_ptr<TUDPServer> udp_;
  std::unique_ptr<TVXUDPSender> sender_;
  std::string threadTag_ = "vx";
  bool stopped_ = false;
};

}  // namespace vx
