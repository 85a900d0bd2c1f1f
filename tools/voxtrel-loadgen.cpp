// voxtrel-loadgen: many voice clients in one process, for measuring how a
// server relays voice under load.
//
// N players log in over M channels (named with --channels; the server's
// default channel when none is given; no channel is created), K of them
// speak (one per channel by default) at R packets per second for D seconds.
// Every voice payload carries the send time (the real-time clock,
// nanoseconds) and the speaker, so each receiving client can tell which
// packet it got and after how long.  The relay latency ends when the copy
// arrives in the receiving client's socket (the kernel's receive stamp, on
// the same clock), so time the generator itself takes to get round to
// reading it is not counted against the server; the latency as read is
// printed beside it.  At the end it prints how many of the expected copies
// arrived and the latency percentiles.
//
// Logins go out --login-batch at a time (all at once with --login-batch
// equal to --players: a login burst).  An unanswered login request is sent
// again after a second, as real clients do (LoginAttempt); the generator
// prints how long the last player took to get in and how many never did.
//
// All generator clients share one thread: one epoll loop over every client
// socket, with the per-client protocol state in plain structs (the same
// ReliableLink and packet helpers as VoiceClient, without a thread per
// client), so 1,000 clients cost little more than 1,000 sockets.  That loop
// is itself busy under load; the receive stamps keep that out of the relay
// latency, but not out of when its own speakers send.  A separate latency
// probe (its own thread and a few clients of its own: one speaker and
// --probe-listeners listeners in the first channel) measures the relay
// latency of a speaker that is not held up by it.  Its figures are printed
// beside the generator's.
//
// With the server's process id (--server-pid, or found from the port in
// /proc when the server runs as a user we may inspect), it also prints the
// server's resident memory before the players join and with all of them
// logged in and idle, and the CPU time the server used during the voice.
//
// The last line ("result: key=value ...") repeats the figures for scripts.
// --duration 0 stops after the logins and the memory figures.
//
// For a login burst, --memory-after S also prints the server's peak
// resident memory (VmHWM) and its resident memory S seconds after the last
// player got in (the clients keep acknowledging meanwhile), and how long
// the server took until its last announcement of the burst arrived.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_protocol.h"
#include "client/login_attempt.h"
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
  double duration = 10;               // seconds of voice; 0: logins only
  size_t payload = 40;                // voice payload bytes (at least 16)
  int loginBatch = 20;                // logins in progress at once
  int loginRetries = 5;               // resends of an unanswered login request
  int loginTimeout = 30;              // seconds from a login's first request to its end
  int probeListeners = 2;             // 0: no latency probe
  int serverPid = 0;                  // 0: look it up from the port
  std::string serverPassword;
  std::string nickPrefix = "load";
  // Registered logins: client i logs in as account <accountPrefix><i> with
  // accountPassword. Empty: anonymous logins.
  std::string accountPrefix;
  std::string accountPassword;
  // Client i sends from one of this many loopback addresses (127.0.x.y),
  // as players arrive from their own addresses; 0 or 1: the kernel's choice.
  int sourceAddresses = 0;
  double memoryAfter = 0;             // > 0: resident memory this many seconds after the last login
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
  std::unique_ptr<LoginAttempt> login;
  uint32_t controlSequence = 1;  // the login request used 1
  uint16_t voiceSequence = 0;
  uint32_t channelID = 0;
  int32_t refusal = 0;
  bool speaker = false;
  int speakerRank = 0;  // place among the speakers, which spreads their packets
  uint64_t sent = 0;    // voice packets sent
};

struct Figures {
  uint64_t copies = 0;   // voice copies received with our own marker
  uint64_t foreign = 0;  // voice copies of someone else (the probe, another run)
  std::vector<int64_t> latencyNs;      // send to arrival in the socket
  std::vector<int64_t> readLatencyNs;  // send to the generator reading it
  std::vector<int64_t> loginMs;
  uint64_t invalid = 0;
  uint64_t otherCommands = 0;
};

