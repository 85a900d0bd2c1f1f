#include "transport/packet_buffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "transport/protocol.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vx {

TCustomPacketBuffer::TCustomPacketBuffer(uint8_t options) : options_(options) {}

void TCustomPacketBuffer::SetSourceBlockedHandler(TSourceBlocked handler) {
  TLockGuard<TMutex> g(lock_);
  sourceBlocked_ = std::move(handler);
}

TCustomPacketBuffer::~TCustomPacketBuffer() {
  if (!stopped_.load()) Stop();
  TLockGuard<TMutex> g(lock_);
  connectionIndex_.Clear();
  connections_.clear();
}

// ---- connections --------------------------------------------------------------

void TCustomPacketBuffer::AddConnection(uint32_t playerID, uint32_t connectionID, const std::string& localIP,
                                        uint32_t firstControlSequence, uint16_t peerPort, const std::string& peerIP) {
  TLockGuard<TMutex> g(lock_);
  auto c = std::make_unique<TSingleConnection>(options_, playerID, connectionID, localIP, firstControlSequence,
                                               peerPort, peerIP);
  c->SetNoticeLog(&noticeLog_);
  if (!connectionIndex_.Insert(playerID, c.get()))
    throw EHashList("Item nr " + std::to_string(static_cast<int32_t>(playerID)) + " already exists");
  connections_.push_back(std::move(c));
}

void TCustomPacketBuffer::RemoveConnection(uint32_t playerID) {
  TLockGuard<TMutex> g(lock_);
  TSingleConnection* c = Find(playerID);
  if (!c) return;
  connectionIndex_.Erase(playerID);
  auto it = std::find_if(connections_.begin(), connections_.end(), [c](const auto& p) { return p.get() == c; });
  size_t pos = static_cast<size_t>(it - connections_.begin());
  connections_.erase(it);
  // Keep both scans on the connection that followed the removed one.
  for (TScanState* s : {&listenerScan_, &senderScan_})
    if (s->index > pos) --s->index;
  NoteNoticesDrained();
}

void TCustomPacketBuffer::SetClientBandwidth(uint32_t playerID, int32_t kbit) {
  if (kbit < 0) return;
  TLockGuard<TMutex> g(lock_);
  TSingleConnection* c = Find(playerID);
  if (!c) return;
  c->Bandwidth.SetLimit(static_cast<int64_t>(kbit) * 128);
  c->Thinning = false;
}

size_t TCustomPacketBuffer::ConnectionCount() {
  TLockGuard<TMutex> g(lock_);
  return connections_.size();
}

int TCustomPacketBuffer::ConnectionState(uint32_t playerID) {
  TLockGuard<TMutex> g(lock_);
  TSingleConnection* c = Find(playerID);
  return c ? c->State : -1;
}

bool TCustomPacketBuffer::HasPacketsToSend() {
  TLockGuard<TMutex> g(lock_);
  for (const auto& c : connections_)
    if (c->State != csClosed && c->HasPacketsToSend()) return true;
  return false;
}

void TCustomPacketBuffer::WithConnection(uint32_t playerID, const std::function<void(TSingleConnection*)>& fn) {
  TLockGuard<TMutex> g(lock_);
  fn(Find(playerID));
}

void TCustomPacketBuffer::MarkReady(uint32_t playerID) {
  readyQueue_.Push(playerID);
  senderEvent_.SetEvent();
}

// ---- receive ----------------------------------------------------------------------

