// Several threads changing and reading one channel tree: each holds the
// tree's lock across its calls, as every caller does, and the storage lock is
// taken only inside it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "channels_db_fixture.h"

namespace vx {
namespace {

class ChannelTreeConcurrentTest : public ModelDbTest {};

TEST_F(ChannelTreeConcurrentTest, ConcurrentAddsAndLookupsKeepEveryChannel) {
  ASSERT_TRUE(channels->LoadChannels());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every other channel is registered and so written under the
        // storage lock while the tree's lock is held.
        const uint16_t flags = (i % 2) ? cfUnregistered : 0;
        TChannelsLock lock(*channels);
        const int32_t id = channels->AddChannel(Channel("T" + std::to_string(t) + "-" + std::to_string(i), flags));
        EXPECT_GT(id, 0);
        EXPECT_EQ(channels->GetDefaultChannel(), 1);
        const TChannel* c = channels->GetChannel(id);
        EXPECT_TRUE(c && c->ID == id);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(channels->Channels.Count(), 1u + kThreads * kPerThread);
  EXPECT_EQ(channels->LastID(), 1 + kThreads * kPerThread);
  EXPECT_EQ(ChannelRows(), 1 + kThreads * ((kPerThread + 1) / 2));
  EXPECT_FALSE(channels->Locked());
}

}  // namespace
}  // namespace vx