// What a group of clients measured, for the summary.
struct Outcome {
  int players = 0;
  int accepted = 0;
  int refused = 0;
  int unanswered = 0;
  int stuck = 0;  // accepted but the login never finished
  int loginResends = 0;
  double lastLoginMs = 0;  // from the first request to the last finished login
  uint64_t expected = 0;
  uint64_t copies = 0;
  double p50Ms = 0, p99Ms = 0, maxMs = 0;
  double readP50Ms = 0, readP99Ms = 0, readMaxMs = 0;
  double DeliveredPct() const { return expected ? 100.0 * double(copies) / double(expected) : 0.0; }
};

// Marks our own voice payloads; the probe's differ from the generator's so
// that each counts only the copies of its own speakers.
constexpr uint32_t kGeneratorMagic = 0x564C4F41;
constexpr uint32_t kProbeMagic = 0x564C5042;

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
               "                       [--login-batch B] [--login-retries N] [--login-timeout S]\n"
               "                       [--probe-listeners L] [--memory-after S]\n"
               "                       [--server-pid PID] [--server-password PW] [--nick-prefix P]\n"
               "                       [--account-prefix A --account-password PW] [--source-addresses N]\n";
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
      s.duration = std::max(0.0, std::atof(v.c_str()));
    else if (a == "--payload")
      s.payload = std::max<size_t>(16, size_t(std::atoi(v.c_str())));
    else if (a == "--login-batch")
      s.loginBatch = std::max(1, std::atoi(v.c_str()));
    else if (a == "--login-retries")
      s.loginRetries = std::max(0, std::atoi(v.c_str()));
    else if (a == "--login-timeout")
      s.loginTimeout = std::max(1, std::atoi(v.c_str()));
    else if (a == "--probe-listeners")
      s.probeListeners = std::max(0, std::atoi(v.c_str()));
    else if (a == "--server-pid")
      s.serverPid = std::max(0, std::atoi(v.c_str()));
    else if (a == "--server-password")
      s.serverPassword = v;
    else if (a == "--nick-prefix")
      s.nickPrefix = v;
    else if (a == "--account-prefix")
      s.accountPrefix = v;
    else if (a == "--account-password")
      s.accountPassword = v;
    else if (a == "--source-addresses")
      s.sourceAddresses = std::clamp(std::atoi(v.c_str()), 0, 60000);
    else if (a == "--memory-after")
      s.memoryAfter = std::max(0.0, std::atof(v.c_str()));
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

// The clock of the kernel's receive stamps (SO_TIMESTAMPNS).
int64_t WallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

// p50, p99 and max of `v` in milliseconds.
void Spread(std::vector<int64_t>& v, double& p50, double& p99, double& max) {
  if (v.empty()) return;
  p50 = double(Percentile(v, 0.5)) / 1e6;
  p99 = double(Percentile(v, 0.99)) / 1e6;
  max = double(*std::max_element(v.begin(), v.end())) / 1e6;
}

// ---- the server process, seen through /proc ------------------------------------

// The process holding a UDP socket bound to `port` (any address), or 0.
int FindPidByUdpPort(uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(ls >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0") inodes.push_back(inode);
    }
  }
  if (inodes.empty()) return 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      char target[128];
      const ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      for (const auto& inode : inodes)
        if (std::string(target) == "socket:[" + inode + "]") found = pid;
      if (found) break;
    }
    closedir(fds);
    if (found) break;
  }
  closedir(proc);
  return found;
}

// A size field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"), or -1
// when unknown.
long StatusKiB(int pid, const std::string& field) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

// Resident size in KiB, or -1 when unknown.
long ResidentKiB(int pid) { return StatusKiB(pid, "VmRSS:"); }
// The highest resident size the process has had, in KiB.
long PeakResidentKiB(int pid) { return StatusKiB(pid, "VmHWM:"); }

// User and kernel CPU time in seconds (utime and stime of /proc/<pid>/stat),
// both -1 when unknown.
struct CpuTimes {
  double user = -1;
  double kernel = -1;
  bool Known() const { return user >= 0 && kernel >= 0; }
};

