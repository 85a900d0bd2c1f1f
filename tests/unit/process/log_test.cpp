/*
 * Checks the log file from filter settings to the bytes on disk, then the conversion of dates to
 * and from database text. Filters come from an ini file or are set directly as masks, and a
 * message must pass both its type and its depth. Tests that inspect the whole file let the log
 * object go out of scope first, because its destruction writes the closing banner. One test writes
 * from several threads to a shared log.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/datetime.h"
#include "process/log.h"
#include "test_support.h"

namespace {

// Returns only lines closed by \r\n; text after the last line end is dropped. For example,
// "a\r\nb" gives just "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t e; (e = text.find("\r\n", pos)) != std::string::npos; pos = e + 2) out.push_back(text.substr(pos, e - pos));
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  // Each call rewrites the same server.ini, so a table row replaces the settings of the row before
  // it.
  std::string Ini(const std::string& types, const std::string& depths) {
    std::string path = dir.File("server.ini");
    vxtest::WriteFile(path, "[debug]\nMessageTypes=" + types + "\nMessageDepths=" + depths + "\n");
    return path;
  }
  vxtest::TempDir dir;
};

TEST_F(LogTest, FiltersByTypeAndDepth) {
  struct Case {
    const char* types;
    const char* depths;
    bool errorLine;     // (LMTERROR, LMDALL)
    bool progressLine;  // (LMTALL, LMDINFO)
    bool warningLine;   // (LMTWARNING, LMDINFO)
  };
  // Names are found in any letter case and with any of the separators shown. In row two the types
  // allow everything, but the depth list holds only LMDINFO: the error message has depth LMDALL
  // and is stopped, while the two LMDINFO messages pass. An empty depth list stops all three.
  const Case cases[] = {
      {"LMTERROR", "LMDALL", true, false, false},
      {"LMTALL", "LMDINFO", false, true, true},
      {"lmterror,lmtwarning", "lmdall", true, false, true},
      {"lmtWarning and LMTerror", "lmdinfo lmdall", true, false, true},
      {"LMTALL", "", false, false, false},
      {"LMTALL", "LMDALL", true, true, true},
  };
  for (const Case& c : cases) {
    vx::TLogFile log(dir.File("x.log"));
    log.LoadFilters(Ini(c.types, c.depths));
    EXPECT_EQ(log.Passes(vx::LMTERROR, vx::LMDALL), c.errorLine) << c.types << "/" << c.depths;
    EXPECT_EQ(log.Passes(vx::LMTALL, vx::LMDINFO), c.progressLine) << c.types << "/" << c.depths;
    EXPECT_EQ(log.Passes(vx::LMTWARNING, vx::LMDINFO), c.warningLine) << c.types << "/" << c.depths;
  }
}

TEST_F(LogTest, MissingFilterKeysAreWrittenWithDefaultsThatPassEverything) {
  const std::string ini = dir.File("server.ini");
  vx::TLogFile log(dir.File("x.log"));
  // The ini file does not exist yet, so loading has to create it with the section and both keys.
  log.LoadFilters(ini);
  EXPECT_TRUE(log.Passes(vx::LMTDEBUG, vx::LMDIMPORTANT));
  const std::string text = vxtest::ReadFile(ini);
  EXPECT_NE(text.find("[debug]"), std::string::npos);
  EXPECT_NE(text.find("MessageTypes=LMTALL"), std::string::npos);
  EXPECT_NE(text.find("MessageDepths=LMDALL"), std::string::npos);
}

TEST_F(LogTest, LineLayoutBannersAndPlaceholders) {
  const std::string path = dir.File("server.log");
  {
    // The inner scope destroys the log before the file is read. That adds three closing lines to
    // the three of the start banner and the five messages, which makes the 11 expected below.
    vx::TLogFile log(path);
    log.LoadFilters(Ini("LMTALL", "LMDALL"));
    log.WriteStartBanner();
    log.LogFmt(vx::LMTALL, vx::LMDINFO, "server", "Stopping VirtualServer id:%1 with port:%2", {3, 8767});
    // A placeholder is one digit long: "%10" is read as "%1" followed by a zero, so with a and b
    // the text becomes "a|a0|b".
    log.LogFmt(vx::LMTERROR, vx::LMDALL, "x", "%1|%10|%2", {"a", "b"});
    log.LogEntered(vx::LMTDEBUG, vx::LMDALL, "c", "Proc");
    log.LogLeft(vx::LMTDEBUG, vx::LMDALL, "c", "Proc");
    log.LogMemory(vx::LMTDEBUG, vx::LMDALL, "c", "xy", 2);
  }
  const auto lines = Lines(vxtest::ReadFile(path));
  ASSERT_EQ(lines.size(), 11u);
  const std::string dashes(63, '-');
  EXPECT_EQ(lines[0], dashes);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("-------------- log started at \\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d -------------")));
  EXPECT_EQ(lines[1].size(), 58u);
  EXPECT_EQ(lines[2], dashes);
  // A line holds date and time, type, depth and source, each followed by a comma, then a tab and
  // the message.
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex("\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,ALL,Info,server,\tStopping VirtualServer id:3 with port:8767")));
  EXPECT_NE(lines[4].find(",ERROR,All,x,\ta|a0|b"), std::string::npos);
  EXPECT_NE(lines[5].find(",DEBUG,All,c,\t Entered Proc"), std::string::npos);
  EXPECT_NE(lines[6].find(",DEBUG,All,c,\t Left Proc"), std::string::npos);
  // LogMemory writes this fixed notice in place of the bytes it was given.
  EXPECT_NE(lines[7].find("\t !!! LogMemory not supported yet !!!"), std::string::npos);
  EXPECT_EQ(lines[8], dashes);
  // "ended" is two letters shorter than "started", so one more dash on each side keeps the width
  // at 58.
  EXPECT_TRUE(std::regex_match(lines[9], std::regex("--------------- log ended at \\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d --------------")));
  EXPECT_EQ(lines[9].size(), 58u);
  EXPECT_EQ(lines[10], dashes);
}

TEST_F(LogTest, UnwritableLogDropsLinesAndRecoversWhenPossible) {
  const std::string sub = dir.File("later");
  vx::TLogFile log(sub + "/server.log");
  // Setting the masks directly lets the messages through without an ini file.
  log.SetFilters(0xFF, 0xFF);
  log.Log(vx::LMTALL, vx::LMDINFO, "x", "lost");  // directory missing: dropped silently
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // The same log object is used again, so a failed open must not be final: the file has to be
  // tried again on a later write.
  log.Log(vx::LMTALL, vx::LMDINFO, "x", "kept");
  const std::string text = vxtest::ReadFile(sub + "/server.log");
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
  const std::string path = dir.File("server.log");
  {
    vx::TLogFile log(path);
    log.SetFilters(0xFF, 0xFF);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log, t] {
        // Each thread repeats a letter of its own, so a line mixed from two threads would contain
        // two different letters.
        for (int i = 0; i < 200; ++i) log.Log(vx::LMTALL, vx::LMDINFO, "t", std::string(50, char('a' + t)));
      });
    // The threads hold a reference to the log, so they must finish before the scope destroys it.
    for (auto& th : threads) th.join();
  }
  int bodyLines = 0;
  for (const auto& line : Lines(vxtest::ReadFile(path))) {
    // Passes over lines that are not messages from the threads, such as banners.
    if (line.find(",ALL,Info,t,\t") == std::string::npos) continue;
    ++bodyLines;
    const std::string body = line.substr(line.find('\t') + 1);
    EXPECT_EQ(body, std::string(50, body[0]));
  }
  // 4 threads with 200 messages each: the total shows that no line was lost either.
  EXPECT_EQ(bodyLines, 800);
}

TEST(DateTime, DatabaseTextKeepsMilliseconds) {
  const vx::TDateTime dt = vx::EncodeDateTime({2024, 2, 29, 23, 59, 58, 987});
  // The text has 17 digits: day, month, four-digit year, hour, minute, second and milliseconds,
  // here 29 02 2024 23 59 58 987.
  EXPECT_EQ(vx::DateTimeToDbText(dt), "29022024235958987");
  EXPECT_EQ(vx::DateTimeToDbText(vx::DbTextToDateTime("29022024235958987")), "29022024235958987");
  // Text that is too short or empty yields 0 without an error, whereas the 17-character texts
  // below that form no valid date throw.
  EXPECT_EQ(vx::DbTextToDateTime("123"), 0.0);
  EXPECT_EQ(vx::DbTextToDateTime(""), 0.0);
  EXPECT_THROW(vx::DbTextToDateTime("31022024000000000"), vx::EConvertError);
  EXPECT_THROW(vx::DbTextToDateTime("3102202400000000x"), vx::EConvertError);
  // In this pattern "mm" is the month and "nn" the minutes.
  EXPECT_EQ(vx::FormatDateTime("dd-mm-yy hh:nn:ss.zzz yyyy", dt), "29-02-24 23:59:58.987 2024");
  EXPECT_EQ(vx::DateTimeToDbText(0), "30121899000000000");
  // Day 0 is 30 December 1899, so 1 January 1900 is day 2, and noon adds half a day.
  EXPECT_DOUBLE_EQ(vx::EncodeDateTime({1900, 1, 1, 12, 0, 0, 0}), 2.5);
}

}  // namespace
