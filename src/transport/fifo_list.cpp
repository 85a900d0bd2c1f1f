/*
 * Implements a growing ring of owned packets, a growing ring of player ids, and the hash set that
 * keeps the id ring free of duplicates. Both rings hold count_ entries from read_ onwards,
 * wrapping at the capacity. A push onto a full ring first runs Grow, which asks NextCapacity for a
 * size and lets Regrow move the entries over. The id ring and its set must change together, in
 * Push and in Pop.
 */
#include "transport/fifo_list.h"

#include <algorithm>
#include <new>
#include <string>

namespace vx {

namespace fifo_detail {
void CheckArguments(int32_t initial, int32_t maximum, int32_t growStep) {
  if (maximum < initial) throw EFIFOList("StartItems if more than MaxItems");
  if (maximum > 100000)
    throw EFIFOList(std::to_string(maximum) + " Items is to much. A FifoList can contain 100.000 items");
  if (growStep > 10000)
    throw EFIFOList(std::to_string(growStep) +
                    " Items is to much. A FifoList can grow with 10.000 items at a time max");
  if (initial < 0 || maximum < 0 || growStep < 0) throw EFIFOList("Negative parameter is not allowed");
}

// New ring size when full, or throws when the maximum is reached (also when
// the step is 0 and the ring cannot grow at all).
int32_t NextCapacity(int32_t capacity, int32_t growStep, int32_t maximum) {
  // The last step is cut to the maximum: capacity 90, step 20 and maximum 100 give 100, and the
  // call after that throws because 100 is not above 100.
  int32_t next = std::min(capacity + growStep, maximum);
  if (next <= capacity)
    throw EFIFOList("TFIFOList max items reached( " + std::to_string(capacity) + ", " + std::to_string(growStep) +
                    ", " + std::to_string(maximum) + ")");
  return next;
}

// Copies the ring into a fresh vector, oldest first.
template <typename T>
void Regrow(std::vector<T>& items, int32_t& read, int32_t& write, int32_t count, int32_t newCapacity) {
  std::vector<T> grown;
  try {
    grown.resize(static_cast<size_t>(newCapacity));
  } catch (const std::bad_alloc&) {
    throw EFIFOList("Can't allocate needed memory");
  }
  int32_t cap = static_cast<int32_t>(items.size());
  // With capacity 4 and read 3, a full ring is taken from slots 3, 0, 1, 2. A ring of capacity 0
  // has count 0, so the modulo by cap is not reached.
  for (int32_t i = 0; i < count; ++i) grown[i] = std::move(items[(read + i) % cap]);
  items.swap(grown);
  read = 0;
  write = count % newCapacity;
}
}  // namespace fifo_detail

using namespace fifo_detail;

// ---- TFIFOList ---------------------------------------------------------------

TFIFOList::TFIFOList(int32_t initial, int32_t maximum, int32_t growStep) : growStep_(growStep), maximum_(maximum) {
  CheckArguments(initial, maximum, growStep);
  try {
    items_.resize(static_cast<size_t>(initial));
  } catch (const std::bad_alloc&) {
    throw EFIFOList("Can't allocate needed memory");
  }
}

void TFIFOList::Grow() {
  Regrow(items_, read_, write_, count_, NextCapacity(Capacity(), growStep_, maximum_));
}

void TFIFOList::Push(PacketPtr packet) {
  if (!packet) return;
  // Growing comes before any member changes, so a throw leaves bytes_, write_ and count_ in step.
  // It also guarantees a nonzero capacity for the modulo below.
  if (count_ == Capacity()) Grow();
  bytes_ += static_cast<int64_t>(packet->WireSize());
  items_[write_] = std::move(packet);
  write_ = (write_ + 1) % Capacity();
  ++count_;
}

PacketPtr TFIFOList::Pop() {
  if (count_ == 0) return nullptr;
  PacketPtr p = std::move(items_[read_]);
  read_ = (read_ + 1) % Capacity();
  --count_;
  // Subtracts what Push added, so a packet's WireSize must not change while it is queued, or
  // bytes_ drifts from the real total.
  bytes_ -= static_cast<int64_t>(p->WireSize());
  return p;
}

bool TFIFOList::PeekSender(uint32_t& sender) const {
  if (count_ == 0) return false;
  const TPacket& p = *items_[read_];
  uint32_t id = 0;
  if (p.IsVoiceS2C()) id = p.U32At(kOffVoiceSender);
  else if (p.HasClass()) id = p.GetPlayerID();
  if (id == 0) return false;
  sender = id;
  return true;
}

void TFIFOList::RemoveIf(const std::function<bool(const TPacket&)>& drop) {
  int32_t cap = Capacity();
  int32_t kept = 0;
  int64_t bytes = 0;
  // Compacts in place: i walks the old entries while kept marks where the next survivor goes. kept
  // never passes i, so a survivor stays put or moves into a slot already emptied. With A, B, C
  // queued and B dropped, C moves into B's slot.
  for (int32_t i = 0; i < count_; ++i) {
    PacketPtr& slot = items_[(read_ + i) % cap];
    if (drop(*slot)) {
      slot.reset();
      continue;
    }
    bytes += static_cast<int64_t>(slot->WireSize());
    PacketPtr& to = items_[(read_ + kept) % cap];
    if (&to != &slot) to = std::move(slot);
    ++kept;
  }
  count_ = kept;
  write_ = (read_ + kept) % (cap == 0 ? 1 : cap);
  bytes_ = bytes;
}

void TFIFOList::Clear() {
  for (auto& p : items_) p.reset();
  count_ = read_ = write_ = 0;
  bytes_ = 0;
}

// ---- TFIFOList_Playerid --------------------------------------------------------

TFIFOList_Playerid::TFIFOList_Playerid(int32_t initial, int32_t maximum, int32_t growStep)
    : growStep_(growStep), maximum_(maximum) {
  CheckArguments(initial, maximum, growStep);
  try {
    items_.resize(static_cast<size_t>(initial));
  } catch (const std::bad_alloc&) {
    throw EFIFOList("Can't allocate needed memory");
  }
}

void TFIFOList_Playerid::Grow() {
  Regrow(items_, read_, write_, count_, NextCapacity(Capacity(), growStep_, maximum_));
}

// ---- TIdSet ------------------------------------------------------------------

size_t TIdSet::Find(uint64_t slot) const {
  // Needs a table whose size is a power of two, for the mask, and with at least one free slot, or
  // the probe for an absent id would not end.
  const size_t mask = slots_.size() - 1;
  size_t i = Home(slot);
  while (slots_[i] != 0 && slots_[i] != slot) i = (i + 1) & mask;
  return i;
}

bool TIdSet::Contains(uint32_t id) const { return count_ != 0 && slots_[Find(uint64_t(id) + 1)] != 0; }

void TIdSet::Rehash(size_t capacity) {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(capacity, 0);
  shift_ = 64;
  // Leaves 64 minus log2 of the capacity, so Home keeps just the top bits an index needs: 16 slots
  // give shift 60 and homes 0 to 15. Find below depends on it.
  for (size_t c = capacity; c > 1; c >>= 1) --shift_;
  for (uint64_t slot : old)
    if (slot != 0) slots_[Find(slot)] = slot;
}

bool TIdSet::Insert(uint32_t id) {
  // At most half full, so probes stay short.
  if (2 * (count_ + 1) > slots_.size()) Rehash(slots_.empty() ? 16 : 2 * slots_.size());
  const uint64_t slot = uint64_t(id) + 1;
  const size_t i = Find(slot);
  if (slots_[i] != 0) return false;
  slots_[i] = slot;
  ++count_;
  return true;
}

void TIdSet::Erase(uint32_t id) {
  if (count_ == 0) return;
  const size_t mask = slots_.size() - 1;
  size_t i = Find(uint64_t(id) + 1);
  if (slots_[i] == 0) return;
  slots_[i] = 0;
  --count_;
  // Close the gap: every later entry of the same run that could not be
  // found from its home slot any more moves into it.
  for (size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j]);
    // True when home lies after the gap i and no further than j, going round the table. With 16
    // slots, a gap at 14 and an entry at 1, home 15 may stay, but home 14 must move because its
    // probe would stop at the gap.
    const bool reachable = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (reachable) continue;
    slots_[i] = slots_[j];
    slots_[j] = 0;
    i = j;
  }
}

// ---- TFIFOList_Playerid --------------------------------------------------------

void TFIFOList_Playerid::Push(uint32_t id) {
  if (queued_.Contains(id)) return;
  // Must come before the insert into queued_: if growing throws, an id already marked there would
  // have its later pushes ignored without being in the ring.
  if (count_ == Capacity()) Grow();
  queued_.Insert(id);
  items_[write_] = id;
  write_ = (write_ + 1) % Capacity();
  ++count_;
}

bool TFIFOList_Playerid::Pop(uint32_t& id) {
  if (count_ == 0) return false;
  id = items_[read_];
  queued_.Erase(id);
  read_ = (read_ + 1) % Capacity();
  --count_;
  return true;
}

}  // namespace vx
