// The text "/metrics" writes, for what no running server can show end to
// end: label values that need escaping, and rates that are not whole
// numbers or not numbers at all.
#include "web/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vx {
namespace {

TEST(Metrics, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"8767", "8767"},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
}

TEST(Metrics, RatesAreWrittenExactlyAndNonNumbersInTheFormatsOwnWords) {
  TRunningServerFigures s{7, 9000, {}};
  s.Figures.PacketsReceived = 18446744073709551615ull;  // beyond a double's exact range
  s.Figures.BandwidthInLastSecond = 1234.5;
  s.Figures.BandwidthInLastMinute = 0.1;
  s.Figures.BandwidthOutLastSecond = std::numeric_limits<double>::quiet_NaN();
  s.Figures.BandwidthOutLastMinute = std::numeric_limits<double>::infinity();
  const std::string text = FormatMetrics({s});
  for (const char* line : {"voxtrel_packets_received_total{server_id=\"7\",port=\"9000\"} 18446744073709551615\n",
                           "voxtrel_bandwidth_in_last_second_bytes_per_second{server_id=\"7\",port=\"9000\"} 1234.5\n",
                           "voxtrel_bandwidth_in_last_minute_bytes_per_second{server_id=\"7\",port=\"9000\"} 0.1\n",
                           "voxtrel_bandwidth_out_last_second_bytes_per_second{server_id=\"7\",port=\"9000\"} NaN\n",
                           "voxtrel_bandwidth_out_last_minute_bytes_per_second{server_id=\"7\",port=\"9000\"} +Inf\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
}

TEST(Metrics, WithNoServerRunningOnlyTheDescriptionsAreWritten) {
  const std::string text = FormatMetrics({});
  EXPECT_NE(text.find("# TYPE voxtrel_players gauge\n"), std::string::npos);
  EXPECT_EQ(text.find("{"), std::string::npos);
}

}  // namespace
}  // namespace vx
