// The player lists (after a login, after a channel-tree change, after a
// clan/public switch) all go out in packets of at most ten 44-byte entries;
// a list that splits wrongly loses or repeats players on the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_io.h"
#include "model/client.h"
#include "session/voice_server.h"

namespace vx {
namespace {

TEST(PlayerListPackets, SplitsIntoTenEntryPacketsInOrderAddressedToTheReceiver) {
  TClient to;
  to.PlayerID = 77;
  to.ConnectionID = 0xABCD;
  struct TCase {
    size_t players;
    std::vector<uint32_t> counts;
  };
  for (const TCase& c : {TCase{0, {}}, TCase{1, {1}}, TCase{10, {10}}, TCase{11, {10, 1}}, TCase{25, {10, 10, 5}}}) {
    std::vector<TClient> records(c.players);
    std::vector<const TClient*> list;
    for (size_t i = 0; i < c.players; ++i) {
      records[i].PlayerID = static_cast<int32_t>(100 + i);
      records[i].NickName = "p" + std::to_string(i);
      list.push_back(&records[i]);
    }
    const std::vector<PacketPtr> packets = TVoiceServer::PlayerListPackets(to, kCmdPlayersInSwitchedChannel, list);
    ASSERT_EQ(packets.size(), c.counts.size()) << c.players;
    size_t next = 0;
    for (size_t k = 0; k < packets.size(); ++k) {
      const TPacket& p = *packets[k];
      EXPECT_EQ(p.Type(), kCmdPlayersInSwitchedChannel);
      EXPECT_EQ(p.U32At(kOffPlayerID), 77u);
      EXPECT_EQ(p.Size(), 24u + 4 + 10 * kPlayerEntryBytes);
      ASSERT_EQ(p.U32At(24), c.counts[k]);
      for (uint32_t e = 0; e < c.counts[k]; ++e, ++next) {
        const uint8_t* entry = p.Data() + 28 + kPlayerEntryBytes * e;
        EXPECT_EQ(GetLE32(entry), 100 + next);
        EXPECT_EQ(GetShortString(entry + 14, 29), "p" + std::to_string(next));
      }
    }
    EXPECT_EQ(next, c.players);
  }
}

}  // namespace
}  // namespace vx
