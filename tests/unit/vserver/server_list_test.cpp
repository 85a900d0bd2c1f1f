// The server list's look-ups by id and by port, which go through indexes
// once a server runs and through the servers still starting before: they
// must answer as a walk along the list in its order would.
#include "vserver/server_list.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "vserver/server_object.h"

namespace vx {
namespace {

// Servers that are never started: the test sets what a start would (id,
// port, Running) by hand, in the order a start does.
class ServerListTest : public ::testing::Test {
 protected:
  // Registered as a start does it, then given the id it was started with
  // (a new server, registered under 0, learns its id later).
  TServerObject& Listed(size_t i, int32_t registeredID) {
    TServerObject& s = *servers[i];
    EXPECT_TRUE(list->RegisterServer(&s, registeredID));
    s.ServerID = registeredID;
    return s;
  }
  static void Runs(TServerObject& s, int32_t id, int port) {
    s.ServerID = id;
    s.UDPPort = port;
    s.Running = true;
  }

  std::array<std::unique_ptr<TServerObject>, 4> servers{
      std::make_unique<TServerObject>(nullptr), std::make_unique<TServerObject>(nullptr),
      std::make_unique<TServerObject>(nullptr), std::make_unique<TServerObject>(nullptr)};
  // Made after the servers, so it goes first: its end stops what it lists.
  std::unique_ptr<TServerList> list = std::make_unique<TServerList>();
};

TEST_F(ServerListTest, LookUpsFindStartingAndRunningServersInListOrder) {
  // A new server is registered under id 0 and learns its id while it
  // starts; it is found under that id before and after it runs.
  TServerObject& fresh = Listed(0, 0);
  EXPECT_EQ(list->FindServer(0), &fresh);
  fresh.ServerID = 7;
  EXPECT_EQ(list->FindServer(7), &fresh);
  EXPECT_EQ(list->FindServer(0), nullptr);
  Runs(fresh, 7, 9001);
  EXPECT_EQ(list->FindServer(7), &fresh);
  EXPECT_EQ(list->FindServerByText(" 7 "), &fresh);

  // An id that is listed, starting or running, is refused a second time.
  EXPECT_FALSE(list->RegisterServer(servers[3].get(), 7));
  TServerObject& second = Listed(1, 8);
  EXPECT_FALSE(list->RegisterServer(servers[3].get(), 8));
  Runs(second, 8, 9002);

  // Two servers on one port (the second one's bind would fail): the first
  // listed comes first, whichever of them is indexed.
  TServerObject& third = Listed(2, 9);
  third.UDPPort = 9001;
  EXPECT_EQ(list->ServersOnPort(9001), (std::vector<TServerObject*>{&fresh, &third}));
  Runs(third, 9, 9001);
  EXPECT_EQ(list->ServersOnPort(9001), (std::vector<TServerObject*>{&fresh, &third}));
  EXPECT_EQ(list->ServersOnPort(9002), (std::vector<TServerObject*>{&second}));
  EXPECT_TRUE(list->ServersOnPort(9003).empty());
  EXPECT_EQ(list->FindServer(12345), nullptr);

  std::vector<TServerObject*> all;
  list->CopyServers(all);
  EXPECT_EQ(all, (std::vector<TServerObject*>{&fresh, &second, &third}));
  const auto listed = list->ListServers();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].first, "8");
  EXPECT_EQ(listed[1].second, &second);
}

TEST_F(ServerListTest, AServerTakenOutIsFoundNowhereAndItsIdIsFreeAgain) {
  TServerObject& a = Listed(0, 5);
  Runs(a, 5, 9005);
  TServerObject& b = Listed(1, 0);  // still starting when taken out
  b.ServerID = 6;
  b.UDPPort = 9006;
  list->UnregisterServer(&a);
  list->UnregisterServer(&b);
  list->UnregisterServer(&b);  // twice is harmless
  EXPECT_EQ(list->FindServer(5), nullptr);
  EXPECT_EQ(list->FindServer(6), nullptr);
  EXPECT_TRUE(list->ServersOnPort(9005).empty());
  EXPECT_TRUE(list->ServersOnPort(9006).empty());
  EXPECT_EQ(list->Count(), 0u);
  Listed(2, 5);
  EXPECT_EQ(list->FindServer(5), servers[2].get());

  // A stop by id takes only that server; a stop of all takes the rest.
  Runs(*servers[2], 5, 9005);
  TServerObject& d = Listed(3, 11);
  Runs(d, 11, 9011);
  list->StopServer(5);
  EXPECT_EQ(list->FindServer(5), nullptr);
  EXPECT_EQ(list->FindServer(11), &d);
  EXPECT_FALSE(servers[2]->Running);
  list->CloseAndStopAll();
  EXPECT_EQ(list->Count(), 0u);
  EXPECT_FALSE(d.Running);
  EXPECT_FALSE(list->RegisterServer(servers[0].get(), 0));  // closed
}

}  // namespace
}  // namespace vx
