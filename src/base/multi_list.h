// TMultiList: a THashList plus the insertion order of the same values, for
// lists that are both looked up by key and walked in order (channels,
// players, per-channel player lists, mute lists).
//
// No lock and, until FreeAll, no ownership: owners guard the list and call
// FreeAll only right before they destroy an owning list.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "base/hash_list.h"

namespace vx {

template <typename T>
class TMultiList {
 public:
  explicit TMultiList(int32_t bucketCount = 64) : hash_(bucketCount) {}

  // Adds to both the index and the order; returns the new count.
  size_t Add(T* value, int32_t key) {
    hash_.Add(key, value);
    items_.push_back({key, value});
    highWater_ = std::max(highWater_, items_.size());
    return items_.size();
  }

  // Removes `key` from both and returns its value.
  T* Remove(int32_t key) {
    T* value = hash_.Remove(key);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Slot& i) { return i.key == key; });
    if (it != items_.end()) items_.erase(it);
    return value;
  }

  T* Find(int32_t key) const { return hash_.Find(key); }
  bool Exists(int32_t key) const { return hash_.Exists(key); }
  size_t Count() const { return items_.size(); }
  size_t HighWater() const { return highWater_; }
  // Value at `index` in insertion order.
  T* Item(size_t index) const { return items_.at(index).value; }
  int32_t KeyAt(size_t index) const { return items_.at(index).key; }

  // Frees every value and empties the list.
  void FreeAll() {
    for (const Slot& i : items_) std::default_delete<T>()(i.value);
    items_.clear();
    hash_.Clear();
  }

  // Empties the list without freeing the values.
  void Clear() {
    items_.clear();
    hash_.Clear();
  }

 private:
  struct Slot {
    int32_t key;
    T* value;
  };
  THashList<T> hash_;
  std::vector<Slot> items_;
  size_t highWater_ = 0;
};

}  // namespace vx
