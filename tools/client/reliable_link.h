// The client's half of reliable command delivery, without sockets or threads.
//
// Outgoing: commands get sequence numbers from 1 in the order they are
// queued; a command above 560 bytes is split into 536-byte payload pieces
// that each carry their own sequence number and the count of pieces still to
// follow (FragmentsLeft).  At most 8 commands are in flight; an in-flight
// command that stays unacknowledged for the resend time-out (1.5 x the mean
// of the last 16 round trips, at least 100 ms) goes out again with its
// ResendCount incremented.  Resends are not limited: a server that stops
// answering is noticed by the caller's own time-outs.
//
// Incoming: every Command packet within 16 of the next expected sequence is
// acknowledged (Ack Type = its ResendCount, Sequence = its sequence), also
// when it is a duplicate, so a server whose ack got lost stops resending.
// Packets further ahead are dropped unacknowledged; the server resends them.
// Commands are handed out in sequence order exactly once, fragments joined
// into one packet that keeps the first fragment's header.
//
// This mirrors what the server's packet buffer does for each connection, so
// the two sides agree on windows, numbering and reassembly.
//
// Time is passed in by the caller and datagrams leave through the send
// callback, which makes the logic deterministic under test.  Nothing locks:
// the owner (VoiceClient's mutex, or the load generator's single loop)
// serialises every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "base/byte_io.h"
#include "transport/packet.h"

namespace vx::client {

class ReliableLink {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  // Receives each finished datagram (ids stamped, checksum set).  Called
  // from inside the link's operations; it must not call back into the link.
  using SendFn = std::function<void(const TPacket&)>;

  static constexpr size_t kWindowSize = 8;
  static constexpr uint32_t kReceiveSlots = 16;
  static constexpr size_t kMaxReassembly = 107200;
  static constexpr int kMinResendTimeoutMs = 100;

  struct Stats {
    uint64_t commandsQueued = 0;  // packets (fragments count one each)
    uint64_t transmissions = 0;   // first sends
    uint64_t resends = 0;
    uint64_t acksReceived = 0;
    uint64_t acksSent = 0;
    uint64_t duplicatesDropped = 0;
    uint64_t tooFarAheadDropped = 0;
    uint64_t delivered = 0;  // commands handed out (after reassembly)
  };

  explicit ReliableLink(SendFn send);

  // Forgets everything but the send callback: numbering starts at 1 again
  // in both directions, as on a new connection after a fresh login.
  void Reset() { *this = ReliableLink(std::move(send_)); }

  // Ids stamped into every packet sent from now on (resends included).
  void SetIds(uint32_t connectionID, uint32_t playerID) {
    connectionID_ = connectionID;
    playerID_ = playerID;
  }
  uint32_t ConnectionID() const { return connectionID_; }
  uint32_t PlayerID() const { return playerID_; }

  // Queues command `type` with `payload` (fragmented above 560 bytes) and
  // sends what the window allows.  Returns the sequence number of its first
  // packet, which the server quotes in an error reply.
  uint32_t Queue(uint16_t type, const uint8_t* payload, size_t size, TimePoint now);
  uint32_t Queue(uint16_t type, const Bytes& payload, TimePoint now) {
    return Queue(type, payload.data(), payload.size(), now);
  }

  // An Ack from the peer: frees the in-flight command it names and refills
  // the window.  Acks for unknown sequences are ignored.
  void OnAck(const TPacketMemoryStream& ack, TimePoint now);

  // A Command packet from the peer (already checked for class and checksum).
  // Acknowledges it and returns the commands that became deliverable, in
  // order, each a whole datagram (header + payload, fragments joined).
  std::vector<Bytes> OnCommand(const TPacketMemoryStream& command);

  // Resends overdue in-flight commands and fills the window.
  void Tick(TimePoint now);
  // The earliest moment Tick has a resend to do; TimePoint::max() if none.
  TimePoint NextDeadline() const;

  size_t InFlight() const { return inFlight_.size(); }
  size_t Waiting() const { return waiting_.size(); }
  // Nothing waiting and nothing unacknowledged.
  bool Idle() const { return inFlight_.empty() && waiting_.empty(); }
  uint32_t NextExpected() const { return nextExpected_; }
  int ResendTimeoutMs() const { return resendTimeoutMs_; }
  int AverageRttMs() const { return averageRttMs_; }
  const Stats& GetStats() const { return stats_; }

 private:
  struct InFlightEntry {
    PacketPtr packet;
    TimePoint firstSend;
    TimePoint lastSend;
  };

  void FillWindow(TimePoint now);
  void Transmit(TPacket& p);
  void AddRttSample(int ms);
  void Deliver(Bytes packet, std::vector<Bytes>& out);

  SendFn send_;
  uint32_t connectionID_ = 0;
  uint32_t playerID_ = 0;

  // Outgoing.
  uint32_t lastQueuedSequence_ = 0;
  std::deque<PacketPtr> waiting_;
  std::vector<InFlightEntry> inFlight_;  // window order, at most kWindowSize
  std::array<int, 16> rttRing_;
  size_t rttIndex_ = 0;
  int averageRttMs_ = 50;
  int resendTimeoutMs_ = kMinResendTimeoutMs;

  // Incoming.
  uint32_t nextExpected_ = 1;
  std::array<Bytes, kReceiveSlots> slots_;  // empty vector = free slot
  uint32_t slotBase_ = 0;
  Bytes reassembly_;  // open collection of fragments, empty when none

  Stats stats_;
};

}  // namespace vx::client
