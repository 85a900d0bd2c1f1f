// voxtrel-loadgen: many voice clients in one process, for measuring how a
// server relays voice under load.
//
// N players log in over M channels (named with --channels; the server's
// default channel when none is given; no channel is created), K of them
// speak (one per channel by default) at R packets per second for D seconds.
// Every voice payload carries the send time (steady clock, nanoseconds) and
// the speaker, so each receiving client can tell which packet it got and
// after how long.  At the end it prints how many of the expected copies
// arrived and the relay latency percentiles.
//
// All clients share one thread: one epoll loop over every client socket,
// with the per-client protocol state in plain structs (the same ReliableLink
// and packet helpers as VoiceClient, without a thread per client), so 500
// clients cost little more than 500 sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_protocol.h"
#include "client/reliable_link.h"

using namespace vx;
using namespace vx::client;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

struct Settings {
  std::string host = "127.0.0.1";
  uint16_t port = 8767;
  int players = 50;
  std::vector<std::string> channels;  // empty: the default channel
  int speakers = -1;                  // -1: one per channel
  int rate = 50;                      // voice packets per second per speaker
  double duration = 10;               // seconds of voice
  size_t payload = 40;                // voice payload bytes (at least 16)
  int loginBatch = 20;                // logins in progress at once
  std::string serverPassword;
  std::string nickPrefix = "load";
};

enum class State { Idle, LoginSent, Step3Sent, Ready, Failed };

struct LoadClient {
  int fd = -1;
  int index = 0;
  std::string channelName;
  State state = State::Idle;
  Clock::time_point loginStarted;
  Clock::time_point lastPing;
  std::unique_ptr<ReliableLink> link;
  uint32_t controlSequence = 0;
  uint16_t voiceSequence = 0;
  uint32_t channelID = 0;
  int32_t refusal = 0;
  bool speaker = false;
  uint64_t sent = 0;  // voice packets sent
};

struct Figures {
  uint64_t copies = 0;   // voice copies received with a valid payload
  uint64_t foreign = 0;  // voice copies not from this run's measurement
  std::vector<int64_t> latencyNs;
  std::vector<int64_t> loginMs;
  uint64_t invalid = 0;
  uint64_t otherCommands = 0;
};

constexpr uint32_t kMagic = 0x564C4F41;  // marks our own voice payloads

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

void Usage() {
  std::cout << "usage: voxtrel-loadgen [--host 127.0.0.1] [--port 8767] [--players N] [--channels a,b,c]\n"
               "                       [--speakers K] [--rate R] [--duration D] [--payload BYTES]\n"
               "                       [--login-batch B] [--server-password PW] [--nick-prefix P]\n";
}

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage();
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::cerr << a << " needs a value\n";
      return false;
    }
    std::string v = argv[++i];
    if (a == "--host")
      s.host = v;
    else if (a == "--port")
      s.port = uint16_t(std::atoi(v.c_str()));
    else if (a == "--players")
      s.players = std::max(1, std::atoi(v.c_str()));
    else if (a == "--channels")
      s.channels = Split(v, ',');
    else if (a == "--speakers")
      s.speakers = std::max(0, std::atoi(v.c_str()));
    else if (a == "--rate")
      s.rate = std::max(1, std::atoi(v.c_str()));
    else if (a == "--duration")
      s.duration = std::max(0.1, std::atof(v.c_str()));
    else if (a == "--payload")
      s.payload = std::max<size_t>(16, size_t(std::atoi(v.c_str())));
    else if (a == "--login-batch")
      s.loginBatch = std::max(1, std::atoi(v.c_str()));
    else if (a == "--server-password")
      s.serverPassword = v;
    else if (a == "--nick-prefix")
      s.nickPrefix = v;
    else {
      std::cerr << "unknown option " << a << "\n";
      return false;
    }
  }
  return true;
}

int64_t Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

class LoadGenerator {
 public:
  explicit LoadGenerator(Settings s) : s_(std::move(s)) {}
  ~LoadGenerator() {
    for (auto& c : clients_)
      if (c->fd >= 0) close(c->fd);
    if (epfd_ >= 0) close(epfd_);
  }