CpuTimes CpuSeconds(int pid) {
  CpuTimes t;
  if (pid <= 0) return t;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields count from
  // the last ')'.  utime and stime are fields 14 and 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return t;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  int i = 3;
  for (; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  if (i <= 15) return t;
  t.user = double(utime) / double(sysconf(_SC_CLK_TCK));
  t.kernel = double(stime) / double(sysconf(_SC_CLK_TCK));
  return t;
}

// ---- a group of clients on one epoll loop -------------------------------------

class Swarm {
 public:
  Swarm(Settings s, uint32_t magic, bool quiet) : s_(std::move(s)), magic_(magic), quiet_(quiet) {}
  ~Swarm() {
    for (auto& c : clients_)
      if (c->fd >= 0) close(c->fd);
    if (epfd_ >= 0) close(epfd_);
  }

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
      if (c->fd >= 0 && s_.sourceAddresses > 1) {
        // 127.0.x.y with y from 2 to 251: never 127.0.0.1, which the probe
        // and other clients use.
        const int n = i % s_.sourceAddresses;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | (uint32_t(n / 250) << 8) | uint32_t(n % 250 + 2));
        if (bind(c->fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
          std::cerr << "bind " << i << ": " << std::strerror(errno) << "\n";
          return false;
        }
      }
      if (c->fd < 0 || connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::cerr << "socket " << i << ": " << std::strerror(errno) << "\n";
        return false;
      }
      int buf = 256 * 1024;
      setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      int on = 1;
      setsockopt(c->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = uint32_t(i);
      epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev);
      if (!s_.channels.empty()) c->channelName = s_.channels[size_t(i) % s_.channels.size()];
      LoadClient* raw = c.get();
      c->link = std::make_unique<ReliableLink>([this, raw](const TPacket& p) { Send(*raw, p); });
      LoginRequest req;
      req.clientInfo1 = "voxtrel-loadgen";
      req.nickname = s_.nickPrefix + std::to_string(i);
      req.guestNaming = 1;  // a leftover of an earlier run must not refuse us
      req.password = s_.serverPassword;
      if (!s_.accountPrefix.empty()) {
        req.loginKind = kLoginKindRegistered;
        req.loginName = s_.accountPrefix + std::to_string(i);
        req.password = s_.accountPassword;
      }
      c->login = std::make_unique<LoginAttempt>(
          req, [this, raw](const TPacket& p) { Send(*raw, p); },
          LoginAttempt::Policy{milliseconds(1000), s_.loginRetries});
      clients_.push_back(std::move(c));
    }
    return true;
  }

  // Logs every client in, --login-batch at a time; returns when each one is
  // in or has failed.
  void Login() {
    size_t next = 0;
    loginBegin_ = Clock::now();
    const auto deadline =
        loginBegin_ + std::chrono::seconds(s_.loginTimeout + 30) + milliseconds(50) * s_.players;
    while (Clock::now() < deadline) {
      int busy = 0;
      bool allDone = true;
      const auto now = Clock::now();
      for (auto& c : clients_) {
        if (c->state == State::LoginSent) {
          c->login->Tick(now);
          if (c->login->GetState() == LoginAttempt::State::Unanswered) c->state = State::Failed;
        } else if (c->state == State::Step3Sent && now - c->loginStarted > std::chrono::seconds(s_.loginTimeout)) {
          // Every login is announced to everybody in scope, so with
          // hundreds of players the lists can take seconds; a client whose
          // login has not ended after --login-timeout is counted as failed.
          c->state = State::Failed;
        }
        if (c->state == State::LoginSent || c->state == State::Step3Sent) ++busy;
        if (c->state == State::Idle || c->state == State::LoginSent || c->state == State::Step3Sent) allDone = false;
      }
      if (allDone) break;
      while (busy < s_.loginBatch && next < clients_.size()) {
        LoadClient& c = *clients_[next++];
        c.state = State::LoginSent;
        c.loginStarted = c.lastPing = Clock::now();
        c.login->Start(c.loginStarted);
        ++busy;
      }
      Poll(1, false);
    }
    for (auto& c : clients_)
      if (c->state != State::Ready) c->state = State::Failed;
  }

  // Waits until the server has finished announcing the logins: half a
  // second without commands (at most `maxSeconds`).
  void Settle(int maxSeconds = 30) {
    const auto end = Clock::now() + std::chrono::seconds(maxSeconds);
    while (Clock::now() < end && Clock::now() - lastCommand_ < milliseconds(500)) Poll(5, false);
  }
  // Milliseconds from the first login request to the last command received.
  double LastCommandMs() const {
    return std::chrono::duration<double, std::milli>(lastCommand_ - loginBegin_).count();
  }
  Clock::time_point LastLoginEnd() const { return lastLoginEnd_; }

  void PrintLogins() const {
    const Outcome o = LoginOutcome();
    std::printf("logged in: %d of %d", o.accepted, o.players);
    std::map<int32_t, int> refusals;
    for (auto& c : clients_)
      if (c->refusal) ++refusals[c->refusal];
    if (o.players != o.accepted) {
      std::printf(" (never accepted: %d", o.refused + o.unanswered);
      if (o.unanswered) std::printf(", %d unanswered", o.unanswered);
      for (auto& [code, n] : refusals) std::printf(", %d refused with %d", n, code);
      if (o.stuck) std::printf("; %d accepted but not in after %d s", o.stuck, s_.loginTimeout);
      std::printf(")");
    }
    std::printf("\nlogin requests resent: %d, last login finished %.0f ms after the first request\n", o.loginResends,
                o.lastLoginMs);
    auto ms = figures_.loginMs;
    if (!ms.empty())
      std::printf("login time: p50 %" PRId64 " ms, p99 %" PRId64 " ms\n", Percentile(ms, 0.5), Percentile(ms, 0.99));
    const ReliableLink::Stats t = LinkTotals();
    std::printf("commands received: %" PRIu64 " (again, resent by the server: %" PRIu64 "), acks sent: %" PRIu64 "\n",
                t.delivered + t.duplicatesDropped, t.duplicatesDropped, t.acksSent);
  }

  // The link counters of every client, added up.
  ReliableLink::Stats LinkTotals() const {
    ReliableLink::Stats t;
    for (auto& c : clients_) {
      const ReliableLink::Stats& s = c->link->GetStats();
      t.delivered += s.delivered;
      t.duplicatesDropped += s.duplicatesDropped;
      t.acksSent += s.acksSent;
      t.resends += s.resends;
    }
    return t;
  }

  Outcome LoginOutcome() const {
    Outcome o;
    o.players = int(clients_.size());
    for (auto& c : clients_) {
      o.accepted += c->state == State::Ready;
      o.refused += c->login->GetState() == LoginAttempt::State::Refused;
      o.unanswered += c->login->GetState() == LoginAttempt::State::Unanswered;
      o.stuck += c->login->GetState() == LoginAttempt::State::Accepted && c->state != State::Ready;
      o.loginResends += c->login->Resends();
    }
    if (lastLoginEnd_ > loginBegin_)
      o.lastLoginMs = std::chrono::duration<double, std::milli>(lastLoginEnd_ - loginBegin_).count();
    return o;
  }

  int Ready() const {
    int n = 0;
    for (auto& c : clients_) n += c->state == State::Ready;
    return n;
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
    for (auto& c : clients_)
      if (c->speaker) c->speakerRank = speakerCount_++;
    if (quiet_) return;
    int n = 0;
    for (auto& c : clients_) n += c->speaker;
    std::printf("channels in use: %zu, speakers: %d, rate %d/s, %.1f s, payload %zu bytes\n", members_.size(), n,
                s_.rate, s_.duration, s_.payload);
    // The voice starts now: a bench runner that adds load of its own during
    // the voice waits for this line, so it must not sit in a pipe's buffer.
    std::fflush(stdout);
  }

  void SetVoiceWindow(Clock::time_point start, Clock::time_point end) {
    voiceStart_ = start;
    voiceEnd_ = end;
  }
  void RunUntil(Clock::time_point end, bool voice) {
    while (Clock::now() < end) Poll(1, voice);
  }
  void Poll(int timeoutMs, bool voice);

  Outcome VoiceOutcome() {
    Outcome o = LoginOutcome();
    for (auto& [channel, list] : members_)
      for (auto* c : list)
        if (c->speaker) o.expected += c->sent * (list.size() - 1);  // everyone in the channel but the speaker
    o.copies = figures_.copies;
    Spread(figures_.latencyNs, o.p50Ms, o.p99Ms, o.maxMs);
    Spread(figures_.readLatencyNs, o.readP50Ms, o.readP99Ms, o.readMaxMs);
    return o;
  }

  void PrintVoice(const char* who) {
    uint64_t sent = 0;
    for (auto& c : clients_) sent += c->sent;
    const Outcome o = VoiceOutcome();
    std::printf("%s: voice packets sent: %" PRIu64 ", copies expected: %" PRIu64 ", delivered: %" PRIu64
                " (%.2f%%), lost: %.2f%%\n",
                who, sent, o.expected, o.copies, o.DeliveredPct(), o.expected ? 100.0 - o.DeliveredPct() : 0.0);
    if (!figures_.latencyNs.empty()) {
      std::printf("%s: relay latency: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", who, o.p50Ms, o.p99Ms, o.maxMs);
      std::printf("%s: as read by the client: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", who, o.readP50Ms,
                  o.readP99Ms, o.readMaxMs);
    }
    uint64_t resends = 0;
    for (auto& c : clients_) resends += c->link->GetStats().resends;
    std::printf("%s: other commands received: %" PRIu64 ", command resends: %" PRIu64 ", invalid datagrams: %" PRIu64
                "\n",
                who, figures_.otherCommands, resends, figures_.invalid);
  }

  void Quit() {
    auto now = Clock::now();
    for (auto& c : clients_)
      if (c->state == State::Ready) c->link->Queue(kCmdPlayerQuit, Bytes{}, now);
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

 private:
  void Send(LoadClient& c, const TPacket& p) { (void)::send(c.fd, p.Data(), p.Size(), MSG_NOSIGNAL); }
  void SendVoiceDue(Clock::time_point now);
  // arrivalNs: the kernel's receive stamp (WallNs's clock).
  void Handle(LoadClient& c, const uint8_t* data, size_t size, int64_t arrivalNs);
  void OnCommand(LoadClient& c, const Bytes& cmd);

  Settings s_;
  uint32_t magic_;
  bool quiet_;
  int epfd_ = -1;
  std::vector<std::unique_ptr<LoadClient>> clients_;
  std::map<uint32_t, std::vector<LoadClient*>> members_;
  Clock::time_point voiceStart_, voiceEnd_, lastTimers_, lastCommand_, loginBegin_, lastLoginEnd_;
  Figures figures_;
  int speakerCount_ = 0;
};