void TCustomPacketBuffer::Receive(PacketPtr packet) {
  TLockGuard<TMutex> g(lock_);
  const int64_t size = packet->GetSize();
  ++packetsReceived_;
  bytesReceived_ += static_cast<uint64_t>(size);
  receiveRate_.Add(size);

  // A source that guessed keys is not heard at all for a while; while no
  // source is shut out this is one comparison.
  const int64_t nowMs = TransportClockMs();
  if (wrongKeySources_.Blocked(packet->PeerIP, packet->PeerPort, nowMs)) return;

  if (!packet->IsValid()) throw ECustomPacketBuffer("Invalid Packet");
  if (packet->IsVoiceS2C()) throw ECustomPacketBuffer("S2C recv on Server");
  if (packet->IsControl() && packet->Type() == kControlLoginRequest && packet->GetPlayerID() == 0 &&
      packet->GetConnectionID() == 0) {
    if (loginRequests_.Room() == 0) return;
    loginRequests_.Push(std::move(packet));
    receiveEvent_.SetEvent();
    return;
  }
  TSingleConnection* c = Find(packet->GetPlayerID());
  if (!c) return;  // not ours (any more): dropped without a word
  if (packet->GetConnectionID() != c->ConnectionID) {
    if (wrongKeySources_.Count(packet->PeerIP, packet->PeerPort, nowMs) && sourceBlocked_)
      sourceBlocked_(packet->PeerIP, packet->PeerPort);
    throw ECustomPacketBuffer("wrong Connection + player combo");
  }
  if (c->State == csClosed) throw ECustomPacketBuffer("recv data after close");

  // A client behind a NAT may change its port; follow it (within the limits
  // of an address that has not proven itself yet).
  c->FollowPeer(packet->PeerIP, packet->PeerPort, packet->Size());
  // Until login step 3 has come, only that step keeps a login alive:
  // a peer that got its login reply and then only pings must not hold a
  // player slot beyond the login time-out.
  const bool awaitingStep3 = (c->State == csLoggingIn || c->State == csClosingLogin) && !c->LoginStep3Received;
  if (!awaitingStep3 || (packet->IsCommand() && packet->Type() == kCmdLoginStep3)) c->LastReceive.Restart();

  if (packet->IsAck())
    ReceiveAck(*c, *packet);
  else if (packet->IsCommand())
    ReceiveCommand(*c, std::move(packet));
  else if (packet->IsVoiceC2S())
    ReceiveVoice(*c, std::move(packet));
  else
    ReceiveControl(*c, std::move(packet));
}

void TCustomPacketBuffer::ReceiveAck(TSingleConnection& c, const TPacket& ack) {
  ++c.PacketsReceived;
  c.BytesReceived += kAckSize;
  const uint32_t seq = ack.Sequence();
  int found = -1;
  for (int i = 0; i < c.inFlightCount_; ++i) {
    if (c.InFlight[i].packet->Sequence() == seq) {
      found = i;
      break;
    }
  }
  if (found < 0) return;
  // The peer got what was sent to its address: nothing limits it any more.
  c.ProveAddress(found);
  TSingleConnection::TInFlight& e = c.InFlight[found];
  if (uint16_t resends = ack.Type(); resends != 0) {
    // The peer tells which transmission it got: a resent packet is no clean
    // round-trip sample, but every earlier copy counts as lost.
    c.PacketsLost += resends;
  } else {
    int64_t rtt = e.firstSend.Elapsed(kConnectionTimerBound, true);
    if (rtt > 0) c.AddRttSample(static_cast<int32_t>(rtt));
  }
  if (c.State == csLoggingIn && e.packet->Type() == 8) c.State = csConnected;
  c.DropInFlight(found);
  if (c.State == csClosingDrained && c.inFlightCount_ == 0) c.State = csClosed;
  // The freed window slot matters to the sender only when a command waits
  // for it. An announcement to everyone brings an acknowledgement from
  // every player at once; waking the sender for each of them, to find
  // nothing to send, costs the server two thread switches per player.
  if (!c.NoCommandsQueued()) MarkReady(c.PlayerID);
}

