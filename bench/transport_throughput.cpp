// Voice datagrams over loopback, three ways:
//
//   flat out: a plain sendmmsg loop, as fast as it goes, to 100 peers -> the
//             peers' sockets -> a recvmmsg loop;
//   buffer:   the server's send path (packet buffer Send, the sender thread's
//             choice of packet, stamping, sendmmsg) -> the same 100 peers;
//   paced:    a plain sendmmsg loop paced as the relay is at 1,000 players
//             in 4 channels with 12 speakers: a burst of 249 datagrams of 62
//             bytes every 1.67 ms, each to another of 1,000 peers, with the
//             sending CPU's busy time read from /proc/stat. Its CPU per
//             datagram is what the kernel alone costs for the relay's
//             traffic, and its inverse the rate one full core would move.
//
// The flat-out figure is the most this machine's loopback moves with batched
// system calls; the buffer path is set against it. Live voice never comes
// flat out, so the relay's own cost per copy (voxtrel-loadgen against the
// real server, see bench/run_bench.py) is set against the paced loop.
// Both count what the receiving side actually got, not what was written: a
// datagram dropped by a full socket buffer does not count.  The senders keep
// at most a window of datagrams in flight ahead of the receiver, as a live
// voice stream would, so nearly nothing is dropped.
//
// With two CPUs or more the sending side runs on the first and the receiver
// on the second, as the server and the clients do in "make bench".
//
//   bench_transport_throughput [packets] [paced seconds]   (400000, 10)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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
// Datagrams a sender may be ahead of the receiver: 64 per peer, far below
// what a peer's receive buffer holds.
constexpr uint64_t kWindow = kPeers * 64;

struct Peer {
  int fd;
  uint16_t port;
};

