// TIniFile saves: each object writes only its own changes into the file as
// it is at the time of the save, so writers that opened the file at
// different times never undo each other's keys.
#include "process/ini_file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& section, const std::string& key) {
    vx::TIniFile ini;
    EXPECT_TRUE(ini.Open(path));
    return ini.ReadString(section, key, "<missing>");
  }

  vxtest::TempDir dir;
  std::string path = dir.File("server.ini");
};

TEST_F(IniFileTest, AnEarlierSnapshotKeepsWhatOthersWroteSince) {
  vxtest::WriteFile(path, "; kept\n[Main Config]\nBoundToIp=10.0.0.5\nTCPQueryPort=1\n");
  vx::TIniFile early;  // like the start-up's file, opened first and saved last
  ASSERT_TRUE(early.Open(path));
  {
    vx::TIniFile other;
    ASSERT_TRUE(other.Open(path));
    other.DeleteKey("Main Config", "BoundToIp");
    other.WriteString("Main Config", "BoundToIp1", "10.0.0.5");
    ASSERT_TRUE(other.UpdateFile());
  }
  early.WriteInteger("Main Config", "TCPQueryPort", 2);
  ASSERT_TRUE(early.UpdateFile());

  EXPECT_EQ(Read("Main Config", "BoundToIp"), "<missing>");
  EXPECT_EQ(Read("Main Config", "BoundToIp1"), "10.0.0.5");
  EXPECT_EQ(Read("Main Config", "TCPQueryPort"), "2");
  EXPECT_NE(vxtest::ReadFile(path).find("; kept"), std::string::npos);
  // After its save the object reads the file as written.
  EXPECT_EQ(early.ReadString("Main Config", "BoundToIp1", "<missing>"), "10.0.0.5");
}

TEST_F(IniFileTest, ADeletionAppliesToAKeyWrittenAfterTheSnapshot) {
  vx::TIniFile early;
  ASSERT_TRUE(early.Open(path));
  {
    vx::TIniFile other;
    ASSERT_TRUE(other.Open(path));
    other.WriteString("Main Config", "BoundToIp", "10.0.0.7");
  }  // the destructor saves what is pending
  EXPECT_EQ(Read("Main Config", "BoundToIp"), "10.0.0.7");
  early.DeleteKey("Main Config", "BoundToIp");
  ASSERT_TRUE(early.UpdateFile());
  EXPECT_EQ(Read("Main Config", "BoundToIp"), "<missing>");
}

TEST_F(IniFileTest, ASaveWithNothingNewLeavesTheFileAlone) {
  const std::string text = "[Main Config]\nTCPQueryPort = 51234\n";
  vxtest::WriteFile(path, text);
  vx::TIniFile ini;
  ASSERT_TRUE(ini.Open(path));
  ASSERT_TRUE(ini.UpdateFile());  // nothing pending
  ini.WriteString("Main Config", "TCPQueryPort", "51234");
  ASSERT_TRUE(ini.UpdateFile());  // the same value: the file stays as written by hand
  EXPECT_EQ(vxtest::ReadFile(path), text);
}

TEST(IniFileConcurrent, SavesFromManyThreadsLoseNoKey) {
  vxtest::TempDir dir;
  const std::string path = dir.File("server.ini");
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        vx::TIniFile ini;
        ASSERT_TRUE(ini.Open(path));
        ini.WriteInteger("T" + std::to_string(t), "k" + std::to_string(i), i);
        ASSERT_TRUE(ini.UpdateFile());
      }
    });
  for (auto& th : threads) th.join();
  vx::TIniFile ini;
  ASSERT_TRUE(ini.Open(path));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i)
      EXPECT_EQ(ini.ReadInteger("T" + std::to_string(t), "k" + std::to_string(i), -1), i) << t << "/" << i;
}

}  // namespace
