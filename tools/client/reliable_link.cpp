/*
 * Numbers, sends, resends and reorders commands for one connection. Queue cuts a command into
 * packets and puts them in waiting_; FillWindow moves them to inFlight_ as room appears, where
 * they stay until OnAck removes them, while Tick repeats the overdue ones. In the other direction
 * OnCommand acknowledges a packet, parks it in a ring of slots and passes each run without gaps to
 * Deliver, which joins fragments.
 */
#include "client/reliable_link.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/client_protocol.h"

namespace vx::client {

ReliableLink::ReliableLink(SendFn send) : send_(std::move(send)) { rttRing_.fill(50); }

uint32_t ReliableLink::Queue(uint16_t type, const uint8_t* payload, size_t size, TimePoint now) {
  uint32_t first = lastQueuedSequence_ + 1;
  auto push = [&](const uint8_t* part, size_t partSize, uint8_t fragmentsLeft) {
    auto p = NewCommandPacket(type, connectionID_, playerID_, partSize);
    if (partSize) std::memcpy(p->Data() + kCommandHeaderSize, part, partSize);
    p->SetU32At(kOffSequence, ++lastQueuedSequence_);
    p->SetU8At(kOffFragmentsLeft, fragmentsLeft);
    waiting_.push_back(std::move(p));
    ++stats_.commandsQueued;
  };
  if (kCommandHeaderSize + size <= kMaxUnfragmentedCommand) {
    push(payload, size, 0);
  } else {
    // Rounds up: with 536-byte pieces a 1200-byte payload gives (1200 + 535) / 536 = 3 pieces of
    // 536, 536 and 128 bytes, whose FragmentsLeft are 2, 1 and 0.
    size_t pieces = (size + kFragmentPayload - 1) / kFragmentPayload;
    for (size_t i = 0; i < pieces; ++i) {
      size_t offset = i * kFragmentPayload;
      size_t n = std::min(kFragmentPayload, size - offset);
      // FragmentsLeft is one byte; a command of more than 256 pieces
      // (137 KB) is beyond anything the server reassembles anyway.
      push(payload + offset, n, uint8_t(std::min<size_t>(pieces - 1 - i, 255)));
    }
  }
  FillWindow(now);
  return first;
}

// Ids are stamped at each send, so packets queued under older ids leave with the current ones. The
// checksum has to follow every change to the packet.
void ReliableLink::Transmit(TPacket& p) {
  p.SetU32At(kOffConnectionID, connectionID_);
  p.SetU32At(kOffPlayerID, playerID_);
  p.SetChecksum();
  send_(p);
}

void ReliableLink::FillWindow(TimePoint now) {
  while (inFlight_.size() < kWindowSize && !waiting_.empty()) {
    InFlightEntry e{std::move(waiting_.front()), now, now};
    waiting_.pop_front();
    Transmit(*e.packet);
    ++stats_.transmissions;
    inFlight_.push_back(std::move(e));
  }
}

void ReliableLink::AddRttSample(int ms) {
  rttRing_[rttIndex_] = ms;
  rttIndex_ = (rttIndex_ + 1) % rttRing_.size();
  int64_t sum = 0;
  for (int v : rttRing_) sum += v;
  averageRttMs_ = int(std::lround(double(sum) / 16.0));
  // Sixteen samples of 50 give 75 ms, raised to the floor of 100. When one 400 replaces a 50, the
  // sum is 1150, the average 72 and the time-out 108.
  resendTimeoutMs_ = std::max(int(std::lround(double(sum) / 16.0 * 1.5)), kMinResendTimeoutMs);
}

void ReliableLink::OnAck(const TPacketMemoryStream& ack, TimePoint now) {
  if (!ack.IsAck()) return;
  uint32_t seq = ack.Sequence();
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                         [&](const InFlightEntry& e) { return e.packet->Sequence() == seq; });
  if (it == inFlight_.end()) return;
  ++stats_.acksReceived;
  // Only an ack of the first transmission measures the round trip: for a
  // resent packet we cannot tell which copy it answers.
  if (ack.Type() == 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->firstSend).count();
    if (ms > 0 && ms <= 120000) AddRttSample(int(ms));
  }
  inFlight_.erase(it);
  FillWindow(now);
}

void ReliableLink::Tick(TimePoint now) {
  auto timeout = std::chrono::milliseconds(resendTimeoutMs_);
  for (auto& e : inFlight_) {
    if (now - e.lastSend >= timeout) {
      // The count changes before Transmit sets the checksum. The peer's ack carries it as its
      // type, which is how OnAck recognises an answer to a resend.
      e.packet->SetU16At(kOffResendCount, uint16_t(e.packet->ResendCount() + 1));
      e.lastSend = now;
      Transmit(*e.packet);
      ++stats_.resends;
    }
  }
  FillWindow(now);
}

ReliableLink::TimePoint ReliableLink::NextDeadline() const {
  TimePoint t = TimePoint::max();
  for (const auto& e : inFlight_) t = std::min(t, e.lastSend + std::chrono::milliseconds(resendTimeoutMs_));
  return t;
}

std::vector<Bytes> ReliableLink::OnCommand(const TPacketMemoryStream& command) {
  std::vector<Bytes> out;
  if (!command.IsCommand()) return out;
  uint32_t s = command.Sequence();
  // Sequences up to nextExpected_ + 15 pass; one more would wrap round to the slot of
  // nextExpected_ itself.
  if (s >= nextExpected_ + kReceiveSlots) {
    ++stats_.tooFarAheadDropped;
    return out;
  }
  auto ack = NewAckPacket(command.ResendCount(), connectionID_, playerID_, s);
  send_(*ack);
  ++stats_.acksSent;
  if (s < nextExpected_) {
    ++stats_.duplicatesDropped;
    return out;
  }
  // slotBase_ is the slot of nextExpected_. With nextExpected_ 10 and slotBase_ 3, sequence 12
  // goes to slot 5. Older sequences have returned above, so the subtraction cannot go below zero.
  Bytes& slot = slots_[(slotBase_ + (s - nextExpected_)) % kReceiveSlots];
  if (!slot.empty()) {
    ++stats_.duplicatesDropped;
    return out;
  }
  slot = PacketBytes(command);
  // Runs until the first gap. If 5 is missing and 6 and 7 are parked, the arrival of 5 releases
  // all three.
  while (!slots_[slotBase_].empty()) {
    Bytes p = std::move(slots_[slotBase_]);
    slots_[slotBase_].clear();
    slotBase_ = (slotBase_ + 1) % kReceiveSlots;
    ++nextExpected_;
    Deliver(std::move(p), out);
  }
  return out;
}

void ReliableLink::Deliver(Bytes p, std::vector<Bytes>& out) {
  uint8_t fragmentsLeft = p[kOffFragmentsLeft];
  if (reassembly_.empty()) {
    if (fragmentsLeft == 0) {
      ++stats_.delivered;
      out.push_back(std::move(p));
    } else {
      reassembly_ = std::move(p);
    }
    return;
  }
  reassembly_.insert(reassembly_.end(), p.begin() + kCommandHeaderSize, p.end());
  // The size cap keeps a peer that never sends the last piece from making
  // us collect without limit.
  if (fragmentsLeft == 0 || reassembly_.size() > kMaxReassembly) {
    ++stats_.delivered;
    out.push_back(std::move(reassembly_));
    reassembly_.clear();
  }
}

}  // namespace vx::client
