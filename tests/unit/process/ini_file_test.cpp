// TIniFile saves: each object writes only its own changes into the file as
// it is at the time of the save, so writers that opened the file at
// different times never undo each other's keys.
#include "process/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// server.ini as a symbolic link (to a file kept under version control or on
// another disk, say): a save changes the file the link points to, keeps its
// access rights and leaves the link in place. A file planted under a
// predictable temporary name is neither written through nor renamed in.
TEST_F(IniFileTest, ASaveWritesThroughASymbolicLinkAndKeepsTheTargetsMode) {
  namespace fs = std::filesystem;
  fs::create_directory(dir.File("conf"));
  const std::string real = dir.File("conf/real.ini");
  vxtest::WriteFile(real, "; mine\n[Main Config]\nTCPQueryPort=1\n");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A chain: server.ini -> link.ini -> conf/real.ini, each relative to its folder.
  fs::create_symlink("conf/real.ini", dir.File("link.ini"));
  fs::create_symlink("link.ini", path);
  vxtest::WriteFile(dir.File("victim"), "untouched");
  for (const std::string& name : {path + ".tmp", real + ".tmp"}) fs::create_symlink(dir.File("victim"), name);

  vx::TIniFile ini;
  ASSERT_TRUE(ini.Open(path));
  ini.WriteInteger("Main Config", "TCPQueryPort", 2);
  ASSERT_TRUE(ini.UpdateFile());

  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), "link.ini");
  EXPECT_TRUE(fs::is_symlink(dir.File("link.ini")));
  const std::string text = vxtest::ReadFile(real);
  EXPECT_NE(text.find("TCPQueryPort=2"), std::string::npos) << text;
  EXPECT_NE(text.find("; mine"), std::string::npos) << text;
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(vxtest::ReadFile(dir.File("victim")), "untouched");
  // Nothing left behind beside the target but the planted links.
  for (const auto& e : fs::directory_iterator(dir.File("conf")))
    EXPECT_TRUE(e.path() == real || e.path() == real + ".tmp") << e.path();
  EXPECT_EQ(Read("Main Config", "TCPQueryPort"), "2");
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