void TCustomPacketBuffer::ReceiveCommand(TSingleConnection& c, PacketPtr packet) {
  ++c.PacketsReceived;
  c.BytesReceived += packet->Size();
  const uint32_t seq = packet->Sequence();
  const uint64_t s = seq;
  const uint64_t next = c.NextExpectedCommand;
  // Too far ahead to fit the receive slots: no ack, the peer will resend.
  if (s >= next + TSingleConnection::kReceiveSlots) return;
  // The next expected command releases itself and every command waiting
  // right behind it. When the listener's queue cannot take them all, the
  // command is refused without an ack, so the peer sends it again later: an
  // acknowledged command must never be lost to a full queue.
  if (s == next) {
    int32_t released = 1;
    for (int k = 1;
         k < TSingleConnection::kReceiveSlots && c.ReceiveSlots[(c.ReceiveBase + k) % TSingleConnection::kReceiveSlots];
         ++k)
      ++released;
    if (receiveQueue_.Room() < released) return;
  }

  c.AckQueue.Push(NewAckPacket(packet->ResendCount(), c.ConnectionID, c.PlayerID, seq));
  MarkReady(c.PlayerID);

  const bool inWindow = s >= next;
  auto slotOf = [&](uint64_t sq) {
    return static_cast<int>((c.ReceiveBase + (sq - next)) % TSingleConnection::kReceiveSlots);
  };
  if (inWindow && c.ReceiveSlots[slotOf(s)]) return;  // duplicate of a waiting command
  if (c.State >= csClosing) throw ECustomPacketBuffer("recv command while closing.");
  if (!inWindow) return;  // already delivered; the ack above tells the peer
  c.ReceiveSlots[slotOf(s)] = std::move(packet);

  while (PacketPtr& head = c.ReceiveSlots[c.ReceiveBase]) {
    PacketPtr p = std::move(head);
    ++c.NextExpectedCommand;
    c.ReceiveBase = (c.ReceiveBase + 1) % TSingleConnection::kReceiveSlots;
    Deliver(c, std::move(p));
  }
}

void TCustomPacketBuffer::ReceiveVoice(TSingleConnection& c, PacketPtr packet) {
  if (c.State == csLoggingIn) throw ECustomPacketBuffer("Recv voice data during login");
  const uint16_t v = packet->U16At(kOffVoiceSequence);
  const uint16_t e = c.NextExpectedVoice;
  // A late packet counts nothing; a counter that wrapped around (e near the
  // top, v small) is new.
  if (!(v < e && !(e >= 64536 && v <= 15))) {
    int32_t gap = static_cast<int32_t>(v) - static_cast<int32_t>(e);
    if (std::abs(gap) < 10000) c.PacketsLost += static_cast<uint64_t>(gap);
    c.NextExpectedVoice = static_cast<uint16_t>(v + 1);
  }
  Deliver(c, std::move(packet));
}

void TCustomPacketBuffer::ReceiveControl(TSingleConnection& c, PacketPtr packet) {
  const uint32_t seq = packet->Sequence();
  if (seq >= c.NextExpectedControl) {
    c.PacketsLost += seq - c.NextExpectedControl;
    c.NextExpectedControl = seq + 1;
  }
  if (c.State != csConnected || packet->Type() != kControlPing) return;
  // Answer the ping in place: the pong keeps the ping's addressing.
  packet->Allocate(kPongSize);
  packet->SetU16At(kOffClass, kClassControl);
  packet->SetU16At(kOffType, kControlPong);
  packet->SetU32At(kOffPlayerID, c.PlayerID);
  packet->SetU32At(kControlHeaderSize, seq);
  packet->SetPosition(0);
  if (c.Queue(std::move(packet))) MarkReady(c.PlayerID);
}

void TCustomPacketBuffer::Deliver(TSingleConnection& c, PacketPtr packet) {
  ++c.PacketsReceived;
  c.BytesReceived += packet->Size();
  if (packet->IsCommand()) {
    if (packet->Type() == kCmdLoginStep3) c.LoginStep3Received = true;
    if (c.DiscardingFragments) {
      // The rest of a command that grew too large: dropped up to its last
      // fragment.
      if (packet->FragmentsLeft() == 0) c.DiscardingFragments = false;
      return;
    }
    if (!c.Reassembly) {
      if (packet->FragmentsLeft() > 0) {
        c.Reassembly = std::move(packet);
        return;
      }
    } else {
      TPacket& r = *c.Reassembly;
      r.Seek(0, 2);
      r.Write(packet->Data() + kCommandHeaderSize, packet->GetSize() - static_cast<int64_t>(kCommandHeaderSize));
      if (r.Size() > kMaxCommandSize) {
        // No command of the protocol is this large: drop it whole rather
        // than hand the listener a piece of it.
        c.Reassembly.reset();
        c.DiscardingFragments = packet->FragmentsLeft() != 0;
        return;
      }
      if (packet->FragmentsLeft() != 0) return;
      packet = std::move(c.Reassembly);
    }
  }
  packet->SetPosition(0);
  receiveQueue_.Push(std::move(packet));
  ++c.waitingForListener_;
  receiveEvent_.SetEvent();
}

