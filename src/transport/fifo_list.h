// First-in-first-out rings: TFIFOList of owned packets (the connection send
// queues and the listener's receive queue) and TFIFOList_Playerid of player
// ids (the sender's ready queue).
//
// A ring starts at its initial capacity and grows in steps, keeping the
// order, up to its maximum; pushing onto a full ring at its maximum raises
// EFIFOList.  Rings never shrink.  No locking: the packet buffer's lock
// guards every ring it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/errors.h"
#include "transport/packet.h"

namespace vx {

VX_DECLARE_ERROR(EFIFOList, EVoxtrel);

namespace fifo_detail {
// Checks of the construction arguments, in this order; throws EFIFOList.
void CheckArguments(int32_t initial, int32_t maximum, int32_t growStep);
}  // namespace fifo_detail

class TFIFOList {
 public:
  TFIFOList(int32_t initial, int32_t maximum, int32_t growStep);
  // Frees the packets still queued.
  ~TFIFOList() = default;
  TFIFOList(const TFIFOList&) = delete;
  TFIFOList& operator=(const TFIFOList&) = delete;

  // Takes ownership; an absent packet is ignored.
  void Push(PacketPtr packet);
  // The oldest packet, or none when empty.
  PacketPtr Pop();
  // The oldest packet, left in place, or none when empty.
  const TPacket* Peek() const { return count_ == 0 ? nullptr : items_[read_].get(); }
  // Asks the processor for the slot Pop reads and for the one Push writes,
  // ahead of the turn that uses them.
  void PrefetchEnds() const {
    if (items_.empty()) return;
    __builtin_prefetch(&items_[read_]);
    __builtin_prefetch(&items_[write_]);
  }
  // Sender of the oldest packet (u32 at 16 for VoiceS2C, else its PlayerID);
  // false when empty or the value is 0.
  bool PeekSender(uint32_t& sender) const;
  // Removes (frees) every packet for which `drop` holds, keeping the order of
  // the rest.
  void RemoveIf(const std::function<bool(const TPacket&)>& drop);
  void Clear();

  int32_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
  // How many more packets Push accepts (growing as needed) before it raises.
  int32_t Room() const { return maximum_ - count_; }
  int64_t TotalBytes() const { return bytes_; }

 private:
  void Grow();

  std::vector<PacketPtr> items_;
  int32_t growStep_;
  int32_t maximum_;
  int32_t count_ = 0;
  int32_t write_ = 0;
  int32_t read_ = 0;
  int64_t bytes_ = 0;
};

// A set of ids in one flat table (open addressing, linear probing): unlike
// a node-based set, putting an id in and taking it out allocates nothing,
// and the ready queues do both for every packet the sender takes.
class TIdSet {
 public:
  bool Contains(uint32_t id) const;
  // Returns false when the id was there already.
  bool Insert(uint32_t id);
  void Erase(uint32_t id);
  size_t Count() const { return count_; }

 private:
  // Slots hold id + 1, so that 0 marks an empty slot for any id.
  size_t Home(uint64_t slot) const { return static_cast<size_t>((slot * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t Find(uint64_t slot) const;
  void Rehash(size_t capacity);

  std::vector<uint64_t> slots_;
  size_t count_ = 0;
  int shift_ = 64;
};

class TFIFOList_Playerid {
 public:
  TFIFOList_Playerid(int32_t initial, int32_t maximum, int32_t growStep);

  // Does nothing when the id is already queued.
  void Push(uint32_t id);
  bool Pop(uint32_t& id);
  // The id k places behind the head (0: the one Pop returns next), if there
  // are that many.
  bool PeekAt(int32_t k, uint32_t& id) const {
    if (k < 0 || k >= count_) return false;
    id = items_[static_cast<size_t>((read_ + k) % Capacity())];
    return true;
  }
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }

 private:
  void Grow();

  std::vector<uint32_t> items_;
  // The ids queued, so that the "already queued?" test does not walk the
  // ring on every push (the sender pushes once per packet it sends).
  TIdSet queued_;
  int32_t growStep_;
  int32_t maximum_;
  int32_t count_ = 0;
  int32_t write_ = 0;
  int32_t read_ = 0;
};

}  // namespace vx
