/*
 * Runs one voice connection over a UDP socket. Callers send from their own threads, while the
 * receive thread started by the constructor sorts datagrams into inboxes for commands, voice and
 * pongs and runs the resend, delayed ack and ping timers. One mutex, mu_, guards the link, inboxes
 * and counters; the receive thread signals cv_ after a batch and the Wait methods look again.
 * Outgoing datagrams can be dropped or delayed on purpose in SendDatagram, incoming ones dropped
 * in ReceiveLoop.
 */
#include "client/voice_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx::client {

namespace {
using SteadyClock = std::chrono::steady_clock;

// Upper bound of one poll, so the receive thread notices a stop request
// quickly and runs its timers often enough for 100 ms resends.
constexpr int kMaxPollMs = 10;
}  // namespace

VoiceClient::VoiceClient(ClientOptions options)
    : autoPingMs_(options.autoPingMs),
      link_([this](const TPacket& p) { SendDatagram(p); }),
      ackDelayMs_(options.ackDelayMs),
      rng_(options.dropSeed) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw EVoxtrel(std::string("socket: ") + std::strerror(errno));
  // Voice tests burst hundreds of copies at once; a roomy buffer keeps the
  // kernel from dropping what the test did not ask to drop.
  int buf = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  // inet_pton takes a dotted IPv4 address, not a host name. connect on a UDP socket sends nothing;
  // it fixes the peer, so send needs no address and datagrams from elsewhere are not delivered.
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd_);
    throw EVoxtrel("cannot reach " + options.host + ":" + std::to_string(options.port) + ": " + std::strerror(err));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  localPort_ = ntohs(local.sin_port);
  lastPing_ = SteadyClock::now();
  // Started last, since the thread uses the socket and lastPing_ from its first round.
  thread_ = std::thread([this] { ReceiveLoop(); });
}

