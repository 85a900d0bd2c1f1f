// "/metrics": the figures the server pages show for each running virtual
// server (players, channels, packets and bytes in and out, bandwidth,
// uptime), for a monitoring scraper, in the Prometheus text exposition
// format 0.0.4.
//
// The web front answers the path itself, before sessions, access rules and
// the page templates: a scraper has no web administration login, and a
// refused scrape is not a failed login. The answer needs the bearer token of
// server.ini ("HTTPServer MetricsToken"); an empty token turns the path off.
// Everything here runs on the connection's thread; the figures are read
// under the server list's lock by TStorageTemplateData::RunningServers.
#pragma once

#include <string>
#include <vector>

#include "web/template_data.h"
#include "web/web_request.h"

namespace vx {

inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// True when `token` is not empty and the request carries exactly one
// "Authorization: Bearer <token>" header with that token. The comparison
// takes the same time wherever the texts differ and whatever their lengths.
bool MetricsTokenAccepted(const TWebRequest& request, const std::string& token);

// A label value as the exposition format writes it between quotes:
// backslash, double quote and line feed escaped.
std::string EscapeLabelValue(const std::string& value);

// The exposition of `servers`: for each metric its "# HELP" and "# TYPE"
// lines, then one sample per server labelled with its id and UDP port.
std::string FormatMetrics(const std::vector<TRunningServerFigures>& servers);

// Answers a request for kMetricsPath: 403 without the right token, 405 for
// a method other than GET and HEAD, else the figures of `data`'s running
// servers (none without a data source).
void ServeMetrics(const TWebRequest& request, TWebResponse& response, const std::string& token,
                  TStorageTemplateData* data);

}  // namespace vx
