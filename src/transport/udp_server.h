// TUDPServer: the UDP socket layer of a virtual server, on POSIX sockets.
//
// One IPv4 socket per binding (an empty address means every local address),
// one read thread per socket.  Each read thread hands every datagram of up to
// 8192 bytes to OnDatagram together with the sender's address and the local
// address it arrived on; for a socket bound to every address that local
// address comes from IP_PKTINFO.  Larger datagrams are dropped.  Reads are
// batched with recvmmsg; the handler still sees one datagram at a time, in
// arrival order.
//
// Replies leave through the binding whose address equals the packet's
// LocalIP; a socket bound to every address serves any local address and sets
// it as the source (IP_PKTINFO), so a client always hears from the address it
// talked to.  Send and SendBatch are safe from any thread (the sender and the
// web list use the socket at the same time).
//
// A read thread blocks in the kernel until a datagram arrives or Deactivate
// shuts its socket's receiving side down: an idle server's readers never
// run, and each binding costs one descriptor. The batch of receive buffers
// is allocated at the first datagram.
//
// Bindings, DefaultPort, ThreadTag and OnDatagram are set before Activate and not
// changed while active.  Deactivate wakes and joins the read threads and
// closes the sockets; its owner makes sure no thread sends at the same time
// (the virtual server ends its sender thread first).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/named_thread.h"
#include "base/socket_binding.h"
#include "transport/packet.h"

namespace vx {

VX_DECLARE_ERROR(ESocketError, EVoxtrel);

// Largest datagram the server reads.
constexpr size_t kMaxDatagram = 8192;

class TUDPServer {
 public:
  using TDatagramHandler = std::function<void(const uint8_t* data, size_t size, const std::string& peerIP,
                                              uint16_t peerPort, const std::string& localIP)>;

  TUDPServer() = default;
  ~TUDPServer();
  TUDPServer(const TUDPServer&) = delete;
  TUDPServer& operator=(const TUDPServer&) = delete;

  // Port of bindings whose port is 0, and of the implicit binding on every
  // address when Bindings is empty.
  int DefaultPort = 0;
  std::vector<TSocketBinding> Bindings;
  TDatagramHandler OnDatagram;
  // Names the read threads: "<ThreadTag>-udp<i>" ("vx12-udp0").
  std::string ThreadTag = "vx";

  // Opens and binds every socket and starts the read threads.  Throws
  // ESocketError (everything opened so far is closed again).
  void Activate();
  void Deactivate();
  bool Active() const { return active_.load(); }

  // Bound address text and port of socket i (after Activate); the port is
  // the one the system chose when 0 was asked for.
  size_t SocketCount() const { return sockets_.size(); }
  std::string BoundIP(size_t i = 0) const { return sockets_.at(i)->ip; }
  uint16_t BoundPort(size_t i = 0) const { return sockets_.at(i)->port; }

  // Sends `size` bytes to peerIP:peerPort through the binding of `localIP`.
  // False when no binding serves that address or the send failed.
  bool Send(const std::string& localIP, const std::string& peerIP, uint16_t peerPort, const uint8_t* data,
            size_t size);
  // Sends the packets in order, each through the binding of its LocalIP to its
  // PeerIP:PeerPort, with as few system calls as possible (sendmmsg).  Packets
  // no binding serves, or whose send fails, are skipped.  Returns the number
  // sent.
  size_t SendBatch(const std::vector<PacketPtr>& packets);
  // Sends from the first socket to host:port, resolving the host name (the
  // web list announcement).  Throws ESocketError.
  void SendTo(const std::string& host, uint16_t port, const uint8_t* data, size_t size);

 private:
  struct TSocket {
    int fd = -1;
    std::string ip;     // "0.0.0.0" for every address
    bool wildcard = false;
    uint16_t port = 0;
    TNamedThread reader;
  };

  void ReadLoop(TSocket* s);
  // The socket that serves `localIP`, or nullptr.
  TSocket* SocketFor(const std::string& localIP);
  void CloseAll();

  std::vector<std::unique_ptr<TSocket>> sockets_;
  std::atomic<bool> active_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace vx