VoiceClient::~VoiceClient() {
  // The loop sees the flag after at most one poll, about 10 ms. The socket is closed after the
  // join because the thread uses it until then.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

// ---- sending ---------------------------------------------------------------------

bool VoiceClient::RollDrop(double rate) {
  // A rate of 0 draws no random number. The draw lies in [0, 1), so a rate of 1 drops everything.
  if (rate <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < rate;
}

// The caller must hold mu_: the generator, counters and ack queue are used here without locking.
// The drop is rolled first, so a dropped ack is not queued either.
void VoiceClient::SendDatagram(const TPacket& p) {
  if (RollDrop(dropOut_)) {
    ++counters_.droppedOutbound;
    return;
  }
  if (ackDelayMs_ > 0 && p.IsAck()) {
    // Copies the bytes, since the packet belongs to the caller and may be gone when the ack is
    // due.
    delayedAcks_.emplace_back(SteadyClock::now() + Millis(ackDelayMs_), Bytes(p.Data(), p.Data() + p.Size()));
    return;
  }
  SendNow(p.Data(), p.Size());
}

void VoiceClient::SendNow(const uint8_t* data, size_t size) {
  // A full socket buffer loses the datagram like the network would; the
  // reliable layer resends commands, voice is allowed to go missing.
  if (::send(fd_, data, size, MSG_NOSIGNAL) >= 0) ++counters_.datagramsSent;
}

void VoiceClient::SetAckDelay(int ms) {
  std::lock_guard<std::mutex> g(mu_);
  ackDelayMs_ = ms;
}

// Sends the bytes as given, with no ids or checksum filled in, but still subject to the drop rate
// and ack delay.
void VoiceClient::SendRaw(const Bytes& datagram) {
  std::lock_guard<std::mutex> g(mu_);
  TPacket p(datagram.data(), datagram.size());
  SendDatagram(p);
}

uint32_t VoiceClient::SendCommand(uint16_t type, const Bytes& payload) {
  std::lock_guard<std::mutex> g(mu_);
  // Queue may send at once through SendDatagram while mu_ is held, so SendDatagram must not lock.
  return link_.Queue(type, payload, SteadyClock::now());
}

uint32_t VoiceClient::SendLoginStep3(const LoginStep3& step3) {
  return SendCommand(kCmdLoginStep3, LoginStep3Payload(step3));
}

uint32_t VoiceClient::Ping() {
  std::lock_guard<std::mutex> g(mu_);
  auto p = NewControlPacket(kControlPing, link_.ConnectionID(), link_.PlayerID(), ++controlSequence_);
  p->SetChecksum();
  SendDatagram(*p);
  lastPing_ = SteadyClock::now();
  return controlSequence_;
}

uint16_t VoiceClient::SendVoice(uint8_t kind, uint8_t format, const Bytes& payload,
                                const std::vector<WhisperTarget>& whisperTargets) {
  std::lock_guard<std::mutex> g(mu_);
  // The server expects the first voice packet of a connection to carry 1.
  uint16_t seq = ++voiceSequence_;
  auto p = BuildVoiceC2S(kind, format, link_.ConnectionID(), link_.PlayerID(), seq, payload.data(), payload.size(),
                         whisperTargets);
  SendDatagram(*p);
  return seq;
}

// ---- login -------------------------------------------------------------------------

LoginResult VoiceClient::Login(const LoginOptions& options) {
  LoginResult result;
  {
    std::unique_lock<std::mutex> l(mu_);
    // An older reply would end the wait below at once.
    loginReply_.reset();
    // A login opens a new connection on the server: fresh numbering.
    link_.Reset();
    voiceSequence_ = 0;
    // The login request opens the connection's control numbering at 1.
    controlSequence_ = 1;
    auto req = BuildLoginRequest(options.request, controlSequence_, options.requestSize);
    SendDatagram(*req);
    if (!cv_.wait_for(l, options.timeout, [&] { return loginReply_.has_value(); })) return result;
    result.replied = true;
    result.reply = *loginReply_;
    // Ids stay 0 after a refusal, since Reset cleared them; that also keeps automatic pings off.
    if (result.reply.result != 1) return result;
    link_.SetIds(result.reply.connectionID, result.reply.playerID);
    lastPing_ = SteadyClock::now();
  }
  // mu_ is released by now because SendLoginStep3 and WaitCommand lock it themselves.
  if (!options.sendStep3) return result;
  SendLoginStep3(options.step3);
  auto end = WaitCommand(kCmdLoginEnd, options.timeout);
  if (!end) return result;
  result.complete = true;
  if (auto e = ParseLoginEnd(end->data)) result.end = *e;
  // Commands arrive in order, so every list packet came before the end of
  // login and is in the inbox now.
  std::lock_guard<std::mutex> g(mu_);
  // Takes the list packets out and leaves other commands in the inbox. Entries are appended, so a
  // list spread over several packets comes out whole.
  for (auto it = commands_.begin(); it != commands_.end();) {
    if (it->type == kCmdChannelList) {
      if (auto l = ParseChannelList(it->data)) result.channels.insert(result.channels.end(), l->begin(), l->end());
    } else if (it->type == kCmdPlayerList) {
      if (auto l = ParsePlayerList(it->data)) result.players.insert(result.players.end(), l->begin(), l->end());
    } else {
      ++it;
      continue;
    }
    it = commands_.erase(it);
  }
  return result;
}

// ---- receiving -----------------------------------------------------------------------

void VoiceClient::ReceiveLoop() {
  uint8_t buf[65536];
  while (!stop_) {
    int waitMs = kMaxPollMs;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto now = SteadyClock::now();
      auto deadline = link_.NextDeadline();
      if (deadline != ReliableLink::TimePoint::max()) {
        auto ms = std::chrono::duration_cast<Millis>(deadline - now).count();
        // A resend due in 4 ms gives a wait of 4, one due in 60 ms gives 10, an overdue one gives
        // 0.
        waitMs = int(std::clamp<int64_t>(ms, 0, kMaxPollMs));
      }
    }
    pollfd pfd{fd_, POLLIN, 0};
    // mu_ is free during the poll, so other threads can send and read inboxes.
    int n = ::poll(&pfd, 1, waitMs);
    std::lock_guard<std::mutex> g(mu_);
    bool arrived = false;
    if (n > 0) {
      // Drain what is there in one go, then let waiters look at it.
      for (int i = 0; i < 256; ++i) {
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0) break;  // EAGAIN, or ECONNREFUSED while nobody listens
        ++counters_.datagramsReceived;
        if (RollDrop(dropIn_)) {
          ++counters_.droppedInbound;
          continue;
        }
        HandleDatagram(buf, size_t(got));
        arrived = true;
      }
    }
    TimersLocked(SteadyClock::now());
    // Waiters differ in what they wait for, so all are woken, once per batch.
    if (arrived) cv_.notify_all();
  }
}

void VoiceClient::TimersLocked(SteadyClock::time_point now) {
  while (!delayedAcks_.empty() && delayedAcks_.front().first <= now) {
    // Uses SendNow because SendDatagram could queue the ack again.
    SendNow(delayedAcks_.front().second.data(), delayedAcks_.front().second.size());
    delayedAcks_.pop_front();
  }
  if (now >= link_.NextDeadline()) link_.Tick(now);
  int every = autoPingMs_;
  if (every > 0 && link_.PlayerID() != 0 && now - lastPing_ >= Millis(every)) {
    // Built here instead of calling Ping, which would lock mu_ a second time.
    auto p = NewControlPacket(kControlPing, link_.ConnectionID(), link_.PlayerID(), ++controlSequence_);
    p->SetChecksum();
    SendDatagram(*p);
    lastPing_ = now;
  }
}