// ---- send ---------------------------------------------------------------------------

bool TCustomPacketBuffer::QueueLocked(PacketPtr packet, bool closeAfter, TSingleConnection::TPacing pacing) {
  if (!packet) return false;
  TSingleConnection* c = Find(packet->GetPlayerID());
  if (!c) return false;
  // "Sending voice packet to pre connected, closing or closed connection" and
  // "Sending packet to closing or closed connection" are expected while a
  // player leaves; the listener never hears of them.
  if ((packet->IsVoiceS2C() || packet->IsVoiceC2S()) && c->State != csConnected) return false;
  if (c->State >= csClosing) return false;
  const bool voice = packet->IsVoiceS2C();
  const bool queued = c->Queue(std::move(packet), pacing);
  if (queued) (voice ? voiceReady_ : readyQueue_).Push(c->PlayerID);
  if (closeAfter) {
    c->State = c->State == csLoggingIn ? csClosingLogin : csClosing;
    c->ClosingTimer.Restart();
  }
  return queued;
}

void TCustomPacketBuffer::Send(PacketPtr packet, bool closeAfter) {
  TLockGuard<TMutex> g(lock_);
  if (QueueLocked(std::move(packet), closeAfter)) senderEvent_.SetEvent();
}

void TCustomPacketBuffer::SendAll(std::vector<PacketPtr>& packets) { QueueAll(packets, TSingleConnection::tpNone); }

bool TCustomPacketBuffer::QueueVoiceLocked(PacketPtr packet, TSingleConnection& c) {
  if (c.State != csConnected) return false;
  if (!c.Queue(std::move(packet))) return false;
  voiceReady_.Push(c.PlayerID);
  return true;
}

void TCustomPacketBuffer::SendVoice(TVoiceFanOut& fanOut) {
  const size_t n = fanOut.Recipients.size();
  // The packets come from the sender's spares where it has some; the rest
  // are made once and join the spares after their first trip.
  std::vector<PacketPtr>& copies = fanOut.Copies;
  copies.clear();
  {
    TLockGuard<TMutex> g(spareLock_);
    const size_t take = std::min(n, spareCopies_.size());
    for (size_t i = 0; i < take; ++i) {
      copies.push_back(std::move(spareCopies_.back()));
      spareCopies_.pop_back();
    }
  }
  while (copies.size() < n) {
    auto p = std::make_unique<TPacket>();
    p->Allocate(kVoiceS2CHeaderSize);
    copies.push_back(std::move(p));
  }
  // Everything but the recipient's ids is the same in every copy.
  uint8_t h[kVoiceS2CHeaderSize] = {};
  PutLE16(h + kOffClass, kClassVoiceS2C);
  h[kOffVoiceFormat] = fanOut.Format;
  PutLE16(h + kOffVoiceSpare, fanOut.Spare);
  PutLE32(h + kOffVoiceSender, fanOut.SenderPlayerID);
  PutLE16(h + kOffVoiceSenderSeq, fanOut.SenderVoiceSequence);
  bool any = false;
  // One reference for each copy that may go out and one for this call,
  // which gives back those not used at the end: a copy takes its
  // reference without an atomic operation of its own. No other thread
  // sees a copy before the lock is left.
  TTailShare* share = fanOut.Payload ? TTailShare::Make(fanOut.Payload, static_cast<uint32_t>(n) + 1) : nullptr;
  struct TGiveBack {
    TTailShare* share;
    const uint32_t& unused;
    ~TGiveBack() {
      if (share) share->Release(unused);
    }
  };
  uint32_t unused = static_cast<uint32_t>(n) + 1;
  const TGiveBack giveBack{share, unused};
  {
    TLockGuard<TMutex> g(lock_);
    // First every recipient's connection is looked up and its memory asked
    // for, then the slot of its voice ring that the copy goes to and the
    // copy's bytes (which the connection and the packet say where to find),
    // so that the last walk finds
    // everything at hand instead of waiting for each connection in turn.
    std::vector<TSingleConnection*>& conns = fanOut.Connections;
    conns.resize(n);
    for (size_t i = 0; i < n; ++i) {
      TSingleConnection* c = Find(fanOut.Recipients[i].PlayerID);
      conns[i] = c;
      if (!c) continue;
      c->PrefetchVoiceQueueing();
      __builtin_prefetch(copies[i].get());
    }
    for (size_t i = 0; i < n; ++i) {
      if (!conns[i]) continue;
      conns[i]->VoiceQueue.PrefetchEnds();
      __builtin_prefetch(copies[i]->Data());
    }
    for (size_t i = 0; i < n; ++i) {
      const TVoiceFanOut::TRecipient& r = fanOut.Recipients[i];
      TSingleConnection* c = conns[i];
      if (!c) continue;
      PacketPtr& p = copies[i];
      uint8_t* d = p->Data();
      std::memcpy(d, h, sizeof h);
      d[kOffVoiceTarget] = r.Kind;
      PutLE32(d + kOffConnectionID, c->ConnectionID);
      PutLE32(d + kOffPlayerID, r.PlayerID);
      p->AdoptTail(share);
      --unused;
      p->SetPosition(0);
      any = QueueVoiceLocked(std::move(p), *c) || any;
    }
  }
  // Copies for players that are gone go straight back to the spares.
  KeepSpares(copies);
  fanOut.Recipients.clear();
  fanOut.Payload.reset();
  if (any) senderEvent_.SetEvent();
}

