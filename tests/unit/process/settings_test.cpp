/*
 * Checks how values pass between server.ini and the global Settings: LoadSettings fills the fields
 * by the rules for each type, SaveBasicSettings writes them back, and ReadBindAddresses turns the
 * address keys into socket bindings. The fixture points Paths.IniPath at a temporary file and
 * resets the globals around each of its tests, because the functions under test share that state.
 * Results are mostly checked by opening the file afresh, so a test sees what reached the disk. The
 * name filter and the integer parser are tested directly, without a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "process/ini_file.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "test_support.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // BoundIP is set by ReadBindAddresses, so it is emptied here too and no address from an earlier
  // test is left in it.
  void SetUp() override {
    vx::ResetSettings();
    vx::Paths.IniPath = dir.File("server.ini");
    vx::Settings.BoundIP = "";
  }
  void TearDown() override { vx::ResetSettings(); }

  // Replaces the whole file with the text and loads it into the global Settings. It does not reset
  // them first, so a test that loads more than once calls ResetSettings in between. A failed
  // ASSERT in here leaves only this helper, not the calling test.
  void LoadFrom(const std::string& text) {
    vxtest::WriteFile(vx::Paths.IniPath, text);
    vx::TIniFile ini;
    ASSERT_TRUE(ini.Open(vx::Paths.IniPath));
    vx::LoadSettings(ini);
  }

  vxtest::TempDir dir;
};

// The "?" given as fallback tells a missing key from one written with an empty value, as
// AllowedClientNameChars is.
TEST_F(SettingsTest, AMissingFileGetsEveryBasicKeyWithItsDefault) {
  ASSERT_TRUE(vx::SaveBasicSettings());
  vx::TIniFile ini;
  ASSERT_TRUE(ini.Open(vx::Paths.IniPath));
  EXPECT_EQ(ini.ReadString("Main Config", "HTTPServer Port", "?"), "14534");
  EXPECT_EQ(ini.ReadString("Main Config", "HTTPServer Enabled", "?"), "1");
  // The key is spelled differently from the field ExternalIPDetection. Files hold it in this form,
  // so changing the string would lose the stored value.
  EXPECT_EQ(ini.ReadString("Main Config", "ExternalIPDectection", "?"), "1");
  EXPECT_EQ(ini.ReadString("Main Config", "DateTimeFormat", "?"), "dd-mm-yyyy hh:nn:ss");
  EXPECT_EQ(ini.ReadString("Main Config", "TCPQueryPort", "?"), "51234");
  EXPECT_EQ(ini.ReadString("Main Config", "AllowedClientNameChars", "?"), "");
  EXPECT_EQ(ini.ReadString("Main Config", "DisAllowedClientNameChars", "?"), "()[]{}");
  EXPECT_EQ(ini.ReadString("WebPost", "AdminEmail", "?"), "na");
  EXPECT_EQ(ini.ReadString("WebPost", "ISPLinkURL", "?"), "na");
  EXPECT_EQ(ini.ReadString("WebPost", "ISPName", "?"), "Private");
  EXPECT_EQ(ini.ReadString("WebPost", "ISPCountryNumber", "?"), "0");
  EXPECT_EQ(ini.ReadString("WebPost", "Enabled", "?"), "1");
  EXPECT_EQ(ini.ReadString("WebPost", "PostURL", "?"), "");
  EXPECT_EQ(ini.ReadString("WebPost", "ListPublic", "?"), "1");
  EXPECT_EQ(ini.ReadString("WebPost", "UserAgent", "?"), "voxtrel");
  for (const char* key : {"access_r", "access_u", "channel_registerred", "channel_unregisterred", "sa", "chat",
                          "kick_server", "kick_channel"})
    EXPECT_EQ(ini.ReadString("log", key, "?"), "0") << key;
  EXPECT_EQ(ini.ReadString("Spam", "max_commands", "?"), "10");
  EXPECT_EQ(ini.ReadString("Spam", "in_seconds", "?"), "2");
  // Read-only keys are never written by the save.
  EXPECT_FALSE(ini.KeyExists("Main Config", "TrayIdent"));
  EXPECT_FALSE(ini.KeyExists("ISP", "GFX URL"));
}

// An unreadable number gives way to the default instead of failing the load, and the save then
// writes the value in use, not the text that was read.
TEST_F(SettingsTest, ValuesRoundTripWithTheirTypeRules) {
  LoadFrom(
      "; a comment we keep\n"
      "[Main Config]\n"
      "TCPQueryPort=abc\n"
      "HTTPServer Port=$1F90\n"
      "HTTPServer Enabled=0\n"
      "ExternalIPDectection=yes\n"
      "Unknown Key=kept\n"
      "[WebPost]\n"
      "ISPName=  An ISP name that is much longer than twenty-nine characters  \n"
      "ISPCountryNumber=0x10\n"
      "AdminEmail=  admin@example.org  \n"
      "[log]\n"
      "kick_server=1\n"
      "kick_channel=0\n"
      "chat=7\n"
      "[Spam]\n"
      "max_commands=99999999999999999999\n"
      "in_seconds=-3\n"
      "[ISP]\n"
      "GFX URL=http://gfx\n");
  EXPECT_EQ(vx::Settings.TCPQueryPort, 51234);  // not an integer: default
  EXPECT_EQ(vx::Settings.HTTPServerPort, 8080);  // "$" hexadecimal
  EXPECT_FALSE(vx::Settings.HTTPServerEnabled);
  EXPECT_TRUE(vx::Settings.ExternalIPDetection);  // "yes" is no integer: default
  // Blanks are trimmed before the cut to 29: cutting first would spend two of the 29 on the
  // leading blanks and leave 27 characters.
  EXPECT_EQ(vx::Settings.ISPName.Get(), "An ISP name that is much long");
  EXPECT_EQ(vx::Settings.ISPName.Get().size(), 29u);
  EXPECT_EQ(vx::Settings.ISPCountryNumber, 16);
  EXPECT_EQ(vx::Settings.AdminEmail.Get(), "admin@example.org");
  EXPECT_TRUE(vx::Settings.LogServerKick);
  EXPECT_FALSE(vx::Settings.LogChannelKick);
  // A switch is on for an integer other than 0, such as 7; the save below turns it into 1.
  EXPECT_TRUE(vx::Settings.LogChat);
  EXPECT_EQ(vx::Settings.SpamMaxCommands, 10);  // out of range: default
  // A negative number is taken as it stands here; this key has no lower bound at load.
  EXPECT_EQ(vx::Settings.SpamInSeconds, -3);
  EXPECT_EQ(vx::Settings.GFXURL.Get(), "http://gfx");

  ASSERT_TRUE(vx::SaveBasicSettings());
  const std::string text = vxtest::ReadFile(vx::Paths.IniPath);
  EXPECT_NE(text.find("; a comment we keep"), std::string::npos);
  EXPECT_NE(text.find("Unknown Key=kept"), std::string::npos);
  // The unreadable "abc" has been replaced by the default that was in use.
  EXPECT_NE(text.find("TCPQueryPort=51234"), std::string::npos);
  EXPECT_NE(text.find("ISPName=An ISP name that is much long\n"), std::string::npos);
  EXPECT_NE(text.find("kick_server=1"), std::string::npos);
  EXPECT_NE(text.find("kick_channel=0"), std::string::npos);
  EXPECT_NE(text.find("chat=1"), std::string::npos);
  EXPECT_NE(text.find("HTTPServer Enabled=0"), std::string::npos);
}

// The save does not create missing folders; it reports the failure through its result.
TEST_F(SettingsTest, SaveReportsAnUnwritableFile) {
  vx::Paths.IniPath = dir.File("no/such/dir/server.ini");
  EXPECT_FALSE(vx::SaveBasicSettings());
}

// server.ini may hold the database password: a save keeps the access
// rights the administrator gave the file.
TEST_F(SettingsTest, SavingKeepsTheFilesAccessRights) {
  vxtest::WriteFile(vx::Paths.IniPath, "[DBEXPRESS]\nPassword=secret\n");
  ASSERT_EQ(chmod(vx::Paths.IniPath.c_str(), 0600), 0);
  ASSERT_TRUE(vx::SaveBasicSettings());
  struct stat st {};
  ASSERT_EQ(stat(vx::Paths.IniPath.c_str(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(vxtest::ReadFile(vx::Paths.IniPath).find("Password=secret"), std::string::npos);
}

// Numbering starts at 1 and ends at the first missing key: with 3 absent, the address under 4 is
// not read.
TEST_F(SettingsTest, BindAddressesFromNumberedKeysStopAtTheFirstGap) {
  vxtest::WriteFile(vx::Paths.IniPath,
                    "[Main Config]\nBoundToIp1=127.0.0.2\nBoundToIp2= 127.0.0.3 \nBoundToIp4=127.0.0.5\n");
  std::vector<vx::TSocketBinding> b;
  vx::ReadBindAddresses(9000, b);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].IP, "127.0.0.2");
  EXPECT_EQ(b[1].IP, "127.0.0.3");
  // The port comes from the argument, the same for each address; the keys hold addresses only.
  EXPECT_EQ(b[1].Port, 9000);
  // The first address of the list also becomes the global BoundIP.
  EXPECT_EQ(vx::Settings.BoundIP.Get(), "127.0.0.2");
}

TEST_F(SettingsTest, SingleBoundToIpIsRewrittenAsBoundToIp1) {
  vxtest::WriteFile(vx::Paths.IniPath, "[Main Config]\nBoundToIp=10.0.0.5\nBoundToIp1=10.0.0.9\n");
  std::vector<vx::TSocketBinding> b;
  vx::ReadBindAddresses(8767, b);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].IP, "10.0.0.5");
  vx::TIniFile ini;
  ASSERT_TRUE(ini.Open(vx::Paths.IniPath));
  EXPECT_FALSE(ini.KeyExists("Main Config", "BoundToIp"));
  EXPECT_EQ(ini.ReadString("Main Config", "BoundToIp1", ""), "10.0.0.5");
}

// Starts without a file. The call creates it with a blank BoundToIp1, and a blank address adds no
// binding.
TEST_F(SettingsTest, NoBindKeysLeaveTheBindingsAndWriteAnEmptyKey) {
  std::vector<vx::TSocketBinding> b;
  vx::ReadBindAddresses(8767, b);
  EXPECT_TRUE(b.empty());
  vx::TIniFile ini;
  ASSERT_TRUE(ini.Open(vx::Paths.IniPath));
  EXPECT_TRUE(ini.KeyExists("Main Config", "BoundToIp1"));
  EXPECT_EQ(ini.ReadString("Main Config", "BoundToIp1", "?"), "");
}

// The result lists the refused characters in the order of the name. Case is ignored: "B" passes
// the allowed "abc", and "XY" refuses "xy". An empty allowed list permits everything but the
// disallowed characters, while a filled one refuses what it lacks, as "d!" shows.
TEST_F(SettingsTest, InvalidNameChars) {
  struct Case {
    const char* allowed;
    const char* disallowed;
    const char* name;
    const char* bad;
  };
  const Case cases[] = {
      {"abc", "()[]{}", "Bad!", "d!"},
      {"", "()[]{}", "[x](y)", "[]()"},
      {"", "()[]{}", "plain", ""},
      {"", "", "[any]", ""},
      {"", "XY", "axy", "xy"},
  };
  for (const Case& c : cases) {
    vx::Settings.AllowedClientNameChars = c.allowed;
    vx::Settings.DisAllowedClientNameChars = c.disallowed;
    EXPECT_EQ(vx::InvalidNameChars(c.name), c.bad) << c.name;
  }
}

// Both "$" and "0x" introduce hexadecimal, so "$ff" is 255 and "0x1A" is 26. Blanks around the
// number are ignored, but a prefix without digits or trailing letters make the whole text invalid.
TEST(ConfigInteger, Forms) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  };
  const Case cases[] = {{"42", true, 42},     {"-7", true, -7},  {"$ff", true, 255}, {"0x1A", true, 26},
                        {"", false, 0},       {"abc", false, 0}, {"12x", false, 0},  {"0x", false, 0},
                        {" 15 ", true, 15}};
  for (const Case& c : cases) {
    long long v = 0;
    EXPECT_EQ(vx::ParseConfigInteger(c.text, v), c.ok) << c.text;
    // After a failure the content of v is left open, so only the result is checked.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// The two periods have different lower bounds: the first round may be 0, the repeated one must be
// at least 1. Values below that fall back to 150 and 300. "$3C" is read as 60.
TEST_F(SettingsTest, WebListHostAndRoundPeriodHaveDefaultsAndBounds) {
  ASSERT_TRUE(vx::SaveBasicSettings());
  {
    vx::TIniFile ini;
    ASSERT_TRUE(ini.Open(vx::Paths.IniPath));
    EXPECT_EQ(ini.ReadString("WebPost", "ListHost", "?"), "weblist.voxtrel.example.org");
    EXPECT_EQ(ini.ReadString("WebPost", "FirstRoundSeconds", "?"), "150");
    EXPECT_EQ(ini.ReadString("WebPost", "RoundSeconds", "?"), "300");
  }
  const struct {
    const char* text;
    std::string host;
    int first, round;
  } cases[] = {
      {"ListHost=  list.example  \nFirstRoundSeconds=0\nRoundSeconds=1\n", "list.example", 0, 1},
      {"FirstRoundSeconds=soon\nRoundSeconds=$3C\n", "weblist.voxtrel.example.org", 150, 60},
      {"ListHost=\nFirstRoundSeconds=-1\nRoundSeconds=0\n", "", 150, 300},
  };
  for (const auto& c : cases) {
    // Without this a value from the case before could pass for the default.
    vx::ResetSettings();
    LoadFrom(std::string("[WebPost]\n") + c.text);
    EXPECT_EQ(vx::Settings.WebListHost.Get(), c.host) << c.text;
    EXPECT_EQ(vx::Settings.WebListFirstRoundSeconds, c.first) << c.text;
    EXPECT_EQ(vx::Settings.WebListRoundSeconds, c.round) << c.text;
  }
  // A blank host stays blank through the save.
  ASSERT_TRUE(vx::SaveBasicSettings());
  // The reset puts the default host back, so the blank one found afterwards can only come from the
  // file. The file is read in full before LoadFrom writes it again.
  vx::ResetSettings();
  LoadFrom(vxtest::ReadFile(vx::Paths.IniPath));
  EXPECT_EQ(vx::Settings.WebListHost.Get(), "");
}

}  // namespace

namespace {

// The hash cost is read, never below the recommended minimum: a lower value
// is raised to it with a log line, a higher one is taken, a missing or
// unreadable one keeps the default.
TEST_F(SettingsTest, PasswordHashCostIsNeverBelowTheMinimum) {
  // The field logged tells whether a line about the minimum is expected. A number that is too low
  // gives one, even -5; text such as "lots" counts as no value and keeps the default silently.
  struct Case {
    const char* text;
    int memoryKiB, passes;
    bool logged;
  } cases[] = {
      {"", 19456, 2, false},
      {"PasswordHashMemoryKiB=65536\nPasswordHashPasses=3\n", 65536, 3, false},
      {"PasswordHashMemoryKiB=1024\nPasswordHashPasses=1\n", 19456, 2, true},
      {"PasswordHashMemoryKiB=-5\nPasswordHashPasses=0\n", 19456, 2, true},
      {"PasswordHashMemoryKiB=lots\n", 19456, 2, false},
  };
  for (const Case& c : cases) {
    vx::ResetSettings();
    const std::string log = dir.File("cost.log");
    // Each case starts with a new log, so a line from an earlier case cannot satisfy the search.
    std::remove(log.c_str());
    // The log has to exist before the load, which writes the line, and is closed before the file
    // is read back.
    vx::CreateLog(vx::Paths.IniPath, log);
    LoadFrom(std::string("[Main Config]\n") + c.text);
    vx::DestroyLog();
    EXPECT_EQ(vx::Settings.PasswordHashMemoryKiB, c.memoryKiB) << c.text;
    EXPECT_EQ(vx::Settings.PasswordHashPasses, c.passes) << c.text;
    const std::string written = vxtest::ReadFile(log);
    EXPECT_EQ(written.find("is below the minimum") != std::string::npos, c.logged) << c.text << written;
    if (c.logged) {
      EXPECT_NE(written.find("PasswordHashMemoryKiB"), std::string::npos) << written;
    }
  }
  // Read only: a save does not write them into the file.
  ASSERT_TRUE(vx::SaveBasicSettings());
  vx::TIniFile ini;
  ASSERT_TRUE(ini.Open(vx::Paths.IniPath));
  // Passes is the key to look for: the last case left PasswordHashMemoryKiB in the file itself, so
  // its presence would prove nothing about the save.
  EXPECT_EQ(ini.ReadString("Main Config", "PasswordHashPasses", "?"), "?");
}

}  // namespace
