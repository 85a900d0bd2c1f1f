// TVXUDPSender: the sender thread of a virtual server.
//
// It waits on the packet buffer for the next packet any connection may
// transmit and writes it out, outside the buffer lock so that a slow socket
// never holds up the listener.  After the first packet it takes whatever else
// is ready at once (up to 32) and hands the batch to the send function in
// queue order, which for a socket is one sendmmsg per binding run.
//
// The thread ends when it has been told to terminate and the buffer is
// Stopped (or the buffer stops on its own); leaving, it sets the sender's
// stop flag on the buffer.  The owner stops the buffer before destroying the
// thread; the destructor otherwise stops the buffer itself so that it never
// hangs.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/named_thread.h"
#include "transport/packet.h"
#include "transport/packet_buffer.h"
#include "transport/udp_server.h"

namespace vx {

class TVXUDPSender {
 public:
  // Writes a batch of stamped packets; errors are the function's own business
  // (the thread swallows whatever it throws).
  using TSendFunction = std::function<void(const std::vector<PacketPtr>& batch)>;

  // Sends through `udp`, each packet through the binding of its LocalIP.
  TVXUDPSender(TCustomPacketBuffer& buffer, TUDPServer& udp);
  // Sends with a function of the caller's (tests, tools).
  TVXUDPSender(TCustomPacketBuffer& buffer, TSendFunction send);
  ~TVXUDPSender();
  TVXUDPSender(const TVXUDPSender&) = delete;
  TVXUDPSender& operator=(const TVXUDPSender&) = delete;

  // Starts the thread, named `name`. Throws std::system_error when the
  // system gives no thread.
  void Start(const std::string& name = "vx-send");
  void Terminate() { terminated_.store(true); }
  // Joins the thread.
  void WaitFor();
  uint64_t PacketsWritten() const { return written_.load(); }

 private:
  void Run();

  TCustomPacketBuffer& buffer_;
  TSendFunction send_;
  // True for a send function of the caller's: voice copies are flattened
  // for it (the socket writes a copy's header and shared payload as they
  // are).
  bool flatten_ = false;
  TNamedThread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<uint64_t> written_{0};
};

// Hands one received datagram to `buffer` the way a virtual server does: a
// new packet with the datagram's addressing goes to Receive unless the
// buffer is stopped; every error (rejections included) is swallowed and the
// datagram is lost.
void DeliverDatagram(TCustomPacketBuffer& buffer, const uint8_t* data, size_t size, const std::string& peerIP,
                     uint16_t peerPort, const std::string& localIP);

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