void TCustomPacketBuffer::Recycle(std::vector<PacketPtr>& sent) {
  // Only voice copies come back: packets with a tail, which only SendVoice
  // gives, and still of a header's size (a flattened one is not).
  size_t kept = 0;
  for (PacketPtr& p : sent)
    if (p && p->HasTail() && p->Size() == kVoiceS2CHeaderSize) sent[kept++] = std::move(p);
  sent.resize(kept);
  KeepSpares(sent);
}

void TCustomPacketBuffer::KeepSpares(std::vector<PacketPtr>& packets) {
  // The copies of one voice packet come back side by side: each run of
  // them gives its payload's references back at once.
  TTailShare* run = nullptr;
  uint32_t runLength = 0;
  for (PacketPtr& p : packets) {
    if (!p) continue;
    TTailShare* t = p->TakeTail();
    if (t != run) {
      if (run) run->Release(runLength);
      run = t;
      runLength = 0;
    }
    ++runLength;
  }
  if (run) run->Release(runLength);
  if (!packets.empty()) {
    TLockGuard<TMutex> g(spareLock_);
    for (PacketPtr& p : packets) {
      if (!p || spareCopies_.size() >= kSpareCopies) continue;
      spareCopies_.push_back(std::move(p));
    }
  }
  packets.clear();
}

void TCustomPacketBuffer::SendPaced(std::vector<PacketPtr>& packets) { QueueAll(packets, TSingleConnection::tpList); }

void TCustomPacketBuffer::SendPaced(uint32_t playerID, TPacedListPtr list) {
  if (!list || list->Remaining() == 0) return;
  {
    TLockGuard<TMutex> g(lock_);
    TSingleConnection* c = Find(playerID);
    if (!c || c->State >= csClosing) return;
    c->QueueList(std::move(list));
    readyQueue_.Push(c->PlayerID);
  }
  senderEvent_.SetEvent();
}

void TCustomPacketBuffer::SendNotices(std::vector<PacketPtr>& packets) {
  bool any = false;
  {
    TLockGuard<TMutex> g(lock_);
    for (PacketPtr& p : packets) {
      if (!p) continue;
      const uint32_t to = p->GetPlayerID();
      any = QueueNoticeLocked(std::move(p), {to}) || any;
    }
  }
  packets.clear();
  if (any) senderEvent_.SetEvent();
}

void TCustomPacketBuffer::SendNotice(PacketPtr notice, const std::vector<uint32_t>& playerIDs) {
  bool any = false;
  {
    TLockGuard<TMutex> g(lock_);
    any = QueueNoticeLocked(std::move(notice), playerIDs);
  }
  if (any) senderEvent_.SetEvent();
}

