// The packet and player-id rings.
#include "transport/fifo_list.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

using namespace vx;

namespace {
// The sender id serves as the packet's label when the tests check order. The default payload of 10
// bytes makes a 32-byte packet, which the TotalBytes checks rely on.
PacketPtr Voice(uint32_t sender, size_t payload = 10) {
  std::vector<uint8_t> v(payload, 0);
  return NewVoiceS2CPacket(0, 0, 1, 2, 0, sender, 0, v.data(), v.size());
}
// Gives an empty string when nothing is thrown; an exception of another type escapes and fails the
// test.
std::string ErrorOf(std::function<void()> f) {
  try {
    f();
  } catch (const EFIFOList& e) {
    return e.what();
  }
  return "";
}
}  // namespace

// The arguments are the starting capacity, the maximum and the growth step; each case breaks one
// limit.
TEST(FIFOList, ConstructionChecksInOrder) {
  EXPECT_EQ(ErrorOf([] { TFIFOList l(10, 5, 1); }), "StartItems if more than MaxItems");
  EXPECT_EQ(ErrorOf([] { TFIFOList l(1, 100001, 1); }), "100001 Items is to much. A FifoList can contain 100.000 items");
  EXPECT_EQ(ErrorOf([] { TFIFOList l(1, 10, 10001); }),
            "10001 Items is to much. A FifoList can grow with 10.000 items at a time max");
  EXPECT_EQ(ErrorOf([] { TFIFOList l(-1, 10, 1); }), "Negative parameter is not allowed");
  EXPECT_EQ(ErrorOf([] { TFIFOList_Playerid l(10, 5, 1); }), "StartItems if more than MaxItems");
}

TEST(FIFOList, GrowsKeepingOrderAndStopsAtMaximum) {
  TFIFOList l(2, 5, 2);
  l.Pop();
  // Wrap the ring before it grows.
  l.Push(Voice(100));
  l.Push(Voice(101));
  EXPECT_EQ(l.Pop()->U32At(kOffVoiceSender), 100u);
  // With 101 still queued this makes five packets. Two growth steps of 2 from a capacity of 2
  // would give 6, so the last is cut to the maximum of 5.
  for (uint32_t i = 102; i <= 105; ++i) l.Push(Voice(i));
  EXPECT_EQ(l.Capacity(), 5);
  EXPECT_EQ(l.Count(), 5);
  EXPECT_EQ(l.TotalBytes(), 5 * 32);
  EXPECT_EQ(ErrorOf([&] { l.Push(Voice(1)); }), "TFIFOList max items reached( 5, 2, 5)");
  // The refused push left the queue untouched: 101 to 105 are all there, in order.
  for (uint32_t i = 101; i <= 105; ++i) EXPECT_EQ(l.Pop()->U32At(kOffVoiceSender), i);
  EXPECT_EQ(l.Pop(), nullptr);
  EXPECT_EQ(l.TotalBytes(), 0);
  l.Push(nullptr);
  EXPECT_EQ(l.Count(), 0);
}

TEST(FIFOList, PeekSenderAndRemoveIf) {
  TFIFOList l(2, 100, 2);
  uint32_t s = 0;
  EXPECT_FALSE(l.PeekSender(s));
  for (uint32_t id : {7u, 8u, 7u, 9u, 7u}) l.Push(Voice(id));
  ASSERT_TRUE(l.PeekSender(s));
  EXPECT_EQ(s, 7u);
  l.RemoveIf([](const TPacket& p) { return p.U32At(kOffVoiceSender) != 7; });
  // Peeking took nothing out: of the five queued, only 8 and 9 are gone, as RemoveIf drops those
  // for which the predicate is true.
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.TotalBytes(), 3 * 32);
  // A push after the removal must land behind the packets that were kept.
  l.Push(Voice(10));
  std::vector<uint32_t> order;
  while (auto p = l.Pop()) order.push_back(p->U32At(kOffVoiceSender));
  EXPECT_EQ(order, (std::vector<uint32_t>{7, 7, 7, 10}));
  l.Push(NewAckPacket(0, 1, 0, 1));  // player id 0: no sender
  EXPECT_FALSE(l.PeekSender(s));
}

TEST(FIFOListPlayerid, IgnoresIdsAlreadyQueuedAndGrows) {
  TFIFOList_Playerid l(2, 10, 3);
  for (uint32_t id : {1u, 2u, 1u, 3u, 2u, 4u}) l.Push(id);
  // The repeated 1 and 2 take no slot, so six pushes leave four ids, each at its first position.
  EXPECT_EQ(l.Count(), 4);
  uint32_t id = 0;
  std::vector<uint32_t> got;
  while (l.Pop(id)) got.push_back(id);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_FALSE(l.Pop(id));
  l.Push(1);  // may be queued again once popped
  EXPECT_EQ(l.Count(), 1);
}

// The ready queues' set of ids: a long random mix of insertions and
// removals, many colliding in a small table and some at the ends of the
// id range, always agrees with std::set.
TEST(IdSet, AgreesWithAnOrderedSetThroughInsertionsAndRemovals) {
  std::mt19937 rng(33);
  for (const uint32_t range : {8u, 64u, 5000u}) {
    vx::TIdSet ids;
    std::set<uint32_t> model;
    for (int step = 0; step < 20000; ++step) {
      uint32_t id = rng() % range;
      if (id == 1) id = 0xFFFFFFFFu;
      if (rng() % 3 == 0) {
        ids.Erase(id);
        model.erase(id);
      } else {
        ASSERT_EQ(ids.Insert(id), model.insert(id).second) << "range " << range << ", step " << step;
      }
      ASSERT_EQ(ids.Count(), model.size());
      const uint32_t probe = rng() % range;
      ASSERT_EQ(ids.Contains(probe), model.count(probe) == 1) << "range " << range << ", step " << step;
    }
    for (uint32_t id : model) EXPECT_TRUE(ids.Contains(id));
  }
}

// The buffer's table of connections by player id, the same way against
// std::map: every id finds what was stored for it, through the gaps that
// removals leave in runs of colliding ids, and a taken id keeps its value.
TEST(IdTable, AgreesWithAnOrderedMapThroughInsertionsAndRemovals) {
  std::mt19937 rng(34);
  int values[16] = {};
  for (const uint32_t range : {8u, 64u, 5000u}) {
    vx::TIdTable<int> table;
    std::map<uint32_t, int*> model;
    for (int step = 0; step < 20000; ++step) {
      uint32_t id = rng() % range;
      if (id == 1) id = 0xFFFFFFFFu;
      if (rng() % 3 == 0) {
        table.Erase(id);
        model.erase(id);
      } else {
        int* v = &values[rng() % 16];
        ASSERT_EQ(table.Insert(id, v), model.emplace(id, v).second) << "range " << range << ", step " << step;
      }
      ASSERT_EQ(table.Count(), model.size());
      const uint32_t probe = rng() % range;
      const auto it = model.find(probe);
      ASSERT_EQ(table.Find(probe), it == model.end() ? nullptr : it->second)
          << "range " << range << ", step " << step;
    }
    for (const auto& [id, v] : model) EXPECT_EQ(table.Find(id), v);
    table.Clear();
    EXPECT_EQ(table.Find(model.empty() ? 0 : model.begin()->first), nullptr);
  }
}
