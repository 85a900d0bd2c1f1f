// First-in-first-out rings: TFIFOList of owned packets (the connection send
// queues and the listener's receive queue) and TFIFOList_Playerid of player
// ids (the sender's ready queue); and the flat id tables beside them
// (TIdSet, TIdTable).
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

// The same kind of flat table with a pointer for each id: what the packet
// buffer finds a connection by. Two reads per look-up (the slot, then what
// it points to) instead of a bucket, a node and what it points to: the
// voice relay looks up every recipient once per copy on each of two
// threads, and each read that misses the cache costs more than the rest of
// the copy's work.
template <typename T>
class TIdTable {
 public:
  T* Find(uint32_t id) const {
    if (count_ == 0) return nullptr;
    const TSlot& s = slots_[Probe(uint64_t(id) + 1)];
    return s.key != 0 ? s.value : nullptr;
  }
  // Returns false (and changes nothing) when the id is there already.
  bool Insert(uint32_t id, T* value) {
    if (2 * (count_ + 1) > slots_.size()) Rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const uint64_t key = uint64_t(id) + 1;
    TSlot& s = slots_[Probe(key)];
    if (s.key != 0) return false;
    s = {key, value};
    ++count_;
    return true;
  }
  void Erase(uint32_t id) {
    if (count_ == 0) return;
    const size_t mask = slots_.size() - 1;
    size_t i = Probe(uint64_t(id) + 1);
    if (slots_[i].key == 0) return;
    slots_[i] = {};
    --count_;
    // Close the gap as TIdSet::Erase does.
    for (size_t j = (i + 1) & mask; slots_[j].key != 0; j = (j + 1) & mask) {
      const size_t home = Home(slots_[j].key);
      const bool reachable = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (reachable) continue;
      slots_[i] = slots_[j];
      slots_[j] = {};
      i = j;
    }
  }
  void Clear() {
    slots_.clear();
    count_ = 0;
    shift_ = 64;
  }
  size_t Count() const { return count_; }

 private:
  // key is id + 1, so that 0 marks an empty slot for any id.
  struct TSlot {
    uint64_t key = 0;
    T* value = nullptr;
  };
  size_t Home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t Probe(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = Home(key);
    while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  void Rehash(size_t capacity) {
    std::vector<TSlot> old;
    old.swap(slots_);
    slots_.assign(capacity, TSlot{});
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (const TSlot& s : old)
      if (s.key != 0) slots_[Probe(s.key)] = s;
  }

  std::vector<TSlot> slots_;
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