bool TCustomPacketBuffer::QueueNoticeLocked(PacketPtr notice, const std::vector<uint32_t>& playerIDs) {
  if (!notice) return false;
  if (!notice->IsCommand() || notice->Size() > kMaxUnfragmentedCommand) {
    // Not one datagram (no arrival or departure is that long): a packet of
    // its own for each recipient.
    bool any = false;
    for (uint32_t id : playerIDs) {
      PacketPtr p = notice->Clone();
      if (p->HasClass()) p->SetU32At(kOffPlayerID, id);
      any = QueueLocked(std::move(p), false, TSingleConnection::tpNotice) || any;
    }
    return any;
  }
  // Who gets it, by the rules of QueueLocked for a command.
  std::vector<TSingleConnection*> to;
  to.reserve(playerIDs.size());
  for (uint32_t id : playerIDs) {
    TSingleConnection* c = Find(id);
    if (c && c->State < csClosing) to.push_back(c);
  }
  if (to.empty()) return false;
  notice->SetU8At(kOffFragmentsLeft, 0);
  notice->SetU8At(kOffReserved, 0);
  const TNoticeLog::Seq seq = noticeLog_.Append(std::move(notice), static_cast<uint32_t>(to.size()));
  for (TSingleConnection* c : to) {
    c->QueueNotice(seq);
    readyQueue_.Push(c->PlayerID);
  }
  return true;
}

size_t TCustomPacketBuffer::HeldNotices() {
  TLockGuard<TMutex> g(lock_);
  return noticeLog_.Held();
}

void TCustomPacketBuffer::NoteNoticesDrained() {
  if (noticeLog_.TakeDrained(kTrimAfterNotices)) trimDue_.store(true);
}

void TCustomPacketBuffer::TrimIfDue() {
  // Only once everything has gone out and been acknowledged: the last
  // copies of the burst's notices are freed only then.
  if (!trimDue_.load() || HasPacketsToSend() || !trimDue_.exchange(false)) return;
#if defined(__GLIBC__)
  // A burst's notices and their copies were many small blocks, made and
  // freed by different threads; glibc keeps such memory in its arenas
  // until asked. Once per burst, outside the lock.
  malloc_trim(0);
#endif
}

void TCustomPacketBuffer::QueueAll(std::vector<PacketPtr>& packets, TSingleConnection::TPacing pacing) {
  bool any = false;
  {
    TLockGuard<TMutex> g(lock_);
    for (PacketPtr& p : packets) any = QueueLocked(std::move(p), false, pacing) || any;
  }
  packets.clear();
  if (any) senderEvent_.SetEvent();
}

// ---- waiting loops ----------------------------------------------------------------

void TCustomPacketBuffer::StartPeriodIfDue(TScanState& s) {
  if (s.done && s.period.Elapsed(kConnectionTimerBound, true) >= kScanPeriodMs) {
    s.period.Restart();
    s.index = 0;
    s.done = false;
  }
}

int64_t TCustomPacketBuffer::PeriodWait(TScanState& s) {
  int64_t left = kScanPeriodMs - s.period.Elapsed(kConnectionTimerBound, true);
  return left > 0 ? left : 0;
}

bool TCustomPacketBuffer::PollEvent(uint32_t& playerID, TBufferEvent& event, PacketPtr& packet, int64_t& waitMs) {
  TLockGuard<TMutex> g(lock_);
  receiveEvent_.ResetEvent();
  waitMs = 0;
  playerID = 0;
  packet.reset();
  if (stopped_.load()) {
    event = beStopped;
    return true;
  }
  if (wakeFlag_.exchange(false)) {
    event = beExternal;
    return true;
  }
  if (workDoneFlag_.exchange(false)) {
    event = beWorkDone;
    return true;
  }
  TScanState& s = listenerScan_;
  s.now.Restart();
  StartPeriodIfDue(s);
  if (!s.done) {
    while (s.index < connections_.size()) {
      TSingleConnection& c = *connections_[s.index++];
      if (c.CheckClosed(s.now)) {
        playerID = c.PlayerID;
        event = beClosed;
        return true;
      }
      if (c.SilenceRemaining(s.now) == 0 || c.QueuedCommands() > static_cast<size_t>(kMaxQueuedCommands) ||
          c.QueuedNotices() > static_cast<size_t>(kMaxQueuedNotices)) {
        playerID = c.PlayerID;
        event = beTimedOut;
        return true;
      }
    }
    s.done = true;
  }
  if (PacketPtr p = loginRequests_.Pop()) {
    playerID = 0;
    event = bePacket;
    packet = std::move(p);
    return true;
  }
  if (PacketPtr p = receiveQueue_.Pop()) {
    playerID = p->HasClass() ? p->GetPlayerID() : 0;
    // The peer's silence counts again from now (see waitingForListener_).
    // A login request has no connection yet; a packet of a connection gone
    // since, or of another one under the same id, is not this one's.
    if (TSingleConnection* c = playerID ? Find(playerID) : nullptr;
        c && c->waitingForListener_ != 0 && p->GetConnectionID() == c->ConnectionID) {
      if (--c->waitingForListener_ == 0) c->LastReceive.Restart();
    }
    event = bePacket;
    packet = std::move(p);
    return true;
  }
  // With nobody connected nothing can fall silent or close: only a packet,
  // an external command or the stop wakes the listener.
  waitMs = connections_.empty() ? -1 : PeriodWait(s);
  return false;
}

