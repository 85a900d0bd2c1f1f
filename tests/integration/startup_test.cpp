// The start-up of the real binary where it can go wrong after the database
// opened (a server row it cannot read, a first start the database refuses),
// and the server.ini it leaves behind when servers and the query rewrite the
// bind addresses while it runs.
#include <gtest/gtest.h>

#include "query_client.h"

using namespace std::chrono_literals;
using vxtest::TestServer;

namespace {

// A start-up that failed: it said why, said that it ends, closed the log
// with its banner and ended with status 1, without an uncaught error.
void ExpectFailedStart(TestServer& server, const std::string& reason) {
  EXPECT_EQ(server.Stop(), 1);
  // This run's part of the log.
  std::string log = server.LogText();
  log = log.substr(log.rfind("log started at"));
  const size_t why = log.find(reason);
  const size_t critical = log.find("critical error, shutdown initiated");
  const size_t banner = log.rfind("log ended at");
  ASSERT_NE(why, std::string::npos) << log;
  ASSERT_NE(critical, std::string::npos) << log;
  ASSERT_NE(banner, std::string::npos) << log;
  EXPECT_LT(why, critical);
  EXPECT_LT(critical, banner);
  EXPECT_EQ(log.find("Server init finished"), std::string::npos);
  const std::string err = vxtest::ReadFile(server.Path("stderr.txt"));
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

TEST(StartupFailure, AServerRowThatCannotBeReadEndsTheStartWithItsLines) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.LogText();
  ASSERT_EQ(server.Stop(), 0);
  // Written by hand into the database: a port that is no number.
  server.Execute("UPDATE vx2_servers SET i_server_udpport = 'abc'");
  EXPECT_FALSE(server.Start());
  ExpectFailedStart(server, "Start_Server Exception: EDB.'abc' is not a valid integer value");
}

TEST(StartupFailure, AFirstStartTheDatabaseRefusesEndsTheStartWithItsLines) {
  // The scripts of this installation cannot create a server: the database
  // refuses the first start's writes, as a full disk would.
  vxtest::TempDir scripts;
  vxtest::CopyDir(vxtest::SourceDir() + "/sql/sqlite_sql", scripts.File("sql"));
  vxtest::WriteFile(scripts.File("sql/new_server.sql"), "INSERT INTO vx2_nowhere (i_x) VALUES (:iServerPort);\n");
  vxtest::ServerConfig config;
  config.extraArgs = {"-sql=" + scripts.File("sql") + "/"};
  TestServer server(config);
  EXPECT_FALSE(server.Start());
  ExpectFailedStart(server, "Start_Server Exception: EDB.");
  EXPECT_EQ(server.LogText().find("Default VirtualServer created"), std::string::npos);
}

// The bind-address keys of [Main Config] after a run, read from the file.
struct BindKeys {
  bool plain = false;  // "BoundToIp" present
  std::string first;   // value of "BoundToIp1", "<missing>" when absent
};

BindKeys ReadBindKeys(const TestServer& server) {
  BindKeys k;
  const std::string ini = vxtest::ReadFile(server.Path("server.ini"));
  k.plain = ini.find("\nBoundToIp=") != std::string::npos;
  const size_t at = ini.find("\nBoundToIp1=");
  k.first = at == std::string::npos ? "<missing>" : ini.substr(at + 12, ini.find('\n', at + 1) - at - 12);
  return k;
}

TEST(ServerIni, AFreshStartLeavesTheFirstBindKeyEmpty) {
  TestServer server;
  ASSERT_TRUE(server.Start()) << server.LogText();
  BindKeys k = ReadBindKeys(server);
  EXPECT_FALSE(k.plain);
  EXPECT_EQ(k.first, "");
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(ReadBindKeys(server).first, "");
}

TEST(ServerIni, ASingleBindAddressBecomesTheFirstNumberedOneAndStaysThroughSaves) {
  const int port = vxtest::FreeTcpPort();
  vxtest::ServerConfig config = vxtest::QueryServerConfig(port);
  config.iniText += "BoundToIp=127.0.0.1\n; written by hand, kept\n[Custom]\nmine=1\n";
  TestServer server(config);
  ASSERT_TRUE(server.Start()) << server.LogText();
  BindKeys k = ReadBindKeys(server);
  EXPECT_FALSE(k.plain);
  EXPECT_EQ(k.first, "127.0.0.1");
  // The servers and the query listen on that address only.
  auto player = server.Anonymous("Bound");
  vxtest::QueryConnection q(port);
  ASSERT_EQ(q.greeting, "[VX]\r\n");

  // Saves from the query (settings, a new server) keep each other's keys.
  ASSERT_EQ(q.Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
  EXPECT_EQ(q.Command("globalset disallowedclientnamechars <>"), "OK\r\n");
  EXPECT_EQ(q.Command("serveradd " + std::to_string(vxtest::FreeUdpPort())), "OK\r\n");
  ASSERT_EQ(server.Stop(), 0);
  const std::string ini = vxtest::ReadFile(server.Path("server.ini"));
  k = ReadBindKeys(server);
  EXPECT_FALSE(k.plain) << ini;
  EXPECT_EQ(k.first, "127.0.0.1") << ini;
  for (const char* kept : {"DisAllowedClientNameChars=<>", "; written by hand, kept", "[Custom]", "mine=1",
                           "MessageTypes=LMTALL", "TCPQueryPort=" })
    EXPECT_NE(ini.find(kept), std::string::npos) << kept << "\n" << ini;
}

}  // namespace
