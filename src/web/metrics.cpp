/*
 * Answers a scrape in two stages: the bearer token and the method are checked first, and only then
 * are the running servers' figures collected and turned into text. The metric table drives that
 * text, pairing each name, type and help line with a function that reads one figure, so a new
 * table row is enough to add a metric. Refusals and exceptions end in short plain-text answers,
 * and no state is kept between requests.
 */
#include "web/metrics.h"

#include <sodium.h>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>

#include "base/errors.h"
#include "base/text.h"
#include "process/log.h"

namespace vx {

namespace {

// Only the two 64-bit types have an overload. Passing a plain int would be ambiguous, so a figure
// of another width needs a cast.
std::string Integer(int64_t v) { return std::to_string(v); }
std::string Integer(uint64_t v) { return std::to_string(v); }

// The shortest text that reads back as the same number; the format's own
// words for the values that are not numbers.
std::string Decimal(double v) {
  // NaN and the infinities are handled before std::to_chars, which would write them as "nan" and
  // "inf" instead of the spellings used here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  // Without a precision argument to_chars picks the shortest round-trip form, so 0.1 gives "0.1"
  // and 1536.0 gives "1536". It also ignores the locale, so the decimal separator is always a
  // point.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : std::to_string(v);
}

// One metric: its name, type, help text and how to read its value from
// the figures the server pages show.
struct TMetric {
  const char* Name;
  const char* Type;
  const char* Help;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  std::string (*Value)(const TServerStatistics&);
};

// The rows are written out in this order. Names ending in "_total" are the counters, which grow
// while a server runs; the gauges can go up or down.
const TMetric kMetrics[] = {
    {"voxtrel_players", "gauge", "Players connected to the virtual server.",
     [](const TServerStatistics& s) { return Integer(s.Players); }},
    {"voxtrel_channels", "gauge", "Channels of the virtual server.",
     [](const TServerStatistics& s) { return Integer(s.Channels); }},
    {"voxtrel_packets_received_total", "counter", "Voice-protocol packets received since the virtual server started.",
     [](const TServerStatistics& s) { return Integer(s.PacketsReceived); }},
    {"voxtrel_packets_sent_total", "counter", "Voice-protocol packets sent since the virtual server started.",
     [](const TServerStatistics& s) { return Integer(s.PacketsSent); }},
    {"voxtrel_received_bytes_total", "counter", "Bytes received since the virtual server started.",
     [](const TServerStatistics& s) { return Integer(s.BytesReceived); }},
    {"voxtrel_sent_bytes_total", "counter", "Bytes sent since the virtual server started.",
     [](const TServerStatistics& s) { return Integer(s.BytesSent); }},
    {"voxtrel_bandwidth_in_last_second_bytes_per_second", "gauge", "Incoming bytes per second over the last second.",
     [](const TServerStatistics& s) { return Decimal(s.BandwidthInLastSecond); }},
    {"voxtrel_bandwidth_in_last_minute_bytes_per_second", "gauge", "Incoming bytes per second over the last minute.",
     [](const TServerStatistics& s) { return Decimal(s.BandwidthInLastMinute); }},
    {"voxtrel_bandwidth_out_last_second_bytes_per_second", "gauge", "Outgoing bytes per second over the last second.",
     [](const TServerStatistics& s) { return Decimal(s.BandwidthOutLastSecond); }},
    {"voxtrel_bandwidth_out_last_minute_bytes_per_second", "gauge", "Outgoing bytes per second over the last minute.",
     [](const TServerStatistics& s) { return Decimal(s.BandwidthOutLastMinute); }},
    {"voxtrel_uptime_seconds", "gauge", "Seconds since the virtual server started.",
     [](const TServerStatistics& s) { return Integer(s.UptimeSeconds); }},
};

// A fixed-size digest of a text, so that comparing two of them takes the
// same time whatever the texts' lengths.
std::array<unsigned char, crypto_generichash_BYTES> Digest(const std::string& text) {
  // The null key with length 0 selects the unkeyed hash, so equal texts always give equal digests.
  std::array<unsigned char, crypto_generichash_BYTES> d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr,
                     0);
  return d;
}

void PlainAnswer(TWebResponse& response, int status, const char* body) {
  response.Status = status;
  response.ContentType = "text/plain; charset=utf-8";
  response.Body = body;
}

}  // namespace

bool MetricsTokenAccepted(const TWebRequest& request, const std::string& token) {
  if (token.empty()) return false;
  const std::string* header = nullptr;
  for (const auto& [name, value] : request.Headers) {
    // The loop runs on after a match, because a second Authorization header has to be noticed
    // before the first is used.
    if (!EqualsNoCase(name, "Authorization")) continue;
    // Two credentials are one too many: neither is taken.
    if (header) return false;
    header = &value;
  }
  if (!header) return false;
  const std::string value = Trim(*header);
  const size_t blank = value.find(' ');
  // The scheme is compared without regard to case, so "bearer abc" presents "abc". A value with no
  // blank, such as "Bearer" alone, is refused.
  if (blank == std::string::npos || !EqualsNoCase(value.substr(0, blank), "Bearer")) return false;
  const std::string presented = Trim(value.substr(blank + 1));
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls per request are fine.
  if (presented.empty() || sodium_init() < 0) return false;
  const auto expected = Digest(token);
  const auto given = Digest(presented);
  return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Each character is looked at once, so an added backslash is never escaped again: a"b becomes
    // a\"b.
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string FormatMetrics(const std::vector<TRunningServerFigures>& servers) {
  // One label set per server, built once and reused for each metric; labels[i] belongs to
  // servers[i].
  std::vector<std::string> labels;
  labels.reserve(servers.size());
  for (const TRunningServerFigures& s : servers)
    labels.push_back("{server_id=\"" + EscapeLabelValue(std::to_string(s.ServerID)) + "\",port=\"" +
                     EscapeLabelValue(std::to_string(s.UDPPort)) + "\"}");
  std::string out;
  // Metrics form the outer loop because the format wants all samples of one metric together under
  // its HELP and TYPE lines. With no servers, those two lines are still written.
  for (const TMetric& m : kMetrics) {
    out += std::string("# HELP ") + m.Name + " " + m.Help + "\n";
    out += std::string("# TYPE ") + m.Name + " " + m.Type + "\n";
    for (size_t i = 0; i < servers.size(); ++i) out += m.Name + labels[i] + " " + m.Value(servers[i].Figures) + "\n";
  }
  return out;
}

void ServeMetrics(const TWebRequest& request, TWebResponse& response, const std::string& token,
                  TStorageTemplateData* data) {
  // Figures of the moment: no cache in between may keep them.
  response.Headers.emplace_back("Cache-Control", "no-store");
  // The token is checked before the method, so a POST without it gets 403 and not 405.
  if (!MetricsTokenAccepted(request, token)) return PlainAnswer(response, 403, "Forbidden\n");
  if (request.Method != "GET" && request.Method != "HEAD") {
    response.Headers.emplace_back("Allow", "GET, HEAD");
    return PlainAnswer(response, 405, "Method Not Allowed\n");
  }
  try {
    // The text is complete before the status is set, so an exception while reading the figures
    // cannot leave a half-filled 200 answer.
    const std::string body = FormatMetrics(data ? data->RunningServers() : std::vector<TRunningServerFigures>{});
    response.Status = 200;
    response.ContentType = kMetricsContentType;
    response.Body = body;
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "WEBINTERFACE", "Metrics Exception: " + DescribeException(e));
    PlainAnswer(response, 500, "Internal Server Error\n");
  }
}

}  // namespace vx
