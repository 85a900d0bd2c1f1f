#include "transport/udp_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "transport/thread_priority.h"

namespace vx {

namespace {

constexpr int kBatch = 32;

std::string AddrText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool ParseIPv4(const std::string& text, in_addr& out) { return inet_pton(AF_INET, text.c_str(), &out) == 1; }

// Fills `msg` for one datagram to `to`, with `from` as source address when
// the socket is bound to every address. A voice copy goes out as two pieces,
// its own header and the payload it shares with the other copies.
struct TOutMessage {
  sockaddr_in to{};
  iovec iov[2]{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
};

void PrepareMessage(msghdr& msg, TOutMessage& m, const uint8_t* data, size_t size, const uint8_t* tail,
                    size_t tailSize, bool setSource, const in_addr& from) {
  std::memset(&msg, 0, sizeof msg);
  m.iov[0].iov_base = const_cast<uint8_t*>(data);
  m.iov[0].iov_len = size;
  m.iov[1].iov_base = const_cast<uint8_t*>(tail);
  m.iov[1].iov_len = tailSize;
  msg.msg_name = &m.to;
  msg.msg_namelen = sizeof m.to;
  msg.msg_iov = m.iov;
  msg.msg_iovlen = tailSize ? 2 : 1;
  if (setSource) {
    std::memset(m.control, 0, sizeof m.control);
    msg.msg_control = m.control;
    msg.msg_controllen = sizeof m.control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = from;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
}

}  // namespace

TUDPServer::~TUDPServer() { Deactivate(); }

void TUDPServer::Activate() {
  if (active_.load()) return;
  std::vector<TSocketBinding> bindings = Bindings;
  if (bindings.empty()) bindings.push_back({"", DefaultPort});
  stopping_.store(false);
  try {
    for (const TSocketBinding& b : bindings) {
      auto s = std::make_unique<TSocket>();
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(b.Port != 0 ? b.Port : DefaultPort));
      if (b.IP.empty() || b.IP == "0.0.0.0") {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        s->wildcard = true;
      } else if (!ParseIPv4(b.IP, addr.sin_addr)) {
        throw ESocketError("Invalid bind address " + b.IP);
      }
      s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s->fd < 0) throw ESocketError(std::string("Could not create socket: ") + std::strerror(errno));
      sockets_.push_back(std::move(s));
      TSocket& sock = *sockets_.back();
      int one = 1;
      setsockopt(sock.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
      // Voice arrives in bursts, and so do logins: thousands of players
      // reconnecting at once send their login requests within a few
      // milliseconds, then acknowledge hundreds of thousands of
      // announcements a second. A larger queue rides them out; the kernel
      // charges only what is queued. Where the process may (CAP_NET_ADMIN)
      // the system's cap on the size does not apply, else the size is cut
      // to that cap.
      int rcv = 8 << 20;
      if (setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
        setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
      if (bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw ESocketError("Could not bind socket " + (b.IP.empty() ? std::string("0.0.0.0") : b.IP) + ":" +
                           std::to_string(ntohs(addr.sin_port)) + ": " + std::strerror(errno));
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      getsockname(sock.fd, reinterpret_cast<sockaddr*>(&bound), &len);
      sock.ip = AddrText(bound.sin_addr);
      sock.port = ntohs(bound.sin_port);
    }
  } catch (...) {
    CloseAll();
    throw;
  }
  active_.store(true);
  try {
    for (size_t i = 0; i < sockets_.size(); ++i) {
      TSocket* sock = sockets_[i].get();
      sock->reader.Start(ThreadTag + "-udp" + std::to_string(i), kSmallStack, [this, sock] { ReadLoop(sock); });
    }
  } catch (const std::system_error& e) {
    // No thread for a socket: the server cannot run on it.
    Deactivate();
    throw ESocketError(std::string("Could not start the read thread: ") + e.what());
  }
}

void TUDPServer::Deactivate() {
  active_.store(false);
  stopping_.store(true);
  // Shutting the receiving side down wakes a reader blocked in poll, also
  // on an unconnected UDP socket: the call answers ENOTCONN there but marks
  // the socket shut and wakes its waiters all the same. So a server needs no
  // wake-up descriptor beside each socket, and a host of 10,000 servers
  // holds 10,000 descriptors, not twice as many.
  for (auto& s : sockets_)
    if (s->fd >= 0) shutdown(s->fd, SHUT_RD);
  for (auto& s : sockets_)
    if (s->reader.joinable()) s->reader.join();
  CloseAll();
}

void TUDPServer::CloseAll() {
  for (auto& s : sockets_)
    if (s->fd >= 0) close(s->fd);
  sockets_.clear();
}

void TUDPServer::ReadLoop(TSocket* s) {
  // As favoured as the sender: acknowledgements are read here, and one left
  // waiting in the socket behind a sender that has the core counts as round
  // trip time, so that a burst of announcements runs into the resend timer
  // and sends much of itself twice.
  RaiseThreadPriority();
  RequestShortSlices();
  // One batch of receive buffers and headers per thread, reused for every
  // read, made at the first datagram: a server nobody talks to holds neither
  // the buffers nor the stack pages for them.
  struct TReadBatch {
    std::vector<uint8_t> buffers = std::vector<uint8_t>(static_cast<size_t>(kBatch) * kMaxDatagram);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_in peers[kBatch];
    alignas(cmsghdr) char controls[kBatch][CMSG_SPACE(sizeof(in_pktinfo)) + 64];
  };
  std::unique_ptr<TReadBatch> batch;
  pollfd fds[1] = {{s->fd, POLLIN, 0}};

  while (!stopping_.load()) {
    fds[0].revents = 0;
    // No time-out: Deactivate shuts the socket's receiving side down, which
    // ends the wait.
    int r = poll(fds, 1, -1);
    if (r < 0 && errno != EINTR) break;
    if (stopping_.load()) break;
    if (r <= 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
    if (!batch) batch = std::make_unique<TReadBatch>();
    std::vector<uint8_t>& buffers = batch->buffers;
    mmsghdr* msgs = batch->msgs;
    iovec* iovs = batch->iovs;
    sockaddr_in* peers = batch->peers;
    auto& controls = batch->controls;

    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {buffers.data() + static_cast<size_t>(i) * kMaxDatagram, kMaxDatagram};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i];
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    int n = recvmmsg(s->fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;  // larger than we read: never reaches the server
      std::string local = s->ip;
      if (s->wildcard) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            local = AddrText(info.ipi_spec_dst.s_addr ? info.ipi_spec_dst : info.ipi_addr);
          }
        }
      }
      if (!OnDatagram) continue;
      try {
        OnDatagram(static_cast<const uint8_t*>(iovs[i].iov_base), msgs[i].msg_len, AddrText(peers[i].sin_addr),
                   ntohs(peers[i].sin_port), local);
      } catch (...) {
        // The read thread must survive whatever a handler does with a datagram.
      }
    }
  }
}

// An exact address match wins wherever it stands in the list; the first wildcard socket serves the
// rest. The pointer is good until CloseAll clears sockets_.
TUDPServer::TSocket* TUDPServer::SocketFor(const std::string& localIP) {
  TSocket* any = nullptr;
  for (auto& s : sockets_) {
    if (s->ip == localIP) return s.get();
    if (s->wildcard && !any) any = s.get();
  }
  return any;
}

bool TUDPServer::Send(const std::string& localIP, const std::string& peerIP, uint16_t peerPort, const uint8_t* data,
                      size_t size) {
  if (!active_.load()) return false;
  TSocket* s = SocketFor(localIP);
  if (!s) return false;
  TOutMessage m;
  m.to.sin_family = AF_INET;
  m.to.sin_port = htons(peerPort);
  if (!ParseIPv4(peerIP, m.to.sin_addr)) return false;
  in_addr from{};
  bool setSource = s->wildcard && s->ip != localIP && ParseIPv4(localIP, from);
  msghdr msg;
  PrepareMessage(msg, m, data, size, nullptr, 0, setSource, from);
  return sendmsg(s->fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

size_t TUDPServer::SendBatch(const std::vector<PacketPtr>& packets) {
  if (!active_.load()) return 0;
  size_t sent = 0;
  TOutMessage outs[kBatch];
  mmsghdr msgs[kBatch];
  // Consecutive packets mostly leave through the same binding: the last
  // one looked up is tried first.
  const std::string* lastLocal = nullptr;
  TSocket* lastSocket = nullptr;
  bool lastSetSource = false;
  in_addr lastFrom{};
  size_t i = 0;
  while (i < packets.size()) {
    // Gather a run of consecutive packets that leave through the same socket,
    // so the order on the wire stays the order of the queue.
    TSocket* s = nullptr;
    size_t n = 0;
    for (; i < packets.size() && n < static_cast<size_t>(kBatch); ++i) {
      const TPacket& p = *packets[i];
      if (!lastLocal || *lastLocal != p.LocalIP) {
        lastSocket = SocketFor(p.LocalIP);
        lastSetSource = lastSocket && lastSocket->wildcard && lastSocket->ip != p.LocalIP &&
                        ParseIPv4(p.LocalIP, lastFrom);
      }
      lastLocal = &p.LocalIP;
      TSocket* ps = lastSocket;
      if (!ps) continue;
      if (s && ps != s) break;
      s = ps;
      TOutMessage& m = outs[n];
      m.to = {};
      m.to.sin_family = AF_INET;
      m.to.sin_port = htons(p.PeerPort);
      if (p.PeerAddrKnown) m.to.sin_addr.s_addr = p.PeerAddr;
      else if (!ParseIPv4(p.PeerIP, m.to.sin_addr)) continue;
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      PrepareMessage(msgs[n].msg_hdr, m, p.Data(), p.Size(), p.TailData(), p.TailSize(), lastSetSource, lastFrom);
      ++n;
    }
    size_t done = 0;
    while (done < n) {
      int r = sendmmsg(s->fd, msgs + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<size_t>(r);
        sent += static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        ++done;  // this datagram cannot go; the rest may
      }
    }
  }
  return sent;
}

void TUDPServer::SendTo(const std::string& host, uint16_t port, const uint8_t* data, size_t size) {
  if (!active_.load() || sockets_.empty()) throw ESocketError("Socket is not active");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
    throw ESocketError("Could not resolve " + host);
  // The AF_INET hint makes this cast valid. The address is copied because freeaddrinfo releases
  // the list it lives in.
  sockaddr_in to = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  to.sin_port = htons(port);
  if (sendto(sockets_.front()->fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    throw ESocketError(std::string("sendto: ") + std::strerror(errno));
}

}  // namespace vx
