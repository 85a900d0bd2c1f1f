// Voice packets per second that the packet buffer moves from Send to the
// socket (queueing, the sender's choice of packet, stamping, sendmmsg), with
// 100 connected peers on loopback, beside a bare sendmmsg loop writing the
// same datagrams to the same peers.  Prints both figures and their ratio.
//
//   bench_transport_throughput [packets]      (default 400000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/packet_buffer.h"
#include "transport/udp_sender.h"
#include "transport/udp_server.h"

using namespace vx;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPeers = 100;
constexpr size_t kVoicePayload = 50;  // a typical speech frame

struct Peer {
  int fd;
  uint16_t port;
};

std::vector<Peer> OpenPeers() {
  std::vector<Peer> peers;
  for (int i = 0; i < kPeers; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    peers.push_back({fd, ntohs(a.sin_port)});
  }
  return peers;
}

double BufferPath(const std::vector<Peer>& peers, uint64_t total) {
  TCustomPacketBuffer buffer(7);
  TUDPServer udp;
  udp.Bindings = {{"127.0.0.1", 0}};
  udp.Activate();
  for (int i = 0; i < kPeers; ++i) {
    buffer.AddConnection(i + 1, 1000 + i, "127.0.0.1", 1, peers[i].port, "127.0.0.1");
    buffer.WithConnection(i + 1, [](TSingleConnection* c) { c->State = csConnected; });
  }
  TVXUDPSender sender(buffer, udp);
  sender.Start();
  std::vector<uint8_t> voice(kVoicePayload, 0x5A);

  auto start = Clock::now();
  uint64_t queued = 0;
  while (queued < total) {
    // Stay well under the 1004-packet voice backlog per peer, as a real
    // listener relaying live speech would.
    while (queued - sender.PacketsWritten() > kPeers * 200) std::this_thread::yield();
    for (int i = 0; i < kPeers && queued < total; ++i, ++queued)
      buffer.Send(NewVoiceS2CPacket(0, 5, 0, i + 1, 0, 1 + (i + 1) % kPeers, 0, voice.data(), voice.size()));
  }
  while (sender.PacketsWritten() < total) std::this_thread::yield();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();

  buffer.RequestStop(kStopListener | kStopSender);
  sender.Terminate();
  sender.WaitFor();
  udp.Deactivate();
  return static_cast<double>(total) / secs;
}

double BareSendmmsg(const std::vector<Peer>& peers, uint64_t total) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  std::vector<uint8_t> datagram(kVoiceS2CHeaderSize + kVoicePayload, 0x5A);
  constexpr int kBatch = 32;
  std::vector<sockaddr_in> to(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    to[i].sin_family = AF_INET;
    to[i].sin_port = htons(peers[i].port);
    to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  mmsghdr msgs[kBatch];
  iovec iov{datagram.data(), datagram.size()};
  uint64_t sent = 0;
  int next = 0;
  auto start = Clock::now();
  while (sent < total) {
    int n = static_cast<int>(std::min<uint64_t>(kBatch, total - sent));
    for (int i = 0; i < n; ++i) {
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &to[next];
      msgs[i].msg_hdr.msg_namelen = sizeof to[next];
      msgs[i].msg_hdr.msg_iov = &iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
      next = (next + 1) % kPeers;
    }
    int r = sendmmsg(fd, msgs, n, 0);
    if (r > 0) sent += static_cast<uint64_t>(r);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return static_cast<double>(total) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400000;
  std::vector<Peer> peers = OpenPeers();
  double bare = BareSendmmsg(peers, total);
  double viaBuffer = BufferPath(peers, total);
  std::printf("voice datagrams: %llu of %zu bytes to %d loopback peers\n", static_cast<unsigned long long>(total),
              kVoiceS2CHeaderSize + kVoicePayload, kPeers);
  std::printf("packet buffer (Send -> sender thread -> sendmmsg): %12.0f packets/s\n", viaBuffer);
  std::printf("bare sendmmsg loop:                                %12.0f packets/s\n", bare);
  std::printf("ratio buffer / bare:                               %12.2f\n", viaBuffer / bare);
  for (const Peer& p : peers) close(p.fd);
  return 0;
}
