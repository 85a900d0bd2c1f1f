// THashList: values found by a 32-bit key, in a power-of-two bucket array of
// doubly linked chains (new entries at the head). It serves connections by
// player id, channels, players, privilege caches and mute lists.
//
// The bucket count given is where the array starts: it doubles whenever the
// entries outnumber the buckets twice over, so a list can start small (a
// server nobody has joined yet holds a few buckets, not a thousand) and
// still find an entry in a short chain when it is full.
//
// The list does not lock and does not own its values: owners guard it with
// their own locks and free what they stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace vx {

VX_DECLARE_ERROR(EHashList, EVoxtrel);

template <typename T>
class THashList {
 public:
  explicit THashList(int32_t bucketCount = 64) {
    if (bucketCount <= 0) throw EHashList(std::to_string(bucketCount) + " is not a positive number");
    if ((bucketCount & (bucketCount - 1)) != 0)
      throw EHashList(std::to_string(bucketCount) + " is not a power of 2");
    buckets_.resize(static_cast<size_t>(bucketCount));
  }
  ~THashList() { Clear(); }
  THashList(const THashList&) = delete;
  THashList& operator=(const THashList&) = delete;

  void Add(int32_t key, T* value) {
    if (FindEntry(key)) throw EHashList("Item nr " + std::to_string(key) + " already exists");
    Entry*& head = buckets_[Bucket(key)];
    auto e = std::make_unique<Entry>(Entry{key, value, head, nullptr});
    if (head) head->prev = e.get();
    head = e.release();
    ++count_;
    if (count_ > 2 * buckets_.size()) Grow();
  }

  // Removes the entry of `key` and returns its value.
  T* Remove(int32_t key) {
    Entry* e = FindEntry(key);
    if (!e) throw EHashList("Item nr " + std::to_string(key) + " does not exist");
    if (e->prev) e->prev->next = e->next;
    else buckets_[Bucket(key)] = e->next;
    if (e->next) e->next->prev = e->prev;
    std::unique_ptr<Entry> owned(e);
    --count_;
    return owned->value;
  }

  T* Find(int32_t key) const {
    Entry* e = FindEntry(key);
    return e ? e->value : nullptr;
  }
  bool Exists(int32_t key) const { return FindEntry(key) != nullptr; }
  size_t Count() const { return count_; }
  size_t BucketCount() const { return buckets_.size(); }

  // Drops every entry (not the values).
  void Clear() {
    for (Entry*& head : buckets_) {
      while (head) std::unique_ptr<Entry> gone(std::exchange(head, head->next));
    }
    count_ = 0;
  }

 private:
  struct Entry {
    int32_t key;
    T* value;
    Entry* next;
    Entry* prev;
  };

  size_t Bucket(int32_t key) const { return static_cast<uint32_t>(key) & (buckets_.size() - 1); }
  // Twice the buckets, every entry moved to its chain there.
  void Grow() {
    std::vector<Entry*> old(buckets_.size() * 2, nullptr);
    old.swap(buckets_);
    for (Entry* head : old) {
      while (head) {
        Entry* e = std::exchange(head, head->next);
        Entry*& chain = buckets_[Bucket(e->key)];
        e->prev = nullptr;
        e->next = chain;
        if (chain) chain->prev = e;
        chain = e;
      }
    }
  }
  Entry* FindEntry(int32_t key) const {
    for (Entry* e = buckets_[Bucket(key)]; e; e = e->next)
      if (e->key == key) return e;
    return nullptr;
  }

  std::vector<Entry*> buckets_;
  size_t count_ = 0;
};

}  // namespace vx