void TCustomPacketBuffer::WaitEvent(uint32_t& playerID, TBufferEvent& event, PacketPtr& packet) {
  for (;;) {
    int64_t waitMs = 0;
    if (PollEvent(playerID, event, packet, waitMs)) return;
    receiveEvent_.WaitFor(waitMs < 0 ? -1 : waitMs + 2);
  }
}

void TCustomPacketBuffer::CountSent(const TPacket& p) {
  ++packetsSent_;
  bytesSent_ += p.WireSize();
  unratedSentBytes_ += static_cast<int64_t>(p.WireSize());
}

void TCustomPacketBuffer::FlushSentRate(const TPerformanceTime& now) {
  if (unratedSentBytes_ == 0) return;
  sendRate_.Add(unratedSentBytes_, &now);
  unratedSentBytes_ = 0;
}

PacketPtr TCustomPacketBuffer::PollPacketToSend(int64_t& waitMs) {
  TLockGuard<TMutex> g(lock_);
  senderEvent_.ResetEvent();
  PacketPtr p = PollOneLocked(waitMs);
  FlushSentRate(senderScan_.now);
  return p;
}

size_t TCustomPacketBuffer::PollPacketsToSend(std::vector<PacketPtr>& out, size_t max, int64_t& waitMs) {
  TLockGuard<TMutex> g(lock_);
  senderEvent_.ResetEvent();
  // The connections next in the voice lane are those this batch serves:
  // their memory is asked for at once rather than one at a time.
  uint32_t id = 0;
  for (int32_t k = 0; k < static_cast<int32_t>(max) && voiceReady_.PeekAt(k, id); ++k)
    if (const TSingleConnection* c = Find(id)) c->PrefetchVoicePath();
  size_t n = 0;
  while (n < max) {
    // One clock reading serves the whole batch: it is taken in well under
    // a millisecond, and a clock reading per copy cost more than the copy.
    PacketPtr p = PollOneLocked(waitMs, n == 0);
    if (!p) break;
    out.push_back(std::move(p));
    ++n;
  }
  FlushSentRate(senderScan_.now);
  return n;
}

PacketPtr TCustomPacketBuffer::PollOneLocked(int64_t& waitMs, bool readClock) {
  waitMs = 0;
  if (stopped_.load()) return nullptr;
  TScanState& s = senderScan_;
  if (readClock) {
    s.now.Restart();
    StartPeriodIfDue(s);
  }
  if (voiceTurns_ < kVoiceTurns) {
    if (PacketPtr p = NextFromReady(voiceReady_, s.now)) {
      ++voiceTurns_;
      return p;
    }
  }
  voiceTurns_ = 0;
  if (!s.done) {
    while (s.index < connections_.size()) {
      TSingleConnection& c = *connections_[s.index++];
      if (c.State == csClosed) continue;
      if (PacketPtr p = TakeTurn(c, s.now)) return p;
    }
    s.done = true;
  }
  if (PacketPtr p = NextFromReady(readyQueue_, s.now)) return p;
  // The other lane had nothing: voice need not wait for its turn.
  if (PacketPtr p = NextFromReady(voiceReady_, s.now)) return p;
  // Without connections there is nothing to resend and no window to wait
  // for: the sender sleeps until something is queued.
  waitMs = connections_.empty() ? -1 : PeriodWait(s);
  return nullptr;
}

