/*
 * Checks the text side of the TCP query: splitting request lines, parsing numbers, and building
 * error, help and uptime texts. Most tests pass literals to functions and compare the results; one
 * also reads the help files from the source tree. The line reader alone keeps state between calls:
 * Feed adds bytes as they arrive, and Next hands out finished lines until none is left.
 */
#include "query/query_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/datetime.h"
#include "query/tcp_query.h"
#include "test_support.h"

namespace vx {
namespace {

TEST(QueryRequestLine, SplitsWordAndParametersAtRunsOfBlanks) {
  // The word is what stands before the first blank, so a line with a leading blank has an empty
  // word and its "sl" becomes a parameter. A tab does not separate: "a\tb" stays one parameter.
  struct Case {
    const char* line;
    std::string word;
    std::vector<std::string> params;
  } cases[] = {
      {"sl", "sl", {}},
      {"LOGIN admin secret", "LOGIN", {"admin", "secret"}},
      {"msg   hello    world  ", "msg", {"hello", "world"}},
      {"sel ", "sel", {}},
      {"", "", {}},
      {" sl", "", {"sl"}},
      {"kick 3 a\tb", "kick", {"3", "a\tb"}},
  };
  for (const Case& c : cases) {
    const TQueryRequestLine r = SplitRequestLine(c.line);
    EXPECT_EQ(r.Word, c.word) << c.line;
    EXPECT_EQ(r.Params, c.params) << c.line;
  }
}

TEST(QueryRequestLine, JoinedParametersUseSingleBlanks) {
  const std::vector<std::string> p = {"server_name", "My", "Server"};
  // The second argument is the index of the first parameter to join; an index equal to the count
  // gives an empty text.
  EXPECT_EQ(JoinParams(p, 1), "My Server");
  EXPECT_EQ(JoinParams(p, 3), "");
  // This variant puts a blank after the last parameter too.
  EXPECT_EQ(JoinParamsTrailing({"@hello"}, 0), "@hello ");
  EXPECT_EQ(JoinParamsTrailing(p, 1), "My Server ");
}

TEST(QueryReply, ErrorTextIsCutTo29Characters) {
  EXPECT_EQ(ErrorLine("no server selected"), "ERROR, no server selected\r\n");
  // Only the message is cut; the prefix and line end come on top, so the line has 7 + 29 + 2 = 38
  // characters.
  EXPECT_EQ(ErrorLine(std::string(40, 'x')), "ERROR, " + std::string(29, 'x') + "\r\n");
  EXPECT_EQ(ErrorLine(""), "ERROR, \r\n");
}

TEST(QueryNumber, AcceptsOnlySignedDecimal32BitIntegers) {
  EXPECT_EQ(ParseQueryNumber("8767"), 8767);
  EXPECT_EQ(ParseQueryNumber("-5"), -5);
  EXPECT_EQ(ParseQueryNumber("+7"), 7);
  EXPECT_EQ(ParseQueryNumber("2147483647"), 2147483647);
  EXPECT_EQ(ParseQueryNumber("-2147483648"), INT32_MIN);
  // 2147483648 is one above the 32-bit maximum. Blanks and hexadecimal, which the config parser
  // accepts, are refused here.
  for (const char* bad : {"", "-", "abc", "12a", " 1", "1 ", "2147483648", "99999999999999999999", "0x10"})
    EXPECT_FALSE(ParseQueryNumber(bad).has_value()) << bad;
}

TEST(QueryHelp, TopicsWithPathCharactersNameNoFile) {
  EXPECT_TRUE(IsSafeHelpTopic("kick"));
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end at "a", a harmless topic.
  for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "a\\b", "kick.txt", std::string("a\0b", 3)})
    EXPECT_FALSE(IsSafeHelpTopic(bad)) << bad;
}

TEST(QueryHelp, OverviewPadsWordsTo20Characters) {
  const std::string o = HelpOverview();
  // rfind with position 0 matches only at the start, so this tests a prefix. "help" gets 16 blanks
  // to fill its 20 columns.
  EXPECT_EQ(o.rfind("command overview: \r\nhelp                : this helpfile\r\n", 0), 0u);
  EXPECT_NE(o.find("\r\nquit                : close connection\r\n"), std::string::npos);
  EXPECT_EQ(o.find("channelset"), std::string::npos);
  EXPECT_EQ(o.find("sql "), std::string::npos);
}

