// End-to-end tests of "/metrics" on the web administration port: the real
// binary with voice players connected through our client library, scraped
// with our own HTTP client (web_client.h). What is checked is what a
// scraper receives, and that the token never reaches the log.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "server_fixture.h"
#include "web_client.h"

namespace vxtest {
namespace {

const std::string kToken = "s3cr3t-Scrape-T0ken";

class MetricsE2E : public ::testing::Test {
 protected:
  // `mainExtra` goes into [Main Config]; the real site is served.
  void StartServer(const std::string& mainExtra) {
    webPort = FreeTcpPort();
    ServerConfig c;
    c.iniText = "[Main Config]\nTCPQueryPort=0\nHTTPServer Port=" + std::to_string(webPort) + "\n" + mainExtra;
    c.extraArgs = {"-httpdocs=" + SourceDir() + "/httpdocs", "-tcpquerydocs=" + SourceDir() + "/tcpquerydocs"};
    server = std::make_unique<TestServer>(c);
    ASSERT_TRUE(server->Start()) << server->LogText();
  }
  WebAnswer Scrape(const std::string& method, const std::vector<std::string>& authorization) {
    WebClient scraper(webPort);
    for (const std::string& a : authorization) scraper.headers.emplace_back("Authorization", a);
    return scraper.Send(method, "/metrics", "");
  }

  int webPort = 0;
  std::unique_ptr<TestServer> server;
};

// A refusal: short, plain, and no session started for it.
void ExpectRefused(const WebAnswer& a, const std::string& what) {
  EXPECT_EQ(a.status, 403) << what;
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(a.body, "Forbidden\n") << what;
  EXPECT_EQ(a.Header("Set-Cookie"), "") << what;
}

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

// Reads an exposition, failing the test on any line the text format 0.0.4
// does not allow here: "# HELP", "# TYPE" (before the family's samples) or a
// sample with a known family and the server_id and port labels.
std::vector<Sample> ParseExposition(const std::string& body, std::map<std::string, std::string>& types) {
  static const std::regex kHelp(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  static const std::regex kSample(
      R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)\{server_id="(\d+)",port="(\d+)"\} (-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?))re");
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n') << "the last line is not ended";
  std::vector<Sample> samples;
  std::set<std::string> helped;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "a second HELP: " << line;
    } else if (std::regex_match(line, m, kType)) {
      EXPECT_TRUE(helped.count(m[1])) << "TYPE before HELP: " << line;
      EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "a second TYPE: " << line;
    } else if (std::regex_match(line, m, kSample)) {
      EXPECT_TRUE(types.count(m[1])) << "a sample before its TYPE: " << line;
      samples.push_back({m[1], {{"server_id", m[2]}, {"port", m[3]}}, m[4]});
    } else {
      ADD_FAILURE() << "not an exposition line: \"" << line << "\"";
    }
  }
  return samples;
}

TEST_F(MetricsE2E, AScraperWithTheTokenSeesTwoConnectedPlayersAndOthersAreRefused) {
  StartServer("HTTPServer MetricsToken=" + kToken + "\n");
  auto alice = server->Anonymous("Alice");
  auto bob = server->Anonymous("Bob");
  const auto ids = server->Query("SELECT i_server_id FROM vx2_servers WHERE i_server_udpport=8767");
  ASSERT_EQ(ids.size(), 1u);
  const std::string serverID = ids[0][0];

  struct Refused {
    const char* what;
    std::vector<std::string> authorization;
  };
  const Refused refused[] = {
      {"no token", {}},
      {"a wrong token", {"Bearer wrong"}},
      {"the token in other letter cases", {"Bearer S3CR3T-sCRAPE-t0KEN"}},
      {"a prefix of the token", {"Bearer " + kToken.substr(0, kToken.size() - 1)}},
      {"the token with more after it", {"Bearer " + kToken + "x"}},
      {"the token as a password", {"Basic " + kToken}},
      {"the token without a scheme", {kToken}},
      {"an empty bearer token", {"Bearer "}},
      {"the token twice", {"Bearer " + kToken, "Bearer " + kToken}},
  };
  for (const Refused& r : refused) ExpectRefused(Scrape("GET", r.authorization), r.what);

  // The refusals were no failed logins: the address may still log in.
  WebClient browser(webPort);
  const WebAnswer login = browser.Post(
      "/login.vxcmd", {{"username", "superadmin"}, {"password", server->SuperAdminPassword()}, {"superadmin", "1"}});
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.Header("Location"), "index.html");

  WebAnswer a;
  std::map<std::string, std::string> types;
  std::vector<Sample> samples;
  auto value = [&](const std::string& name) {
    for (const Sample& s : samples)
      if (s.name == name && s.labels.at("server_id") == serverID && s.labels.at("port") == "8767") return s.value;
    return std::string("<none>");
  };
  // Both players are registered once their logins have been answered; the
  // wait only covers a slow server.
  EXPECT_TRUE(WaitUntil(
      [&] {
        a = Scrape("GET", {"Bearer " + kToken});
        types.clear();
        samples = ParseExposition(a.body, types);
        return value("voxtrel_players") == "2";
      },
      std::chrono::seconds(10)))
      << a.body;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(a.Header("Set-Cookie"), "");
  // The scheme's letter case does not matter.
  EXPECT_EQ(Scrape("GET", {"bearer " + kToken}).status, 200);

  // Every figure of the server pages, counters with "_total"; one sample of
  // each per running server.
  const std::map<std::string, std::string> expected = {
      {"voxtrel_players", "gauge"},
      {"voxtrel_channels", "gauge"},
      {"voxtrel_packets_received_total", "counter"},
      {"voxtrel_packets_sent_total", "counter"},
      {"voxtrel_received_bytes_total", "counter"},
      {"voxtrel_sent_bytes_total", "counter"},
      {"voxtrel_bandwidth_in_last_second_bytes_per_second", "gauge"},
      {"voxtrel_bandwidth_in_last_minute_bytes_per_second", "gauge"},
      {"voxtrel_bandwidth_out_last_second_bytes_per_second", "gauge"},
      {"voxtrel_bandwidth_out_last_minute_bytes_per_second", "gauge"},
      {"voxtrel_uptime_seconds", "gauge"},
  };
  EXPECT_EQ(types, expected);
  EXPECT_EQ(samples.size(), expected.size());
  const auto channels = server->Query("SELECT COUNT(*) FROM vx2_channels WHERE i_channel_server_id=" + serverID);
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(value("voxtrel_channels"), channels[0][0]);
  // Two logins went both ways.
  for (const char* counter : {"voxtrel_packets_received_total", "voxtrel_packets_sent_total",
                              "voxtrel_received_bytes_total", "voxtrel_sent_bytes_total"})
    EXPECT_GT(std::stoll(value(counter)), 0) << counter;

  // HEAD answers like GET without the body; other methods are refused.
  const WebAnswer head = Scrape("HEAD", {"Bearer " + kToken});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  const WebAnswer post = Scrape("POST", {"Bearer " + kToken});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");

  EXPECT_EQ(server->LogText().find(kToken), std::string::npos) << "the log shows the token";
}

TEST_F(MetricsE2E, WithoutATokenInServerIniEveryScrapeIsRefused) {
  StartServer("");
  for (const std::string& auth : {std::string("Bearer "), std::string("Bearer x"), std::string()})
    ExpectRefused(Scrape("GET", auth.empty() ? std::vector<std::string>{} : std::vector<std::string>{auth}), auth);
}

}  // namespace
}  // namespace vxtest
