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

}  // namespace vx