PacketPtr TCustomPacketBuffer::NextFromReady(TFIFOList_Playerid& ready, const TPerformanceTime& now) {
  uint32_t id = 0;
  while (ready.Pop(id)) {
    TSingleConnection* c = Find(id);
    if (!c || c->State == csClosed) continue;
    if (PacketPtr p = TakeTurn(*c, now)) return p;
  }
  return nullptr;
}

PacketPtr TCustomPacketBuffer::TakeTurn(TSingleConnection& c, const TPerformanceTime& now) {
  PacketPtr p = c.NextPacket(now);
  if (!p) return nullptr;
  // Another turn in the lane of what the connection has left. One with
  // nothing left drops out until something is queued for it or the periodic
  // scan finds a resend due.
  if (!c.VoiceQueue.Empty()) voiceReady_.Push(c.PlayerID);
  if (c.HasNonVoiceQueued()) readyQueue_.Push(c.PlayerID);
  CountSent(*p);
  NoteNoticesDrained();
  return p;
}

size_t TCustomPacketBuffer::NextPacketsToSend(std::vector<PacketPtr>& out, size_t max) {
  for (;;) {
    if (stopped_.load()) return 0;
    int64_t waitMs = 0;
    if (const size_t n = PollPacketsToSend(out, max, waitMs)) return n;
    TrimIfDue();
    senderEvent_.WaitFor(waitMs < 0 ? -1 : waitMs + 2);
  }
}

void TCustomPacketBuffer::Wake() {
  {
    TLockGuard<TMutex> g(lock_);
    wakeFlag_.store(true);
  }
  receiveEvent_.SetEvent();
}

void TCustomPacketBuffer::WorkDone() {
  {
    TLockGuard<TMutex> g(lock_);
    workDoneFlag_.store(true);
  }
  receiveEvent_.SetEvent();
}

void TCustomPacketBuffer::RequestStop(int which) {
  int flags = stopRequests_.fetch_or(which) | which;
  if ((flags & (kStopSender | kStopListener)) == (kStopSender | kStopListener)) {
    stopped_.store(true);
    stoppedEvent_.SetEvent();
    receiveEvent_.SetEvent();
    senderEvent_.SetEvent();
  }
}

void TCustomPacketBuffer::Stop() {
  if (stopRequests_.load() == (kStopSender | kStopListener)) {
    stopped_.store(true);
    return;
  }
  stopped_.store(true);
  receiveEvent_.SetEvent();
  senderEvent_.SetEvent();
  stoppedEvent_.WaitFor(2000);
}

// ---- statistics ------------------------------------------------------------------------

TConnectionInfo TCustomPacketBuffer::GetConnectionInfo(uint32_t playerID) {
  TLockGuard<TMutex> g(lock_);
  TConnectionInfo info;
  TSingleConnection* c = Find(playerID);
  if (!c) return info;
  info.ConnectionID = c->ConnectionID;
  info.PacketsSent = c->PacketsSent;
  info.BytesSent = c->BytesSent;
  info.PacketsReceived = c->PacketsReceived;
  info.BytesReceived = c->BytesReceived;
  info.PeerIP = c->PeerIP;
  info.PeerPort = c->PeerPort;
  info.AverageRTT = static_cast<uint16_t>(c->AverageRTT);
  if (c->PacketsReceived > 0) {
    double lost = static_cast<double>(c->PacketsLost);
    info.PacketLoss = static_cast<uint32_t>(std::nearbyint(lost * 10000.0 / (lost + c->PacketsReceived)));
  }
  return info;
}

TBufferStatistics TCustomPacketBuffer::GetStatistics() {
  TLockGuard<TMutex> g(lock_);
  TBufferStatistics st;
  st.PacketsSent = packetsSent_;
  st.PacketsReceived = packetsReceived_;
  st.BytesSent = bytesSent_;
  st.BytesReceived = bytesReceived_;
  receiveRate_.Rates(st.ReceiveRateSecond, st.ReceiveRateMinute);
  sendRate_.Rates(st.SendRateSecond, st.SendRateMinute);
  return st;
}

}  // namespace vx
