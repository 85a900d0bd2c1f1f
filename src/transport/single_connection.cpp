#include "transport/single_connection.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <utility>

namespace vx {

TSingleConnection::TSingleConnection(uint8_t options, uint32_t playerID, uint32_t connectionID, std::string localIP,
                                     uint32_t firstControlSequence, uint16_t peerPort, std::string peerIP)
    : PlayerID(playerID),
      ConnectionID(connectionID),
      Options(options),
      PeerPort(peerPort),
      PeerIP(std::move(peerIP)),
      LocalIP(std::move(localIP)),
      LastControlSequence(firstControlSequence),
      NextExpectedControl(firstControlSequence + 2),
      provenIP_(PeerIP),
      provenPort_(peerPort) {
  Rtt.fill(50);
  ParsePeerAddr();
}

void TSingleConnection::ParsePeerAddr() {
  in_addr a{};
  peerAddrKnown_ = inet_pton(AF_INET, PeerIP.c_str(), &a) == 1;
  peerAddr_ = peerAddrKnown_ ? a.s_addr : 0;
}

TSingleConnection::~TSingleConnection() {
  for (const TBacklogEntry& e : Backlog)
    for (uint32_t i = 0; i < e.notices; ++i) noticeLog_->Release(e.notice + i);
}

void TSingleConnection::FollowPeer(const std::string& ip, uint16_t port, size_t bytes) {
  if (port != PeerPort || ip != PeerIP) {
    PeerIP = ip;
    PeerPort = port;
    ParsePeerAddr();
    ++addressEpoch_;
    addressProven_ = port == provenPort_ && ip == provenIP_;
    unprovenReceived_ = 0;
    unprovenSent_ = 0;
  }
  if (!addressProven_) unprovenReceived_ += bytes;
}

void TSingleConnection::ProveAddress(int i) {
  if (addressProven_ || InFlight[i].addressEpoch != addressEpoch_) return;
  provenIP_ = PeerIP;
  provenPort_ = PeerPort;
  addressProven_ = true;
}

void TSingleConnection::Refill() {
  while (!Backlog.empty() && CommandQueue.Count() < kBacklogRefillLevel) {
    TBacklogEntry& e = Backlog.front();
    if (e.list) {
      // The list's next command is built only now; the list stays at the
      // front until its last one.
      --pacedInBacklog_[tpList];
      QueueCommand(e.list->Next(), tpList, false);
      if (e.list->Remaining() != 0) continue;
      Backlog.pop_front();
      continue;
    }
    --pacedInBacklog_[e.pacing];
    if (e.notices != 0) {
      // The notice is built for this peer only now.
      CommandQueue.Push(noticeLog_->Take(e.notice++, PlayerID));
      if (--e.notices != 0) continue;
    } else {
      CommandQueue.Push(std::move(e.packet));
    }
    Backlog.pop_front();
  }
}

void TSingleConnection::QueueList(TPacedListPtr list) {
  if (!list || list->Remaining() == 0) return;
  pacedInBacklog_[tpList] += list->Remaining();
  TBacklogEntry e{nullptr, tpList};
  e.list = std::move(list);
  Backlog.push_back(std::move(e));
  Refill();
}

void TSingleConnection::QueueNotice(TNoticeLog::Seq seq) {
  if (!Backlog.empty()) {
    TBacklogEntry& last = Backlog.back();
    if (last.notices != 0 && last.notice + last.notices == seq) {
      ++last.notices;
      ++pacedInBacklog_[tpNotice];
      Refill();
      return;
    }
  }
  Backlog.push_back({nullptr, tpNotice, seq, 1});
  ++pacedInBacklog_[tpNotice];
  Refill();
}

void TSingleConnection::QueueCommand(PacketPtr packet, TPacing pacing, bool backlog) {
  packet->SetU8At(kOffFragmentsLeft, 0);
  packet->SetU8At(kOffReserved, 0);
  auto enqueue = [&](PacketPtr p) {
    if (backlog) {
      Backlog.push_back({std::move(p), pacing});
      ++pacedInBacklog_[pacing];
    } else {
      CommandQueue.Push(std::move(p));
    }
  };
  size_t size = packet->Size();
  if (size <= kMaxUnfragmentedCommand) {
    enqueue(std::move(packet));
    return;
  }
  // Every fragment repeats the 24-byte header and says how many follow.
  size_t payload = size - kCommandHeaderSize;
  size_t n = (payload + kFragmentPayload - 1) / kFragmentPayload;
  const uint8_t* src = packet->Data();
  for (size_t i = 0; i < n; ++i) {
    size_t off = i * kFragmentPayload;
    size_t len = payload - off < kFragmentPayload ? payload - off : kFragmentPayload;
    auto frag = std::make_unique<TPacket>();
    frag->Allocate(kCommandHeaderSize + len);
    std::memcpy(frag->Data(), src, kCommandHeaderSize);
    std::memcpy(frag->Data() + kCommandHeaderSize, src + kCommandHeaderSize + off, len);
    frag->SetU8At(kOffFragmentsLeft, static_cast<uint8_t>(n - 1 - i));
    frag->PeerIP = packet->PeerIP;
    frag->PeerPort = packet->PeerPort;
    frag->LocalIP = packet->LocalIP;
    enqueue(std::move(frag));
  }
}

bool TSingleConnection::Queue(PacketPtr packet, TPacing pacing) {
  if (packet->IsCommand()) {
    QueueCommand(std::move(packet), pacing, pacing != tpNone || !Backlog.empty());
    Refill();
    return true;
  }
  if (packet->IsVoiceS2C()) {
    // Voice that cannot go out in time is worth nothing: drop it rather than
    // let one slow peer build an unbounded backlog.
    if (State != csConnected || VoiceQueue.Count() >= kMaxQueuedVoice || !Affordable(*packet)) return false;
    if (Thinning && (packet->U32At(kOffVoiceSender) != ThinningSender ||
                     VoiceQueue.TotalBytes() > 2 * Bandwidth.Limit()))
      return false;
    VoiceQueue.Push(std::move(packet));
    return true;
  }
  if (packet->IsControl()) {
    ControlQueue.Push(std::move(packet));
    return true;
  }
  throw ECustomPacketBuffer("Invalid packet on buffer");
}

void TSingleConnection::DropInFlight(int i) {
  for (int j = i; j + 1 < inFlightCount_; ++j) {
    InFlight[j].packet = std::move(InFlight[j + 1].packet);
    InFlight[j].firstSend.Assign(InFlight[j + 1].firstSend);
    InFlight[j].lastSend.Assign(InFlight[j + 1].lastSend);
    InFlight[j].addressEpoch = InFlight[j + 1].addressEpoch;
  }
  --inFlightCount_;
  InFlight[inFlightCount_].packet.reset();
}

PacketPtr TSingleConnection::NextPacket(const TPerformanceTime& now) {
  Refill();
  PacketPtr out;
  int64_t w = Bandwidth.WaitTime(&now);
  if (!AckQueue.Empty()) {
    // Acknowledgements ignore the limit: holding them back only causes resends.
    out = AckQueue.Pop();
  } else if (w > 0) {
    // Over the limit.  When queued voice alone exceeds a second's budget, keep
    // only the voice of the speaker at the head of the queue.
    uint32_t sender = 0;
    if (!Thinning && VoiceQueue.TotalBytes() > Bandwidth.Limit() && VoiceQueue.PeekSender(sender)) {
      ThinningSender = sender;
      Thinning = true;
      ThinningTimer.Restart();
      VoiceQueue.RemoveIf(
          [sender](const TPacket& p) { return !p.IsVoiceS2C() || p.U32At(kOffVoiceSender) != sender; });
    }
    return nullptr;
  } else {
    if (Thinning && NoCommandsQueued() && VoiceQueue.Empty() &&
        ThinningTimer.ElapsedTo(kConnectionTimerBound, now) > 1000)
      Thinning = false;
    // With voice waiting, commands (new or resent) get a turn only every
    // second slot, so a resend storm cannot starve the voice. Without a
    // limit there are no slots: voice and commands then take turns, so that
    // a backlog of announcements (hundreds of players arriving at once)
    // costs the voice one command per packet and never holds it back until
    // the backlog has drained.
    const bool gap = VoiceQueue.Empty() ||
                     (Bandwidth.Limit() == 0 ? !lastSentCommand_ : Bandwidth.CommandGapPassedAfterWait());
    int resend = -1;
    if (Options & kOptionResend) {
      for (int i = 0; i < inFlightCount_; ++i) {
        if (InFlight[i].lastSend.ElapsedTo(kConnectionTimerBound, now) > ResendTimeout) {
          resend = i;
          break;
        }
      }
    }
    // Beyond the budget of an unproven address, resends and new commands
    // wait (in the window and the queue, under the usual limits) until the
    // peer sends more or proves the address; voice is dropped below.
    if (resend >= 0 && !Affordable(*InFlight[resend].packet)) resend = -1;
    const bool commandFits = !CommandQueue.Empty() && Affordable(*CommandQueue.Peek());
    if (resend >= 0 && gap) {
      TInFlight& e = InFlight[resend];
      e.packet->SetU16At(kOffResendCount, static_cast<uint16_t>(e.packet->ResendCount() + 1));
      out = e.packet->Clone();
      e.lastSend.Restart();
      e.addressEpoch = addressEpoch_;
    } else if (inFlightCount_ == WindowSize || !commandFits || !gap) {
      if (!VoiceQueue.Empty() && !Affordable(*VoiceQueue.Peek())) {
        // Voice that cannot go out now is worth nothing later.
        VoiceQueue.RemoveIf([](const TPacket&) { return true; });
      }
      if (VoiceQueue.Empty()) {
        out = ControlQueue.Pop();
        if (out) {
          out->SetU32At(kOffSequence, ++LastControlSequence);
          out->SetU32At(kOffConnectionID, out->Type() == kControlLoginReply ? 0 : ConnectionID);
          if (State == csClosingLogin && NoCommandsQueued()) State = csClosed;
        }
      } else {
        if (Thinning) ThinningTimer.Restart();
        out = VoiceQueue.Pop();
        out->SetU16At(kOffVoiceSequence, ++VoiceCounter);
        out->SetU32At(kOffConnectionID, ConnectionID);
      }
    } else {
      PacketPtr cmd = CommandQueue.Pop();
      cmd->SetU32At(kOffSequence, ++LastCommandSequence);
      cmd->SetU32At(kOffConnectionID, ConnectionID);
      cmd->SetU16At(kOffResendCount, 0);
      TInFlight& e = InFlight[inFlightCount_++];
      e.packet = std::move(cmd);
      e.firstSend.Restart();
      e.lastSend.Restart();
      e.addressEpoch = addressEpoch_;
      out = e.packet->Clone();
      Refill();
      if (State == csClosing && NoCommandsQueued()) State = csClosingDrained;
    }
  }
  if (!out) return nullptr;
  out->SetChecksum();
  out->SetAddress(PeerIP, PeerPort, LocalIP);
  out->PeerAddr = peerAddr_;
  out->PeerAddrKnown = peerAddrKnown_;
  out->SetPosition(0);
  // `now` was read for this turn: reading the clock again per packet costs
  // more than the sub-millisecond it could tell.
  LastSend.Assign(now);
  const size_t size = out->WireSize();
  if (!addressProven_) unprovenSent_ += size;
  ++PacketsSent;
  BytesSent += size;
  // The meter was brought to `now` by WaitTime at the top of this turn.
  lastSentCommand_ = out->IsCommand();
  if (out->IsCommand()) Bandwidth.AddCommandAfterWait(static_cast<int64_t>(size));
  else Bandwidth.AddAfterWait(static_cast<int64_t>(size));
  return out;
}

void TSingleConnection::AddRttSample(int32_t ms) {
  Rtt[RttIndex] = ms;
  RttIndex = (RttIndex + 1) % kRttSamples;
  int64_t sum = 0;
  for (int32_t v : Rtt) sum += v;
  AverageRTT = static_cast<int32_t>(std::nearbyint(static_cast<double>(sum) / kRttSamples));
  // Uses the unrounded mean: a sum of 1208 gives 75.5, hence AverageRTT 76 but a timeout of 113
  // (from 113.25), not 114. Results below 100 are raised to 100.
  int32_t t = static_cast<int32_t>(std::nearbyint(static_cast<double>(sum) / kRttSamples * 1.5));
  ResendTimeout = t > 100 ? t : 100;
}

int64_t TSingleConnection::SilenceRemaining(const TPerformanceTime& now) {
  if (!(Options & kOptionTimeouts) || waitingForListener_ != 0) return 1000;
  int64_t timeout;
  switch (State) {
    case csLoggingIn:
    case csClosingLogin:
      timeout = LoginTimeout;
      break;
    case csConnected:
    case csClosing:
      timeout = IdleTimeout;
      break;
    default:
      return 1000;
  }
  int64_t left = timeout - LastReceive.ElapsedTo(kConnectionTimerBound, now);
  return left > 0 ? left : 0;
}

bool TSingleConnection::CheckClosed(const TPerformanceTime& now) {
  if (State == csClosed) return true;
  // Measures from ClosingTimer, not from the last packet received, so a peer that keeps talking
  // cannot prolong the closing.
  if ((State == csClosing || State == csClosingLogin || State == csClosingDrained) && (Options & kOptionTimeouts) &&
      ClosingTimer.ElapsedTo(kConnectionTimerBound, now) >= ClosingTimeout) {
    State = csClosed;
    return true;
  }
  return false;
}

// Stays true after the queues empty, until the last in-flight command is removed.
bool TSingleConnection::HasPacketsToSend() const {
  return inFlightCount_ > 0 || !AckQueue.Empty() || !NoCommandsQueued() || !VoiceQueue.Empty() ||
         !ControlQueue.Empty();
}

}  // namespace vx