// Every command word answers "help <word>" from a file of its own, and the
// overview names only words the table knows.
TEST(QueryHelp, EveryCommandWordHasAHelpFile) {
  std::set<std::string> words;
  for (const auto& c : TTCPQuery::CommandTable()) {
    words.insert(c.Word);
    std::ifstream in(vxtest::SourceDir() + "/tcpquerydocs/" + c.Word + ".txt");
    EXPECT_TRUE(in.good()) << c.Word;
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.rfind(c.Word, 0), 0u) << c.Word << ": " << first;
  }
  const std::string o = HelpOverview();
  // Starts behind the heading and steps from line to line, taking the text up to the first blank
  // as the word. Each line must end in CR LF: the last step then lands on o.size() and ends the
  // loop.
  for (size_t pos = o.find("\r\n") + 2; pos < o.size(); pos = o.find("\r\n", pos) + 2) {
    const std::string word = o.substr(pos, o.find(' ', pos) - pos);
    EXPECT_TRUE(words.count(word)) << word;
  }
  // "quit" has an entry but no handler, so a caller must check Run before calling it, as well as
  // the entry itself for an unknown word.
  EXPECT_EQ(TTCPQuery::FindCommand("quit")->Run, nullptr);
  EXPECT_EQ(TTCPQuery::FindCommand("nonsense"), nullptr);
}

TEST(QueryUptime, UsesTheDayFormFromOneDayOn) {
  EXPECT_EQ(FormatUptime(59), "00:00:59");
  EXPECT_EQ(FormatUptime(3661), "01:01:01");
  // 90061 is 86400 + 3600 + 60 + 1: one day, then one of each. The day count is not padded.
  EXPECT_EQ(FormatUptime(90061), "1D 01:01:01");
  EXPECT_EQ(FormatUptime(10 * 86400), "10D 00:00:00");
}

// Empties the reader of finished items; a line still without its line feed stays inside for the
// next Feed.
std::vector<TQueryLineReader::Item> Drain(TQueryLineReader& reader) {
  std::vector<TQueryLineReader::Item> out;
  while (auto item = reader.Next()) out.push_back(*item);
  return out;
}

TEST(QueryLineReader, SplitsAtLineFeedAndDropsTheCarriageReturn) {
  TQueryLineReader reader;
  const std::string input = "sl\r\nsel 8767\nsi";
  reader.Feed(input.data(), input.size());
  auto items = Drain(reader);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Text, "sl");
  EXPECT_EQ(items[1].Text, "sel 8767");
  // The lone line feed completes the "si" held back from the first Feed.
  reader.Feed("\n", 1);
  items = Drain(reader);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Text, "si");
}

TEST(QueryLineReader, AnOverlongLineIsReportedOnceAndDroppedToItsEnd) {
  TQueryLineReader reader;
  const std::string chunk(8192, 'a');
  int overlong = 0;
  // 200 KiB without a line feed, fed in pieces as a socket would.
  for (int i = 0; i < 25; ++i) {
    reader.Feed(chunk.data(), chunk.size());
    // Draining after each piece shows that the report comes before any line feed has arrived, and
    // that the pieces after it add no second one.
    for (const auto& item : Drain(reader)) overlong += item.Overlong ? 1 : 0;
  }
  EXPECT_EQ(overlong, 1);
  // The text up to the first line feed still belongs to the overlong line and is dropped with it;
  // reading resumes at "sl".
  const std::string tail = "still the long line\nsl\n";
  reader.Feed(tail.data(), tail.size());
  const auto items = Drain(reader);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].Overlong);
  EXPECT_EQ(items[0].Text, "sl");
}

TEST(QueryLineReader, AnOverlongLineArrivingWholeIsReportedAndTheNextLineKept) {
  TQueryLineReader reader;
  // Here the line feed is already in the buffer when the excess is noticed, so the reader must
  // skip just to it and keep "ver".
  const std::string input = std::string(kQueryMaxLine + 10, 'b') + "\nver\n";
  reader.Feed(input.data(), input.size());
  const auto items = Drain(reader);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].Overlong);
  EXPECT_EQ(items[1].Text, "ver");
  // A line of exactly the limit is still a line.
  const std::string max = std::string(kQueryMaxLine, 'c') + "\n";
  reader.Feed(max.data(), max.size());
  const auto more = Drain(reader);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_FALSE(more[0].Overlong);
  // The line feed does not count towards the limit.
  EXPECT_EQ(more[0].Text.size(), kQueryMaxLine);
}

}  // namespace
}  // namespace vx