void Swarm::SendVoiceDue(Clock::time_point now) {
  if (now < voiceStart_ || now >= voiceEnd_) return;
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - voiceStart_).count();
  // Real speakers talk independently of each other: each one's packets are
  // offset within the packet interval by its place among the speakers, so
  // the server sees a steady stream rather than all speakers at once. (The
  // place in the whole client list would not do: the speakers are the first
  // clients of their channels, so they would all fall within the first
  // fiftieth of the interval.)
  const int64_t interval = 1000000000ll / s_.rate;
  for (auto& c : clients_) {
    if (!c->speaker) continue;
    const int64_t offset = interval * int64_t(c->speakerRank) / int64_t(speakerCount_);
    if (elapsed < offset) continue;
    const uint64_t due = uint64_t(elapsed - offset) * uint64_t(s_.rate) / 1000000000ull + 1;
    while (c->sent < due) {
      // Send time, run marker and speaker, then zeros up to the payload size.
      ByteWriter w;
      w.U64(uint64_t(WallNs()));
      w.U32(magic_);
      w.U32(uint32_t(c->index));
      w.Zeros(s_.payload - w.Size());
      const Bytes payload = w.Take();
      auto p = BuildVoiceC2S(kVoiceChannel, 5, c->link->ConnectionID(), c->link->PlayerID(), ++c->voiceSequence,
                             payload.data(), payload.size());
      Send(*c, *p);
      ++c->sent;
    }
  }
}

