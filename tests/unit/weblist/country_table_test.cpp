// The country table: look-ups with the 16-bit rule, headings as keys but not
// as choices, and the exact bytes of the names that web list readers expect.
#include "weblist/country_table.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vx {
namespace {

struct NameCase {
  int64_t Number;
  const char* Name;
};

TEST(CountryTable, NamesByNumber) {
  const NameCase cases[] = {
      {0, "Unknown"},                  // the default setting
      {1001, "Unknown"},               // not a key
      {999, "Unknown"},
      {-1, "Unknown"},                 // 65535 after the 16-bit cut
      {1000, "Africa"},                // headings are keys
      {1100, "Eastern Africa"},
      {6000, "Antartica"},             // spelled as listed
      {65536 + 1116, "Burundi"},       // only the low 16 bits count
      {1116, "Burundi"},               // first country
      {5435, "Wallis and Futuna Islands"},  // last country
      {1541, "venezuela"},             // lower case, in Western Africa
      {2360, "Venezuela"},
      {1149, "R\xE9union"},            // Windows-1252 byte, not UTF-8
      {1524, "Cote d'Ivoire"},
      {2370, "South Georgia and the South Sandwich Islands"},
      {3472, "Cocos (Keeling) Islands"},
      {4281, "Northern Ireland"},
      {4380, "Kosovo"},
      {2457, "United States"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(CountryName(c.Number), c.Name) << c.Number;
}

TEST(CountryTable, HeadingsAreNoCountries) {
  const struct {
    int64_t Number;
    bool Country;
  } cases[] = {{1000, false}, {1100, false}, {6000, false}, {0, false}, {65536 + 1100, false},
               {1116, true},  {5435, true},  {1001, true},  {65536 + 1116, true}};
  for (const auto& c : cases) EXPECT_EQ(IsCountry(c.Number), c.Country) << c.Number;
}

TEST(CountryTable, RowsHeadingsAndChoices) {
  const auto table = CountryTable();
  ASSERT_EQ(table.size(), 267u);
  std::vector<uint16_t> choices;
  std::set<uint16_t> headings;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(table[i - 1].Number, table[i].Number);
    }
    EXPECT_GE(table[i].Number, 1000);
    EXPECT_LE(table[i].Number, 9999);
    if (IsCountry(table[i].Number)) choices.push_back(table[i].Number);
    else headings.insert(table[i].Number);
  }
  EXPECT_EQ(headings.size(), 27u);
  ASSERT_EQ(choices.size(), 240u);
  EXPECT_EQ(choices.front(), 1116);
  EXPECT_EQ(choices.back(), 5435);
  // Every country lies under a region heading of its own continent.
  for (uint16_t n : choices) {
    EXPECT_TRUE(headings.count(static_cast<uint16_t>(n / 100 * 100))) << n;
    EXPECT_TRUE(headings.count(static_cast<uint16_t>(n / 1000 * 1000))) << n;
  }
}

}  // namespace
}  // namespace vx
