// A virtual server run in the test's own process, on a real SQLite file and
// a free loopback port, so a test can hold the storage lock or place a
// player record exactly where it needs them: the external command block's
// results, late commands naming a player id that changed hands, and the
// player lists left when the server sends everybody away.
#include "vserver/server_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "in_process_server.h"
#include "model/channels.h"
#include "model/clients.h"
#include "test_support.h"
#include "transport/packet_buffer.h"

using namespace std::chrono_literals;

namespace vx {
namespace {

class ServerObjectThreaded : public InProcessServer {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartServer()); }

  // A connected player in the default channel, as a finished login leaves
  // it; its connection never times out during a test.
  int32_t AddPlayer(uint32_t connectionID) {
    TClientsLock clientsLock(*server->Clients());
    TChannelsLock channelsLock(*server->Channels());
    TClientPtr c = NewClient();
    c->PlayerID = server->Clients()->NextPlayerID();
    c->ConnectionID = connectionID;
    c->NickName = "P" + std::to_string(c->PlayerID);
    c->LoggedIn = 1;
    TChannel* channel = server->Channels()->GetDefaultChannelAsPointer();
    c->ChannelID = channel->ID;
    const int32_t id = c->PlayerID;
    server->PacketBuffer()->AddConnection(static_cast<uint32_t>(id), connectionID, "127.0.0.1", 1, 9, "127.0.0.1");
    server->PacketBuffer()->WithConnection(static_cast<uint32_t>(id),
                                           [](TSingleConnection* conn) { conn->State = csConnected; });
    TClient* player = server->Clients()->AddClient(std::move(c));
    server->Channels()->ClientJoinedChannel(channel, player);
    return id;
  }
  // Whether the player is still there and not marked removed.
  bool Present(int32_t id) {
    TClientsLock lock(*server->Clients());
    const TClient* p = server->Clients()->GetClient(id);
    return p && !p->Removed;
  }
  uint16_t Privileges(int32_t id) {
    TClientsLock lock(*server->Clients());
    const TClient* p = server->Clients()->GetClient(id);
    return p ? p->PlayerPrivileges : 0;
  }
};

TEST_F(ServerObjectThreaded, ACallerNeverReadsTheResultOfACommandThatTimedOutBeforeIt) {
  std::optional<TStorageLock> hold;
  hold.emplace(*db);  // the listener's next storage access waits for this

  // The listener takes the command and stays in it, past its caller's wait.
  EXPECT_EQ(server->RunExternalCommand(TNotifyChangedServerProperties{}, 200), rcTimedOut);

  // The next command is posted while the first one is still running.
  std::atomic<bool> done{false};
  int32_t moved = 0;
  std::thread mover([&] {
    const TMoveClientToChannel move{999, 1};  // no such channel
    moved = server->RunExternalCommand(move, 10000);
    done = true;
  });
  ASSERT_TRUE(vxtest::WaitUntil([&] { return server->CommandBlock().HasPending(); }, 10s));

  // Once the first command is finished, the listener's way to its next
  // event goes through the packet buffer's lock: held here for a while, so
  // the move's caller cannot mistake the first result for its own by luck
  // of timing.
  std::atomic<bool> holding{false};
  std::thread blocker([&] {
    server->PacketBuffer()->WithConnection(0, [&](TSingleConnection*) {
      holding = true;
      vxtest::WaitUntil([&] { return done.load(); }, 1500ms);
    });
  });
  ASSERT_TRUE(vxtest::WaitUntil([&] { return holding.load(); }, 10s));
  hold.reset();
  mover.join();
  blocker.join();
  // The first command still ran, and its result (0) did not answer the move.
  EXPECT_EQ(moved, -102);
}

TEST_F(ServerObjectThreaded, ALateCommandForAnIdThatChangedHandsReachesNobody) {
  const int32_t id = AddPlayer(1111);
  TKickPlayer kick;
  kick.playerID = id;
  TSetUserPrivilege privilege;
  privilege.playerID = id;
  privilege.privileges = ppAllowRegistration;
  // Looked up when the id belonged to an earlier player (session key 2222).
  kick.connectionID = privilege.connectionID = 2222;
  for (const TExternalCommand& c : {TExternalCommand(privilege), TExternalCommand(kick)}) {
    EXPECT_EQ(server->RunExternalCommand(c, 5000), -100) << int(KindOf(c));
    EXPECT_TRUE(Present(id));
    EXPECT_EQ(Privileges(id), 0);
  }
  // The same commands for the player who holds the id now.
  privilege.connectionID = 1111;
  EXPECT_EQ(server->RunExternalCommand(privilege, 5000), 0);
  EXPECT_EQ(Privileges(id), ppAllowRegistration);
  kick.connectionID = 1111;
  EXPECT_EQ(server->RunExternalCommand(kick, 5000), 0);
  EXPECT_FALSE(Present(id));
}

TEST_F(ServerObjectThreaded, SendingEveryoneAwayEmptiesTheChannelsPlayerLists) {
  AddPlayer(1);
  AddPlayer(2);
  {
    TClientsLock lock(*server->Clients());
    server->RemoveAllClients();
    EXPECT_EQ(server->Clients()->Players.Count(), 0u);
  }
  // The records are freed: no channel may still list them.
  TChannelsLock lock(*server->Channels());
  for (size_t i = 0; i < server->Channels()->Channels.Count(); ++i)
    EXPECT_EQ(server->Channels()->Channels.Item(i)->Players.Count(), 0u) << server->Channels()->Channels.Item(i)->Name;
}

}  // namespace
}  // namespace vx
