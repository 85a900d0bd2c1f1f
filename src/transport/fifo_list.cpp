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

void TFIFOList_Playerid::Push(uint32_t id) {
  if (queued_.count(id)) return;
  if (count_ == Capacity()) Grow();
  queued_.insert(id);
  items_[write_] = id;
  write_ = (write_ + 1) % Capacity();
  ++count_;
}

bool TFIFOList_Playerid::Pop(uint32_t& id) {
  if (count_ == 0) return false;
  id = items_[read_];
  queued_.erase(id);
  read_ = (read_ + 1) % Capacity();
  --count_;
  return true;
}

}  // namespace vx
