// TNoticeLog: the announcements of players arriving and leaving that the
// connections of one packet buffer still have to send, each held once for
// all of its recipients.
//
// Every arrival is announced to every player already in, so a burst of N
// players arriving at once makes N(N-1)/2 notices. Held as one built packet
// per recipient, they took memory growing with the square of the burst
// (a burst of 2,000 held about a gigabyte). Here each notice is kept once,
// built when the change happened (so it carries the player's record as it
// was then, even if the player has left since), under a number that grows
// by one per notice. A connection's backlog holds runs of these numbers
// (TSingleConnection), and the notice is copied and addressed to that one
// recipient only when its window drains. A notice is freed once its last
// recipient has taken it or gone away, so what a burst holds grows with the
// number of players, not with its square.
//
// No lock of its own: it lives inside a TCustomPacketBuffer and is touched
// only under that buffer's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "transport/packet.h"

namespace vx {

class TNoticeLog {
 public:
  using Seq = uint64_t;

  // Keeps `notice` for `recipients` connections (at least one) and returns
  // its number. REQUIRES: a command that fits one datagram.
  Seq Append(PacketPtr notice, uint32_t recipients);
  // The copy of notice `seq` addressed to `playerID`, whose connection is
  // then done with it. REQUIRES: `seq` is held and that connection is one of
  // its recipients that has not taken or released it yet.
  PacketPtr Take(Seq seq, uint32_t playerID);
  // A recipient is done with notice `seq` without sending it (its connection
  // went away). Same REQUIRES as Take.
  void Release(Seq seq);

  // Notices still held (numbers from the oldest held to the newest).
  size_t Held() const { return entries_.size(); }
  // The most notices held at once since the log last ran empty.
  size_t HighWater() const { return highWater_; }
  // True once: the log ran empty after holding at least `threshold` notices
  // at once. The buffer then hands what the burst held back to the system.
  bool TakeDrained(size_t threshold);

 private:
  struct TEntry {
    PacketPtr packet;  // null once every recipient is done with it
    uint32_t recipients = 0;
  };
  TEntry& At(Seq seq) { return entries_[static_cast<size_t>(seq - first_)]; }
  // One recipient less; frees the notice with its last one and drops the
  // freed notices at the front.
  void Done(TEntry& e);

  std::deque<TEntry> entries_;
  Seq first_ = 0;  // the number of entries_.front()
  size_t highWater_ = 0;
  bool drained_ = false;
};

}  // namespace vx
