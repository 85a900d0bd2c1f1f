// The player record and the keyed lists it uses.
#include "model/client.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/hash_list.h"
#include "base/multi_list.h"

namespace vx {
namespace {

TEST(Client, NewRecordIsZeroFilledWithAnEmptyMuteList) {
  TClientPtr c = NewClient();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ConnectionID, 0u);
  EXPECT_EQ(c->PlayerID, 0);
  EXPECT_EQ(c->PlayerPrivileges, 0);
  EXPECT_TRUE(c->NickName.empty());
  EXPECT_EQ(c->Created, 0.0);
  EXPECT_EQ(c->DBID, 0);
  ASSERT_TRUE(c->MuteList);
  EXPECT_EQ(c->MuteList->Count(), 0u);
  FreeAndClearClient(c);
  EXPECT_EQ(c, nullptr);
  FreeAndClearClient(c);  // an empty reference does nothing
}

// The limit is applied by the assignment itself: of 40 characters 29 stay, and no error is raised.
// The text also compares with and converts to std::string, so callers can use it as one.
TEST(Client, ShortTextsAreCutTo29OnAssignment) {
  TClientPtr c = NewClient();
  c->NickName = std::string(40, 'x');
  EXPECT_EQ(c->NickName.size(), 29u);
  c->LoginName = "admin";
  EXPECT_EQ(c->LoginName, "admin");
  EXPECT_TRUE(c->LoginName == std::string("admin"));
  const std::string& asText = c->LoginName;
  EXPECT_EQ(asText, "admin");
  c->Password = std::string_view("abc");
  EXPECT_EQ(c->Password.str(), "abc");
}

// The try blocks are there to compare the message as well as the type, which EXPECT_THROW does not
// do. FAIL() ends the test when nothing was thrown.
TEST(KeyedLists, HashListRejectsBadSizesAndDuplicateOrMissingKeys) {
  try {
    THashList<int> bad(1000);
    FAIL();
  } catch (const EHashList& e) {
    EXPECT_STREQ(e.what(), "1000 is not a power of 2");
  }
  EXPECT_THROW(THashList<int>(0), EHashList);
  THashList<int> list(4);
  int a = 1, b = 2;
  list.Add(5, &a);
  list.Add(9, &b);  // same bucket as 5
  try {
    list.Add(5, &b);
    FAIL();
  } catch (const EHashList& e) {
    EXPECT_STREQ(e.what(), "Item nr 5 already exists");
  }
  EXPECT_EQ(list.Find(9), &b);
  // Taking 5 out of the shared bucket has to leave 9 reachable.
  EXPECT_EQ(list.Remove(5), &a);
  EXPECT_EQ(list.Find(5), nullptr);
  EXPECT_EQ(list.Find(9), &b);
  try {
    list.Remove(5);
    FAIL();
  } catch (const EHashList& e) {
    EXPECT_STREQ(e.what(), "Item nr 5 does not exist");
  }
}

TEST(KeyedLists, HashListGrowsFromASmallStartAndKeepsEveryEntry) {
  THashList<int> list(2);
  // Sized once up front: the list holds pointers into this vector, so it must not reallocate.
  std::vector<int> values(1000);
  // Keys that share low bits, negative ones and a removal on the way.
  for (int i = 0; i < 1000; ++i) {
    values[static_cast<size_t>(i)] = i;
    // Odd i give 64, 192, 320 and so on, even i give 0, -2, -4 and so on, so no two keys are
    // equal.
    list.Add(i % 2 ? i * 64 : -i, &values[static_cast<size_t>(i)]);
    if (i == 500) {
      EXPECT_EQ(list.Remove(-2), &values[2]);
    }
  }
  EXPECT_EQ(list.Count(), 999u);
  EXPECT_GE(list.BucketCount(), 512u);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(list.Find(i % 2 ? i * 64 : -i), i == 2 ? nullptr : &values[static_cast<size_t>(i)]) << i;
  // 64 is still held by the entry for i = 1.
  EXPECT_THROW(list.Add(64, &values[0]), EHashList);
  for (int i = 1; i < 1000; i += 2) EXPECT_EQ(list.Remove(i * 64), &values[static_cast<size_t>(i)]);
  // The 500 odd entries are gone from the 999.
  EXPECT_EQ(list.Count(), 499u);
  EXPECT_EQ(list.Find(-998), &values[998]);
}

TEST(KeyedLists, MultiListKeepsInsertionOrder) {
  TMuteList mutes(8);
  // Add returns the new count; only the key matters here, so the item may be null.
  EXPECT_EQ(mutes.Add(nullptr, 30), 1u);
  EXPECT_EQ(mutes.Add(nullptr, 10), 2u);
  EXPECT_EQ(mutes.Add(nullptr, 20), 3u);
  EXPECT_THROW(mutes.Add(nullptr, 10), EHashList);
  mutes.Remove(10);
  ASSERT_EQ(mutes.Count(), 2u);
  EXPECT_EQ(mutes.KeyAt(0), 30);
  EXPECT_EQ(mutes.KeyAt(1), 20);
  EXPECT_TRUE(mutes.Exists(20));
  EXPECT_FALSE(mutes.Exists(10));
  // The peak of three entries stays after a removal has brought the count down to two.
  EXPECT_EQ(mutes.HighWater(), 3u);
}

}  // namespace
}  // namespace vx