std::vector<Peer> OpenPeers(int count) {
  std::vector<Peer> peers;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int buf = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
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

// The CPUs this process may use, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

void PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Drains every peer socket with recvmmsg on a thread of its own and counts
// what arrives.
class Receiver {
 public:
  Receiver(const std::vector<Peer>& peers, int cpu) : peers_(peers) {
    thread_ = std::thread([this, cpu] {
      if (cpu >= 0) PinThisThread(cpu);
      Run();
    });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Received() const { return received_.load(std::memory_order_relaxed); }
  Clock::time_point LastArrival() const { return Clock::time_point(Clock::duration(last_.load())); }

  // Waits until `total` arrived or nothing came for half a second.
  void WaitFor(uint64_t total) const {
    uint64_t seen = Received();
    auto quietSince = Clock::now();
    while (Received() < total && Clock::now() - quietSince < std::chrono::milliseconds(500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (Received() != seen) {
        seen = Received();
        quietSince = Clock::now();
      }
    }
  }

 private:
  void Run() {
    int ep = epoll_create1(0);
    for (size_t i = 0; i < peers_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = uint32_t(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, peers_[i].fd, &ev);
    }
    constexpr int kBatch = 64;
    static uint8_t bufs[kBatch][256];
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    epoll_event events[256];
    while (!stop_) {
      int n = epoll_wait(ep, events, 256, 5);
      for (int e = 0; e < n; ++e) {
        const int fd = peers_[events[e].data.u32].fd;
        for (;;) {
          for (int i = 0; i < kBatch; ++i) {
            iovs[i] = {bufs[i], sizeof bufs[i]};
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          int got = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          received_.fetch_add(uint64_t(got), std::memory_order_relaxed);
          last_ = Clock::now().time_since_epoch().count();
          if (got < kBatch) break;
        }
      }
    }
    close(ep);
  }

  const std::vector<Peer>& peers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<Clock::rep> last_{0};
};

struct Rate {
  double perSecond = 0;
  double deliveredShare = 0;
};

Rate Measure(Receiver& rx, uint64_t total, Clock::time_point start) {
  rx.WaitFor(total);
  const double secs = std::chrono::duration<double>(rx.LastArrival() - start).count();
  const uint64_t got = rx.Received();
  return {secs > 0 ? double(got) / secs : 0, double(got) / double(total)};
}

Rate BufferPath(const std::vector<Peer>& peers, uint64_t total, int receiverCpu) {
  Receiver rx(peers, receiverCpu);
  TCustomPacketBuffer buffer(7);
  TUDPServer udp;
  udp.Bindings = {{"127.0.0.1", 0}};
  udp.Activate();
  for (int i = 0; i < kPeers; ++i) {
    buffer.AddConnection(i + 1, 1000 + i, "127.0.0.1", 1, peers[size_t(i)].port, "127.0.0.1");
    buffer.WithConnection(i + 1, [](TSingleConnection* c) { c->State = csConnected; });
  }
  TVXUDPSender sender(buffer, udp);
  sender.Start();
  std::vector<uint8_t> voice(kVoicePayload, 0x5A);

  auto start = Clock::now();
  uint64_t queued = 0;
  while (queued < total) {
    // Stay well under the 1004-packet voice backlog per peer, as a real
    // listener relaying live speech would, and within the window of the
    // receiver.
    while (queued - sender.PacketsWritten() > kPeers * 200 || queued - rx.Received() > kWindow) {
      if (Clock::now() - start > std::chrono::seconds(120)) break;  // lost datagrams never arrive
      std::this_thread::yield();
    }
    for (int i = 0; i < kPeers && queued < total; ++i, ++queued)
      buffer.Send(NewVoiceS2CPacket(0, 5, 0, i + 1, 0, 1 + (i + 1) % kPeers, 0, voice.data(), voice.size()));
  }
  Rate r = Measure(rx, total, start);

  buffer.RequestStop(kStopListener | kStopSender);
  sender.Terminate();
  sender.WaitFor();
  udp.Deactivate();
  return r;
}

Rate BareLoopback(const std::vector<Peer>& peers, uint64_t total, int receiverCpu) {
  Receiver rx(peers, receiverCpu);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  std::vector<uint8_t> datagram(kVoiceS2CHeaderSize + kVoicePayload, 0x5A);
  constexpr int kBatch = 32;
  std::vector<sockaddr_in> to(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    to[size_t(i)].sin_family = AF_INET;
    to[size_t(i)].sin_port = htons(peers[size_t(i)].port);
    to[size_t(i)].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  mmsghdr msgs[kBatch];
  iovec iov{datagram.data(), datagram.size()};
  uint64_t sent = 0;
  int next = 0;
  auto start = Clock::now();
  while (sent < total) {
    while (sent - rx.Received() > kWindow) {
      if (Clock::now() - start > std::chrono::seconds(120)) break;  // lost datagrams never arrive
      std::this_thread::yield();
    }
    int n = static_cast<int>(std::min<uint64_t>(kBatch, total - sent));
    for (int i = 0; i < n; ++i) {
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &to[size_t(next)];
      msgs[i].msg_hdr.msg_namelen = sizeof to[size_t(next)];
      msgs[i].msg_hdr.msg_iov = &iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
      next = (next + 1) % kPeers;
    }
    int r = sendmmsg(fd, msgs, n, 0);
    if (r > 0) sent += static_cast<uint64_t>(r);
  }
  Rate rate = Measure(rx, total, start);
  close(fd);
  return rate;
}

// Busy time of one CPU so far, in seconds: everything /proc/stat counts
// for it but idle and iowait (user, nice, system, irq, softirq, steal).
double CpuBusySeconds(int cpu) {
  std::ifstream in("/proc/stat");
  const std::string name = "cpu" + std::to_string(cpu);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string label;
    f >> label;
    if (label != name) continue;
    unsigned long long v[8] = {};
    for (auto& x : v) f >> x;
    // user nice system idle iowait irq softirq steal
    const unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    return double(busy) / double(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

double ThreadCpuSeconds(bool user) {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  const timeval& t = user ? u.ru_utime : u.ru_stime;
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

struct PacedResult {
  uint64_t sent = 0;
  double deliveredShare = 0;
  double busyPerDatagramUs = 0;  // the sending CPU, from /proc/stat
  double userPerDatagramUs = 0;  // the sending thread alone
  double sysPerDatagramUs = 0;
  double seconds = 0;
};

// The relay's traffic with nothing of ours in it: every kPacedPeriod a burst
// of kPacedBurst datagrams, each to the next of the peers, written with
// sendmmsg in batches of 32 as the server's sender writes them, then a sleep
// to the next period.
constexpr int kPacedPeers = 1000;
constexpr int kPacedBurst = 249;
constexpr auto kPacedPeriod = std::chrono::microseconds(1670);
constexpr size_t kPacedDatagram = 62;

PacedResult PacedLoop(const std::vector<Peer>& peers, double seconds, int sendCpu, int receiverCpu) {
  Receiver rx(peers, receiverCpu);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int sndbuf = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  std::vector<uint8_t> datagram(kPacedDatagram, 0x5A);
  std::vector<sockaddr_in> to(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    to[i].sin_family = AF_INET;
    to[i].sin_port = htons(peers[i].port);
    to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  constexpr int kBatch = 32;
  mmsghdr msgs[kBatch];
  iovec iov{datagram.data(), datagram.size()};
  size_t next = 0;
  PacedResult r;
  const int64_t periods = int64_t(seconds * 1e6 / double(kPacedPeriod.count()));
  timespec tick{};
  clock_gettime(CLOCK_MONOTONIC, &tick);
  const double busy0 = sendCpu >= 0 ? CpuBusySeconds(sendCpu) : -1;
  const double user0 = ThreadCpuSeconds(true), sys0 = ThreadCpuSeconds(false);
  const auto start = Clock::now();
  for (int64_t p = 0; p < periods; ++p) {
    for (int left = kPacedBurst; left > 0;) {
      const int n = left < kBatch ? left : kBatch;
      for (int i = 0; i < n; ++i) {
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &to[next];
        msgs[i].msg_hdr.msg_namelen = sizeof to[next];
        msgs[i].msg_hdr.msg_iov = &iov;
        msgs[i].msg_hdr.msg_iovlen = 1;
        next = (next + 1) % to.size();
      }
      const int w = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      if (w <= 0) break;  // lost like a datagram the relay cannot write
      r.sent += uint64_t(w);
      left -= w;
    }
    tick.tv_nsec += std::chrono::nanoseconds(kPacedPeriod).count();
    if (tick.tv_nsec >= 1000000000) {
      tick.tv_nsec -= 1000000000;
      ++tick.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double busy1 = sendCpu >= 0 ? CpuBusySeconds(sendCpu) : -1;
  const double user1 = ThreadCpuSeconds(true), sys1 = ThreadCpuSeconds(false);
  rx.WaitFor(r.sent);
  const double n = r.sent ? double(r.sent) : 1;
  r.deliveredShare = double(rx.Received()) / n;
  if (busy0 >= 0 && busy1 >= 0) r.busyPerDatagramUs = (busy1 - busy0) * 1e6 / n;
  r.userPerDatagramUs = (user1 - user0) * 1e6 / n;
  r.sysPerDatagramUs = (sys1 - sys0) * 1e6 / n;
  close(fd);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400000;
  if (total == 0) total = 1;
  const double pacedSeconds = argc > 2 ? std::strtod(argv[2], nullptr) : 10;
  // A thousand peers and the sender's own descriptors.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::vector<int> cpus = AllowedCpus();
  int receiverCpu = -1, sendCpu = -1;
  if (cpus.size() >= 2) {
    sendCpu = cpus[0];
    PinThisThread(sendCpu);  // the packet buffer's sender thread inherits it
    receiverCpu = cpus[1];
  }
  std::vector<Peer> peers = OpenPeers(kPeers);
  const Rate bare = BareLoopback(peers, total, receiverCpu);
  const Rate viaBuffer = BufferPath(peers, total, receiverCpu);
  std::printf("voice datagrams: %llu of %zu bytes to %d loopback peers", static_cast<unsigned long long>(total),
              kVoiceS2CHeaderSize + kVoicePayload, kPeers);
  if (receiverCpu >= 0)
    std::printf(", sending on CPU %d, receiving on CPU %d\n", cpus[0], receiverCpu);
  else
    std::printf(", one CPU\n");
  std::printf("bare sendmmsg -> recvmmsg, flat out:    %12.0f datagrams/s received (%.2f%% delivered)\n",
              bare.perSecond, bare.deliveredShare * 100);
  std::printf("packet buffer (Send -> sender thread -> sendmmsg) -> recvmmsg:\n"
              "                                        %12.0f datagrams/s received (%.2f%% delivered)\n",
              viaBuffer.perSecond, viaBuffer.deliveredShare * 100);
  std::printf("ratio buffer / bare flat out:           %12.2f\n",
              bare.perSecond > 0 ? viaBuffer.perSecond / bare.perSecond : 0.0);
  for (const Peer& p : peers) close(p.fd);

  if (pacedSeconds > 0) {
    std::vector<Peer> many = OpenPeers(kPacedPeers);
    const PacedResult paced = PacedLoop(many, pacedSeconds, sendCpu, receiverCpu);
    const double rate = double(paced.sent) / paced.seconds;
    std::printf("paced bare loop: %d datagrams of %zu bytes every %.2f ms to %d loopback peers, %.1f s, "
                "%.0f datagrams/s, %.2f%% delivered\n",
                kPacedBurst, kPacedDatagram, double(kPacedPeriod.count()) / 1000, kPacedPeers, paced.seconds, rate,
                paced.deliveredShare * 100);
    std::printf("paced bare loop, sending thread: user %.3f us + kernel %.3f us per datagram\n",
                paced.userPerDatagramUs, paced.sysPerDatagramUs);
    if (sendCpu >= 0 && paced.busyPerDatagramUs > 0)
      std::printf("paced bare loop: CPU %d busy %.3f us per datagram (%.2f core), full-core rate %.0f datagrams/s\n",
                  sendCpu, paced.busyPerDatagramUs, paced.busyPerDatagramUs * rate / 1e6,
                  1e6 / paced.busyPerDatagramUs);
    for (const Peer& p : many) close(p.fd);
  }
  return 0;
}
