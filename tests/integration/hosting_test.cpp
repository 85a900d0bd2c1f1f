// A process that hosts many virtual servers: its threads say who they are,
// and it takes the descriptors the system allows.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "query_client.h"

namespace vxtest {
namespace {

// The names of the process's threads, as `top -H` and `perf` show them.
std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(f, name)) names.insert(name);
  }
  closedir(d);
  return names;
}

bool HasThreadOf(pid_t pid, const std::string& prefix) {
  for (const std::string& n : ThreadNames(pid))
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(QueryTest, EveryThreadIsNamedForItsRoleAndItsServer) {
  const int udp = FreeUdpPort();
  auto c = Super();
  ASSERT_EQ(c->Command("serveradd " + std::to_string(udp)), "OK\r\n");
  const pid_t pid = server.Pid();
  std::multiset<std::string> names;
  // The query connection's thread names itself as it starts; wait for it.
  ASSERT_TRUE(WaitUntil([&] {
    names = ThreadNames(pid);
    return names.count("vx-query-conn") >= 1;
  })) << ::testing::PrintToString(names);
  for (const char* name : {"vx1-listen", "vx1-send", "vx1-udp0", "vx2-listen", "vx2-send", "vx2-udp0", "vx-query"})
    EXPECT_EQ(names.count(name), 1u) << name;
  // A stopped server's threads are gone with it; the other's stay.
  ASSERT_EQ(c->Command("serverstop " + std::to_string(udp)), "OK\r\n");
  EXPECT_TRUE(WaitUntil([&] { return !HasThreadOf(pid, "vx2-"); }));
  EXPECT_TRUE(HasThreadOf(pid, "vx1-listen"));
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// A host of ten thousand servers must stay within the descriptors it may
// have: each server costs its one socket, and gives it back when it stops.
TEST_F(QueryTest, AnAddedServerHoldsOneDescriptorAndAStoppedOneGivesItBack) {
  auto c = Super();
  const pid_t pid = server.Pid();
  const size_t before = OpenDescriptors(pid);
  const int first = FreeUdpPort(), second = FreeUdpPort();
  ASSERT_EQ(c->Command("serveradd " + std::to_string(first)), "OK\r\n");
  ASSERT_EQ(c->Command("serveradd " + std::to_string(second)), "OK\r\n");
  size_t now = 0;
  EXPECT_TRUE(WaitUntil([&] { return (now = OpenDescriptors(pid)) == before + 2; })) << before << " -> " << now;
  ASSERT_EQ(c->Command("serverstop " + std::to_string(first)), "OK\r\n");
  EXPECT_TRUE(WaitUntil([&] { return (now = OpenDescriptors(pid)) == before + 1; })) << before << " -> " << now;
}

TEST(Hosting, TheWebAdministrationThreadIsNamedToo) {
  ServerConfig c;
  c.iniText = "[Main Config]\nTCPQueryPort=0\nHTTPServer Port=" + std::to_string(FreeTcpPort()) + "\n";
  c.extraArgs = {"-httpdocs=" + SourceDir() + "/httpdocs", "-tcpquerydocs=" + SourceDir() + "/tcpquerydocs"};
  TestServer server(c);
  ASSERT_TRUE(server.Start()) << server.LogText();
  EXPECT_TRUE(WaitUntil([&] { return ThreadNames(server.Pid()).count("vx-web") >= 1; }));
}

TEST_F(QueryTest, TheSoftOpenFileLimitIsRaisedToTheHardOneAndLogged) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  const std::string hard = mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max);
  EXPECT_EQ(server.CountLog("open file limit: " + hard), 1u) << server.LogText();
  // What the running process has, as the kernel reports it.
  std::ifstream limits("/proc/" + std::to_string(server.Pid()) + "/limits");
  std::string line;
  bool found = false;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, max;
    fields >> soft >> max;
    EXPECT_EQ(soft, max);
    found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vxtest