void VoiceClient::HandleDatagram(const uint8_t* data, size_t size) {
  TPacket p(data, size);
  if (!p.IsValid()) {
    ++counters_.invalidReceived;
    return;
  }
  auto now = SteadyClock::now();
  if (p.IsAck()) {
    link_.OnAck(p, now);
  } else if (p.IsCommand()) {
    // One packet can release several commands when it fills a gap, or none when it is an early
    // fragment or out of order.
    for (auto& c : link_.OnCommand(p)) {
      ReceivedCommand rc;
      // Read before the move takes the bytes out of c. For a joined command both fields come from
      // its first fragment.
      rc.type = GetLE16(c.data() + kOffType);
      rc.sequence = GetLE32(c.data() + kOffSequence);
      rc.data = std::move(c);
      rc.received = now;
      commands_.push_back(std::move(rc));
    }
  } else if (p.IsVoiceS2C()) {
    if (auto v = ParseVoiceS2C(p)) {
      ReceivedVoice rv;
      static_cast<VoicePacket&>(rv) = std::move(*v);
      rv.received = now;
      voice_.push_back(std::move(rv));
    }
  } else if (p.IsControl()) {
    if (p.Type() == kControlLoginReply) {
      loginReply_ = ParseLoginReply(p);
    } else if (p.Type() == kControlPong && p.Size() >= kPongSize) {
      ++counters_.pongs;
      pongs_.push_back(p.U32At(20));
    }
  }
}

// ---- inbox -----------------------------------------------------------------------------

std::optional<ReceivedCommand> VoiceClient::WaitFor(const std::function<bool(const ReceivedCommand&)>& pred,
                                                    Millis timeout) {
  // The inbox is searched before any waiting, so a command that came earlier counts. The oldest
  // match is removed and the rest stay. pred runs with mu_ held and must not call a locking method
  // of this class.
  std::unique_lock<std::mutex> l(mu_);
  std::optional<ReceivedCommand> out;
  cv_.wait_for(l, timeout, [&] {
    auto it = std::find_if(commands_.begin(), commands_.end(), pred);
    if (it == commands_.end()) return false;
    out = std::move(*it);
    commands_.erase(it);
    return true;
  });
  return out;
}

std::optional<ReceivedCommand> VoiceClient::WaitCommand(uint16_t type, Millis timeout) {
  return WaitFor([type](const ReceivedCommand& c) { return c.type == type; }, timeout);
}

std::optional<ErrorReply> VoiceClient::WaitError(uint32_t requestSequence, Millis timeout) {
  // Matches on the sequence that SendCommand returned; error replies to other requests stay in the
  // inbox.
  auto c = WaitFor(
      [requestSequence](const ReceivedCommand& c) {
        auto e = ParseErrorReply(c.data);
        return e && e->requestSequence == requestSequence;
      },
      timeout);
  if (!c) return std::nullopt;
  return ParseErrorReply(c->data);
}

std::optional<ReceivedVoice> VoiceClient::WaitVoice(Millis timeout) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return !voice_.empty(); })) return std::nullopt;
  ReceivedVoice v = std::move(voice_.front());
  voice_.pop_front();
  return v;
}

std::optional<uint32_t> VoiceClient::WaitPong(Millis timeout) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return !pongs_.empty(); })) return std::nullopt;
  uint32_t s = pongs_.front();
  pongs_.pop_front();
  return s;
}

std::vector<ReceivedCommand> VoiceClient::TakeCommands() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<ReceivedCommand> out(std::make_move_iterator(commands_.begin()),
                                   std::make_move_iterator(commands_.end()));
  commands_.clear();
  return out;
}

std::vector<ReceivedVoice> VoiceClient::TakeVoice() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<ReceivedVoice> out(std::make_move_iterator(voice_.begin()), std::make_move_iterator(voice_.end()));
  voice_.clear();
  return out;
}

bool VoiceClient::WaitAllAcknowledged(Millis timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // The receive thread keeps resending meanwhile, and a batch of arrivals wakes this check.
  return cv_.wait_for(l, timeout, [&] { return link_.Idle(); });
}

// ---- settings and figures -----------------------------------------------------------

void VoiceClient::SetDropRate(double inbound, double outbound) {
  std::lock_guard<std::mutex> g(mu_);
  dropIn_ = std::clamp(inbound, 0.0, 1.0);
  dropOut_ = std::clamp(outbound, 0.0, 1.0);
}

uint32_t VoiceClient::PlayerID() const {
  std::lock_guard<std::mutex> g(mu_);
  return link_.PlayerID();
}

uint32_t VoiceClient::ConnectionID() const {
  std::lock_guard<std::mutex> g(mu_);
  return link_.ConnectionID();
}

VoiceClient::Counters VoiceClient::GetCounters() const {
  std::lock_guard<std::mutex> g(mu_);
  // Both copies are made under one lock, so the figures belong to the same moment.
  Counters c = counters_;
  c.link = link_.GetStats();
  return c;
}

}  // namespace vx::client