  int Run() {
    if (!OpenSockets()) return 1;
    Login();
    int ready = 0;
    for (auto& c : clients_) ready += c->state == State::Ready;
    std::printf("logged in: %d of %d", ready, s_.players);
    int failed = 0;
    std::map<int32_t, int> refusals;
    for (auto& c : clients_)
      if (c->state != State::Ready) {
        ++failed;
        if (c->refusal) ++refusals[c->refusal];
      }
    if (failed) {
      std::printf(" (%d failed", failed);
      for (auto& [code, n] : refusals) std::printf(", %d refused with %d", n, code);
      std::printf(")");
    }
    std::printf("\n");
    if (!figures_.loginMs.empty())
      std::printf("login time: p50 %" PRId64 " ms, p99 %" PRId64 " ms\n", Percentile(figures_.loginMs, 0.5),
                  Percentile(figures_.loginMs, 0.99));
    if (ready == 0) return 1;
    // Let the server finish announcing the logins before measuring: wait
    // for half a second without commands (at most 30 s).
    auto settleEnd = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < settleEnd && Clock::now() - lastCommand_ < milliseconds(500)) Poll(5, false);
    ChooseSpeakers();
    auto start = Clock::now();
    voiceStart_ = start;
    voiceEnd_ = start + std::chrono::nanoseconds(int64_t(s_.duration * 1e9));
    RunUntil(voiceEnd_, true);
    // Stragglers still in the server's queues.
    RunFor(milliseconds(1000), false);
    Report();
    Quit();
    return 0;
  }

 private:
  bool OpenSockets() {
    // One descriptor per client: raise the soft limit as far as allowed.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s_.port);
    if (inet_pton(AF_INET, s_.host.c_str(), &addr.sin_addr) != 1) {
      std::cerr << "bad host " << s_.host << "\n";
      return false;
    }
    for (int i = 0; i < s_.players; ++i) {
      auto c = std::make_unique<LoadClient>();
      c->index = i;
      c->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c->fd < 0 || connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::cerr << "socket " << i << ": " << std::strerror(errno) << "\n";
        return false;
      }
      int buf = 256 * 1024;
      setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = uint32_t(i);
      epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev);
      if (!s_.channels.empty()) c->channelName = s_.channels[size_t(i) % s_.channels.size()];
      LoadClient* raw = c.get();
      c->link = std::make_unique<ReliableLink>([this, raw](const TPacket& p) { Send(*raw, p); });
      clients_.push_back(std::move(c));
    }
    return true;
  }

  void Send(LoadClient& c, const TPacket& p) { (void)::send(c.fd, p.Data(), p.Size(), MSG_NOSIGNAL); }

  void StartLogin(LoadClient& c) {
    LoginRequest req;
    req.clientInfo1 = "voxtrel-loadgen";
    req.nickname = s_.nickPrefix + std::to_string(c.index);
    req.guestNaming = 1;  // a leftover of an earlier run must not refuse us
    req.password = s_.serverPassword;
    c.controlSequence = 1;
    auto p = BuildLoginRequest(req, c.controlSequence);
    Send(c, *p);
    c.state = State::LoginSent;
    c.loginStarted = c.lastPing = Clock::now();
  }

  void Login() {
    size_t next = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30) + milliseconds(50) * s_.players;
    while (Clock::now() < deadline) {
      int busy = 0;
      bool allDone = true;
      auto now = Clock::now();
      for (auto& c : clients_) {
        if (c->state == State::LoginSent || c->state == State::Step3Sent) {
          // Every login is announced to everybody in scope, so with
          // hundreds of players the lists can take seconds; a client stuck
          // for 30 s is counted as failed.
          if (now - c->loginStarted > std::chrono::seconds(30))
            c->state = State::Failed;
          else
            ++busy;
        }
        if (c->state == State::Idle || c->state == State::LoginSent || c->state == State::Step3Sent) allDone = false;
      }
      if (allDone) return;
      while (busy < s_.loginBatch && next < clients_.size()) {
        StartLogin(*clients_[next++]);
        ++busy;
      }
      Poll(1, false);
    }
  }

  void ChooseSpeakers() {
    // Group the logged-in clients by the channel the server put them in.
    for (auto& c : clients_)
      if (c->state == State::Ready) members_[c->channelID].push_back(c.get());
    int wanted = s_.speakers < 0 ? int(members_.size()) : s_.speakers;
    // Round-robin over the channels so speakers spread like the players.
    size_t round = 0;
    while (wanted > 0) {
      bool any = false;
      for (auto& [channel, list] : members_) {
        if (wanted == 0) break;
        if (round < list.size()) {
          list[round]->speaker = true;
          --wanted;
          any = true;
        }
      }
      if (!any) break;
      ++round;
    }
    int n = 0;
    for (auto& c : clients_) n += c->speaker;
    std::printf("channels in use: %zu, speakers: %d, rate %d/s, %.1f s, payload %zu bytes\n", members_.size(), n,
                s_.rate, s_.duration, s_.payload);
  }

  void SendVoiceDue(Clock::time_point now) {
    if (now >= voiceEnd_) return;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - voiceStart_).count();
    // Real speakers talk independently of each other: each one's packets are
    // offset within the packet interval by its place in the client list, so
    // the server sees a steady stream rather than all speakers at once.
    const int64_t interval = 1000000000ll / s_.rate;
    for (auto& c : clients_) {
      if (!c->speaker) continue;
      const int64_t offset = interval * int64_t(c->index) / int64_t(clients_.size());
      if (elapsed < offset) continue;
      const uint64_t due = uint64_t(elapsed - offset) * uint64_t(s_.rate) / 1000000000ull + 1;
      while (c->sent < due) {
        Bytes payload(s_.payload, 0);
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        PutLE64(payload.data(), uint64_t(ns));
        PutLE32(payload.data() + 8, kMagic);
        PutLE32(payload.data() + 12, uint32_t(c->index));
        auto p = BuildVoiceC2S(vkChannel, 5, c->link->ConnectionID(), c->link->PlayerID(), ++c->voiceSequence,
                               payload.data(), payload.size());
        Send(*c, *p);
        ++c->sent;
      }
    }
  }

  void RunFor(milliseconds d, bool voice) { RunUntil(Clock::now() + d, voice); }

  void RunUntil(Clock::time_point end, bool voice) {
    while (Clock::now() < end) Poll(1, voice);
  }

  void Poll(int timeoutMs, bool voice) {
    epoll_event events[256];
    int n = epoll_wait(epfd_, events, 256, timeoutMs);
    uint8_t buf[65536];
    for (int i = 0; i < n; ++i) {
      LoadClient& c = *clients_[events[i].data.u32];
      for (int k = 0; k < 64; ++k) {
        ssize_t got = recv(c.fd, buf, sizeof buf, 0);
        if (got < 0) break;
        Handle(c, buf, size_t(got));
      }
    }
    auto now = Clock::now();
    if (voice) SendVoiceDue(now);
    if (now - lastTimers_ >= milliseconds(5)) {
      lastTimers_ = now;
      for (auto& c : clients_) {
        if (now >= c->link->NextDeadline()) c->link->Tick(now);
        // Keep the server's silence time-out away from listeners.
        if (c->state == State::Ready && now - c->lastPing >= std::chrono::seconds(5)) {
          auto p = NewControlPacket(kControlPing, c->link->ConnectionID(), c->link->PlayerID(), ++c->controlSequence);
          p->SetChecksum();
          Send(*c, *p);
          c->lastPing = now;
        }
      }
    }
  }

  void Handle(LoadClient& c, const uint8_t* data, size_t size) {
    TPacket p(data, size);
    if (!p.IsValid()) {
      ++figures_.invalid;
      return;
    }
    auto now = Clock::now();
    if (p.IsVoiceS2C()) {
      if (size >= kVoiceS2CHeaderSize + 16 && GetLE32(data + kVoiceS2CHeaderSize + 8) == kMagic) {
        int64_t sentNs = int64_t(GetLE64(data + kVoiceS2CHeaderSize));
        int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        ++figures_.copies;
        figures_.latencyNs.push_back(nowNs - sentNs);
      } else {
        ++figures_.foreign;
      }
    } else if (p.IsAck()) {
      c.link->OnAck(p, now);
    } else if (p.IsCommand()) {
      for (auto& cmd : c.link->OnCommand(p)) OnCommand(c, cmd);
    } else if (p.IsControl() && p.Type() == kControlLoginReply && c.state == State::LoginSent) {
      auto r = ParseLoginReply(p);
      if (!r || r->result != 1) {
        c.state = State::Failed;
        c.refusal = r ? r->result : 0;
        return;
      }
      c.link->SetIds(r->connectionID, r->playerID);
      LoginStep3 s3;
      s3.channel = c.channelName;
      c.link->Queue(cmdLoginStep3, LoginStep3Payload(s3), now);
      c.state = State::Step3Sent;
    }
  }

  void OnCommand(LoadClient& c, const Bytes& cmd) {
    lastCommand_ = Clock::now();
    uint16_t type = GetLE16(cmd.data() + kOffType);
    if (type == cmdPlayerList && c.state == State::Step3Sent) {
      if (auto l = ParsePlayerList(cmd))
        for (auto& e : *l)
          if (e.playerID == c.link->PlayerID()) c.channelID = e.channelID;
    } else if (type == cmdLoginEnd && c.state == State::Step3Sent) {
      c.state = State::Ready;
      figures_.loginMs.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - c.loginStarted).count());
    } else if (type != cmdChannelList) {
      ++figures_.otherCommands;
    }
  }

  void Report() {
    uint64_t sent = 0, expected = 0;
    for (auto& [channel, list] : members_)
      for (auto* c : list)
        if (c->speaker) {
          sent += c->sent;
          expected += c->sent * (list.size() - 1);  // everyone in the channel but the speaker
        }
    double share = expected ? double(figures_.copies) / double(expected) : 0;
    std::printf("voice packets sent: %" PRIu64 ", copies expected: %" PRIu64 ", delivered: %" PRIu64
                " (%.2f%%), lost: %.2f%%\n",
                sent, expected, figures_.copies, share * 100, expected ? (1 - share) * 100 : 0.0);
    if (!figures_.latencyNs.empty()) {
      auto& v = figures_.latencyNs;
      int64_t p50 = Percentile(v, 0.5), p99 = Percentile(v, 0.99), max = *std::max_element(v.begin(), v.end());
      std::printf("relay latency: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", double(p50) / 1e6, double(p99) / 1e6,
                  double(max) / 1e6);
    }
    uint64_t resends = 0;
    for (auto& c : clients_) resends += c->link->GetStats().resends;
    std::printf("other commands received: %" PRIu64 ", command resends: %" PRIu64 ", invalid datagrams: %" PRIu64 "\n",
                figures_.otherCommands, resends, figures_.invalid);
  }

  void Quit() {
    auto now = Clock::now();
    for (auto& c : clients_)
      if (c->state == State::Ready) c->link->Queue(cmdPlayerQuit, Bytes{}, now);
    // Give the quits a moment to be acknowledged; the server times out the
    // rest anyway.
    auto end = Clock::now() + milliseconds(2000);
    while (Clock::now() < end) {
      bool idle = true;
      for (auto& c : clients_) idle = idle && c->link->Idle();
      if (idle) break;
      Poll(5, false);
    }
  }

  Settings s_;
  int epfd_ = -1;
  std::vector<std::unique_ptr<LoadClient>> clients_;
  std::map<uint32_t, std::vector<LoadClient*>> members_;
  Clock::time_point voiceStart_, voiceEnd_, lastTimers_, lastCommand_;
  Figures figures_;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    Usage();
    return 2;
  }
  LoadGenerator gen(s);
  return gen.Run();
}