void Swarm::Poll(int timeoutMs, bool voice) {
  epoll_event events[256];
  int n = epoll_wait(epfd_, events, 256, timeoutMs);
  uint8_t buf[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{buf, sizeof buf};
  for (int i = 0; i < n; ++i) {
    LoadClient& c = *clients_[events[i].data.u32];
    for (int k = 0; k < 64; ++k) {
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t got = recvmsg(c.fd, &msg, 0);
      if (got < 0) break;
      int64_t arrivalNs = 0;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
          arrivalNs = int64_t(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
        }
      }
      Handle(c, buf, size_t(got), arrivalNs);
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

void Swarm::Handle(LoadClient& c, const uint8_t* data, size_t size, int64_t arrivalNs) {
  TPacket p(data, size);
  if (!p.IsValid()) {
    ++figures_.invalid;
    return;
  }
  auto now = Clock::now();
  if (p.IsVoiceS2C()) {
    if (size >= kVoiceS2CHeaderSize + 16 && GetLE32(data + kVoiceS2CHeaderSize + 8) == magic_) {
      int64_t sentNs = int64_t(GetLE64(data + kVoiceS2CHeaderSize));
      ++figures_.copies;
      const int64_t readNs = WallNs();
      figures_.latencyNs.push_back((arrivalNs ? arrivalNs : readNs) - sentNs);
      figures_.readLatencyNs.push_back(readNs - sentNs);
    } else {
      ++figures_.foreign;
    }
  } else if (p.IsAck()) {
    c.link->OnAck(p, now);
  } else if (p.IsCommand()) {
    for (auto& cmd : c.link->OnCommand(p)) OnCommand(c, cmd);
  } else if (p.IsControl() && p.Type() == kControlLoginReply && c.state == State::LoginSent) {
    auto r = ParseLoginReply(p);
    if (!r || !c.login->OnReply(*r, now)) return;
    if (r->result != 1) {
      c.state = State::Failed;
      c.refusal = r->result;
      return;
    }
    c.link->SetIds(r->connectionID, r->playerID);
    LoginStep3 s3;
    s3.channel = c.channelName;
    c.link->Queue(kCmdLoginStep3, LoginStep3Payload(s3), now);
    c.state = State::Step3Sent;
  }
}

void Swarm::OnCommand(LoadClient& c, const Bytes& cmd) {
  lastCommand_ = Clock::now();
  uint16_t type = GetLE16(cmd.data() + kOffType);
  if (type == kCmdPlayerList && c.state == State::Step3Sent) {
    if (auto l = ParsePlayerList(cmd))
      for (auto& e : *l)
        if (e.playerID == c.link->PlayerID()) c.channelID = e.channelID;
  } else if (type == kCmdLoginEnd && c.state == State::Step3Sent) {
    c.state = State::Ready;
    lastLoginEnd_ = lastCommand_;
    figures_.loginMs.push_back(std::chrono::duration_cast<milliseconds>(lastCommand_ - c.loginStarted).count());
  } else if (type != kCmdChannelList) {
    ++figures_.otherCommands;
  }
}

// ---- the latency probe ----------------------------------------------------------

// One speaker and a few listeners in the generator's first channel, on a
// thread of their own.  The main thread waits for Ready(), then hands over
// the voice window; the probe speaks during it, listens a second longer and
// quits.
class LatencyProbe {
 public:
  explicit LatencyProbe(const Settings& general) {
    Settings s = general;
    s.players = 1 + general.probeListeners;
    s.channels = general.channels.empty() ? std::vector<std::string>{} : std::vector<std::string>{general.channels[0]};
    s.speakers = 1;
    s.loginBatch = s.players;
    s.nickPrefix = general.nickPrefix + "probe";
    s.accountPrefix.clear();  // the probe logs in anonymously, from 127.0.0.1
    s.sourceAddresses = 0;
    swarm_ = std::make_unique<Swarm>(s, kProbeMagic, true);
  }
  ~LatencyProbe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void Start() { thread_ = std::thread([this] { Run(); }); }
  bool Ready() const { return ready_; }
  bool Failed() const { return failed_; }
  void BeginVoice(Clock::time_point start, Clock::time_point end) {
    startNs_ = start.time_since_epoch().count();
    endNs_ = end.time_since_epoch().count();
  }
  // Waits for the thread; the figures are then safe to read.
  Outcome Finish() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }
  void Print() { swarm_->PrintVoice("probe"); }

 private:
  void Run() {
    if (!swarm_->OpenSockets()) {
      failed_ = true;
      return;
    }
    swarm_->Login();
    swarm_->Settle();
    if (swarm_->Ready() < 2) {
      failed_ = true;
      return;
    }
    swarm_->ChooseSpeakers();
    ready_ = true;
    while (!stop_ && endNs_ == 0) swarm_->Poll(5, false);
    if (stop_) return;
    const Clock::time_point start{Clock::duration(startNs_.load())}, end{Clock::duration(endNs_.load())};
    swarm_->SetVoiceWindow(start, end);
    swarm_->RunUntil(end, true);
    swarm_->RunUntil(end + milliseconds(1000), false);
    outcome_ = swarm_->VoiceOutcome();
    swarm_->Quit();
  }

  std::unique_ptr<Swarm> swarm_;
  std::thread thread_;
  std::atomic<bool> ready_{false}, failed_{false}, stop_{false};
  std::atomic<int64_t> startNs_{0}, endNs_{0};
  Outcome outcome_;
};

std::string Fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

int Run(const Settings& s) {
  const int pid = s.serverPid ? s.serverPid : FindPidByUdpPort(s.port);
  std::map<std::string, std::string> result;  // the closing line for scripts
  Swarm gen(s, kGeneratorMagic, false);
  if (!gen.OpenSockets()) return 1;

  const long rssBefore = ResidentKiB(pid);
  const CpuTimes serverBefore = CpuSeconds(pid), genBefore = CpuSeconds(int(getpid()));
  const auto loginStart = Clock::now();
  gen.Login();
  const CpuTimes serverAfter = CpuSeconds(pid), genAfter = CpuSeconds(int(getpid()));
  const double loginSeconds = std::chrono::duration<double>(Clock::now() - loginStart).count();
  gen.PrintLogins();
  result["server_resends"] = std::to_string(gen.LinkTotals().duplicatesDropped);
  if (serverBefore.Known() && serverAfter.Known() && genBefore.Known() && genAfter.Known() && loginSeconds > 0) {
    // Which side the logins kept busy: a generator near one core would be
    // measuring itself, not the server.
    const double server = serverAfter.user + serverAfter.kernel - serverBefore.user - serverBefore.kernel;
    const double own = genAfter.user + genAfter.kernel - genBefore.user - genBefore.kernel;
    std::printf("CPU during the logins: server %.2f cores (kernel %.0f %%), generator %.2f cores\n",
                server / loginSeconds, server > 0 ? 100.0 * (serverAfter.kernel - serverBefore.kernel) / server : 0.0,
                own / loginSeconds);
    result["login_server_cpu"] = Fixed(server / loginSeconds, 2);
    result["login_gen_cpu"] = Fixed(own / loginSeconds, 2);
  }
  const Outcome logins = gen.LoginOutcome();
  result["players"] = std::to_string(logins.players);
  result["accepted"] = std::to_string(logins.accepted);
  result["never_accepted"] = std::to_string(logins.refused + logins.unanswered);
  result["unfinished"] = std::to_string(logins.stuck);
  result["login_resends"] = std::to_string(logins.loginResends);
  result["last_login_ms"] = Fixed(logins.lastLoginMs, 0);
  auto printResult = [&result] {
    std::printf("result:");
    for (auto& [key, value] : result) std::printf(" %s=%s", key.c_str(), value.c_str());
    std::printf("\n");
  };
  if (logins.accepted == 0) {
    printResult();
    return 1;
  }
  if (s.memoryAfter > 0) {
    // The burst's own memory: the peak while it lasted, and what is left a
    // while after the last player got in.
    gen.RunUntil(gen.LastLoginEnd() + std::chrono::nanoseconds(int64_t(s.memoryAfter * 1e9)), false);
    const long peak = PeakResidentKiB(pid), after = ResidentKiB(pid);
    gen.Settle(s.loginTimeout);
    std::printf("server resident memory (pid %d): peak %ld KiB, %ld KiB %.0f s after the last login; "
                "last announcement %.0f ms after the first request\n",
                pid, peak, after, s.memoryAfter, gen.LastCommandMs());
    result["rss_peak_kib"] = std::to_string(peak);
    result["rss_after_kib"] = std::to_string(after);
    result["last_notice_ms"] = Fixed(gen.LastCommandMs(), 0);
  }
  gen.Settle();

  const long rssIdle = ResidentKiB(pid);
  if (rssBefore >= 0 && rssIdle >= 0) {
    const double perPlayer = double(rssIdle - rssBefore) / double(logins.accepted);
    std::printf("server resident memory (pid %d): %ld KiB before the players, %ld KiB with %d idle players, "
                "%.1f KiB per player\n",
                pid, rssBefore, rssIdle, logins.accepted, perPlayer);
    result["rss_before_kib"] = std::to_string(rssBefore);
    result["rss_idle_kib"] = std::to_string(rssIdle);
    result["rss_per_player_kib"] = Fixed(perPlayer, 1);
  } else {
    std::printf("server resident memory: unknown (give --server-pid)\n");
  }

  if (s.duration > 0) {
    std::unique_ptr<LatencyProbe> probe;
    if (s.probeListeners > 0) {
      probe = std::make_unique<LatencyProbe>(s);
      probe->Start();
      // Keep serving the generator's clients while the probe logs in.
      const auto end = Clock::now() + std::chrono::seconds(60);
      while (!probe->Ready() && !probe->Failed() && Clock::now() < end) gen.Poll(5, false);
      if (!probe->Ready()) {
        std::printf("probe: could not log in; no probe figures\n");
        probe.reset();
      }
    }
    gen.ChooseSpeakers();
    const auto start = Clock::now() + milliseconds(20);
    const auto end = start + std::chrono::nanoseconds(int64_t(s.duration * 1e9));
    gen.SetVoiceWindow(start, end);
    if (probe) probe->BeginVoice(start, end);
    gen.RunUntil(start, false);
    const CpuTimes cpuStart = CpuSeconds(pid);
    gen.RunUntil(end, true);
    const CpuTimes cpuEnd = CpuSeconds(pid);
    // Stragglers still in the server's queues.
    gen.RunUntil(end + milliseconds(1000), false);

    const Outcome o = gen.VoiceOutcome();
    gen.PrintVoice("generator");
    result["copies_per_s"] = Fixed(double(o.copies) / s.duration, 0);
    result["delivered_pct"] = Fixed(o.DeliveredPct(), 3);
    result["p50_ms"] = Fixed(o.p50Ms, 3);
    result["p99_ms"] = Fixed(o.p99Ms, 3);
    result["max_ms"] = Fixed(o.maxMs, 3);
    result["read_p99_ms"] = Fixed(o.readP99Ms, 3);
    if (probe) {
      const Outcome po = probe->Finish();
      probe->Print();
      result["probe_delivered_pct"] = Fixed(po.DeliveredPct(), 3);
      result["probe_p50_ms"] = Fixed(po.p50Ms, 3);
      result["probe_p99_ms"] = Fixed(po.p99Ms, 3);
      result["probe_max_ms"] = Fixed(po.maxMs, 3);
      result["probe_read_p99_ms"] = Fixed(po.readP99Ms, 3);
    }
    if (cpuStart.Known() && cpuEnd.Known()) {
      const double user = cpuEnd.user - cpuStart.user, kernel = cpuEnd.kernel - cpuStart.kernel;
      const double cores = (user + kernel) / s.duration;
      std::printf("server CPU during the voice: %.2f cores (user %.2f s, kernel %.2f s)\n", cores, user, kernel);
      result["server_cpu"] = Fixed(cores, 2);
      result["server_user_s"] = Fixed(user, 2);
      result["server_kernel_s"] = Fixed(kernel, 2);
      if (o.copies > 0) {
        // What one relayed copy cost the server, over the copies that
        // arrived in the voice window.
        std::printf("server CPU per copy: user %.3f us, kernel %.3f us\n", user * 1e6 / double(o.copies),
                    kernel * 1e6 / double(o.copies));
        result["user_us_per_copy"] = Fixed(user * 1e6 / double(o.copies), 3);
        result["kernel_us_per_copy"] = Fixed(kernel * 1e6 / double(o.copies), 3);
      }
    }
  }
  gen.Quit();
  printResult();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    Usage();
    return 2;
  }
  return Run(s);
}
