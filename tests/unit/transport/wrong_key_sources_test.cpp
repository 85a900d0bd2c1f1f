// The table of sources that send wrong connection keys: the limit, the
// window, the length of the block, and what a flood of forged sources can
// and cannot do to it.
#include "transport/wrong_key_sources.h"

#include <gtest/gtest.h>

#include <string>

using namespace vx;

namespace {

constexpr int64_t kT0 = 5000000;
const std::string kGuesser = "10.6.6.6";

}  // namespace

TEST(WrongKeySources, MoreThanThirtyTwoWithinFiveSecondsBlockForAMinuteOnce) {
  TWrongKeySources t;
  EXPECT_FALSE(t.Blocked(kGuesser, 7000, kT0));
  for (int i = 0; i < TWrongKeySources::kLimit; ++i) EXPECT_FALSE(t.Count(kGuesser, 7000, kT0 + i)) << i;
  EXPECT_FALSE(t.Blocked(kGuesser, 7000, kT0 + 100));
  EXPECT_TRUE(t.Count(kGuesser, 7000, kT0 + 100)) << "the 33rd starts the block";
  EXPECT_TRUE(t.Blocked(kGuesser, 7000, kT0 + 100));
  // Further wrong keys neither start the block again nor make it longer.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(t.Count(kGuesser, 7000, kT0 + 200 + i));
  EXPECT_TRUE(t.Blocked(kGuesser, 7000, kT0 + 100 + TWrongKeySources::kBlockMs - 1));
  EXPECT_FALSE(t.Blocked(kGuesser, 7000, kT0 + 100 + TWrongKeySources::kBlockMs));
  // Only that source: another port of the host, another host.
  EXPECT_FALSE(t.Blocked(kGuesser, 7001, kT0 + 200));
  EXPECT_FALSE(t.Blocked("10.6.6.7", 7000, kT0 + 200));
}

TEST(WrongKeySources, AFewWrongKeysPerWindowNeverBlock) {
  TWrongKeySources t;
  // 32 in each 5-second window, for ten windows: a client's stragglers
  // after a reconnect, however often.
  for (int w = 0; w < 10; ++w)
    for (int i = 0; i < TWrongKeySources::kLimit; ++i)
      EXPECT_FALSE(t.Count(kGuesser, 7000, kT0 + w * TWrongKeySources::kWindowMs + i));
  EXPECT_FALSE(t.Blocked(kGuesser, 7000, kT0 + 10 * TWrongKeySources::kWindowMs));
}

// Forged sources, each sending one wrong key, do not hide a guesser that
// sends at a like rate: a full set gives up the entries that counted least,
// the table's size never changes, and the guesser is still blocked. (A
// flood far faster than the guesser can push its counter out; but a sender
// that can forge addresses can guess from forged addresses anyway.)
TEST(WrongKeySources, AFloodOfForgedSourcesNeitherGrowsTheTableNorHidesAGuesser) {
  TWrongKeySources t;
  int blocks = 0;
  int64_t now = kT0;
  for (uint32_t i = 0; i < 200000; ++i) {
    const std::string forged =
        "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    if (t.Count(forged, static_cast<uint16_t>(1024 + i % 60000), now)) ++blocks;
    if (i % 100 == 0 && t.Count(kGuesser, 7000, now)) ++blocks;
    if (i % 1000 == 0) ++now;
  }
  EXPECT_EQ(blocks, 1) << "the guesser alone is blocked";
  EXPECT_TRUE(t.Blocked(kGuesser, 7000, now));
  EXPECT_EQ(TWrongKeySources::Capacity(), TWrongKeySources::kSets * TWrongKeySources::kWays);
}
