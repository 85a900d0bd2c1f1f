// The web commands driven through the front without a socket, on a real
// SQLite database and the shipped pages: what the end-to-end tests cannot
// arrange cheaply (a storage failure in the middle of a command) and many
// browsers at once for the thread checks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "model/client.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "storage/passwords.h"
#include "storage/record_operations.h"
#include "storage/schema.h"
#include "storage/sqlite_storage.h"
#include "test_support.h"
#include "vserver/permissions.h"
#include "web/web_interface.h"

namespace vx {
namespace {

class WebCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPasswordHashStrength(TPasswordHashStrength::Minimal);
    // A script directory of our own, so a test can break one script.
    vxtest::CopyDir(vxtest::SourceDir() + "/sql/sqlite_sql", dir.File("sql"));
    Paths.SqlDir = dir.File("sql") + "/";
    CreateLog(dir.File("server.ini"), dir.File("server.log"));
    db = std::make_unique<TSQLiteStorage>(dir.File("server.dbs"));
    ASSERT_TRUE(CreateTables(*db));
    serverID = NewServerRecord(*db, 8767);
    TServerSettingsRecord rec;
    rec.ServerID = serverID;
    rec.UDPPort = 8767;
    rec.Name = "Unit";
    SaveServerSettings(*db, rec);
    const TGroupPermissions groups = DefaultGroupPermissions();
    for (int g = 0; g < kUserGroupCount; ++g)
      WriteGroupPermissions(db.get(), serverID, UserGroupKey(static_cast<TUserGroup>(g)),
                            groups[static_cast<size_t>(g)]);
    TAccount root;
    root.LoginName = "root";
    root.Password = "rootpw";
    ASSERT_EQ(DBAddSuperUser(*db, &root), 0);
    web = std::make_unique<TWebInterface>(db.get(), [this] { return now.load(); });
    web->SetDocRoot(vxtest::SourceDir() + "/httpdocs");
  }
  void TearDown() override {
    web.reset();
    db.reset();
    DestroyLog();
  }

  struct Browser {
    std::string cookie;
  };
  TWebResponse Send(Browser& b, const std::string& path, std::vector<std::pair<std::string, std::string>> params = {},
                    bool withToken = true, std::vector<std::pair<std::string, std::string>> headers = {}) {
    TWebRequest r;
    r.PeerAddress = "192.0.2.1";
    r.Method = params.empty() ? "GET" : "POST";
    r.Path = path;
    r.Headers = std::move(headers);
    // As the pages send it: the session's token with every command.
    if (withToken && path != "/login.vxcmd" && !b.cookie.empty())
      if (const auto session = web->Sessions().Find(b.cookie))
        params.emplace_back(kCommandTokenField, session->CommandToken());
    r.Params = std::move(params);
    if (!b.cookie.empty()) r.Headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + b.cookie);
    TWebResponse w;
    web->ServeHttp(r, w);
    for (const auto& [n, v] : w.Headers)
      if (n == "Set-Cookie") b.cookie = v.substr(std::string(kSessionCookie).size() + 1, 32);
    return w;
  }
  Browser Super() {
    Browser b;
    EXPECT_EQ(Send(b, "/login.vxcmd", {{"username", "root"}, {"password", "rootpw"}, {"superadmin", "1"}}).Location,
              "index.html");
    EXPECT_EQ(Send(b, "/select_server.vxcmd", {{"serverid", std::to_string(serverID)}}).Location, "index.html");
    return b;
  }
  int64_t Count(const std::string& table) {
    TStorageLock lock(*db);
    db->SetStatement("SELECT COUNT(*) AS i_n FROM " + table);
    TStorageContainerPtr rows = db->OpenSQL();
    db->SetStatement("");
    return rows ? rows->FieldByName("i_n").AsInteger() : -1;
  }

  vxtest::TempDir dir;
  std::unique_ptr<TSQLiteStorage> db;
  std::unique_ptr<TWebInterface> web;
  std::atomic<TWebTime> now{TWebTime{} + std::chrono::hours(1)};
  int32_t serverID = 0;
};

TEST_F(WebCommandsTest, AServerThatCannotBeStoredWhollyLeavesNothingBehind) {
  Browser b = Super();
  const int64_t servers = Count("vx2_servers");
  const int64_t privileges = Count("vx2_server_privileges");
  // The settings of the new server cannot be written.
  vxtest::WriteFile(dir.File("sql/edit_server.sql"), "UPDATE no_such_table SET x = :iServerID;");
  const TWebResponse w = Send(b, "/add_server.vxcmd", {{"SERVERUDPPORT", "9300"}, {"SERVERNAME", "Half"}});
  EXPECT_NE(w.Status, 302);  // no box claims success
  EXPECT_EQ(Count("vx2_servers"), servers);
  EXPECT_EQ(Count("vx2_server_privileges"), privileges);
  EXPECT_NE(vxtest::ReadFile(dir.File("server.log")).find("Progress_COMMAND Exception: EDB."), std::string::npos);
}

// The channels page's live JSON is a command like the others: behind the
// login, the selected server, the session's token and the site's origin;
// on a server that does not run it says so and lists nothing.
TEST_F(WebCommandsTest, TheChannelsJsonAnswersOnlyTheSessionsOwnPages) {
  Browser stranger;
  const TWebResponse out = Send(stranger, "/channels_json.vxcmd");
  EXPECT_NE(out.ContentType, "application/json");
  EXPECT_EQ(out.Body.find("\"channels\""), std::string::npos);

  Browser b = Super();
  const TWebResponse w = Send(b, "/channels_json.vxcmd");
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.ContentType, "application/json");
  EXPECT_EQ(w.Body, "{\"running\":false,\"channels\":[]}");
  bool noStore = false;
  for (const auto& [n, v] : w.Headers) noStore = noStore || (n == "Cache-Control" && v == "no-store");
  EXPECT_TRUE(noStore);

  for (const TWebResponse& refused :
       {Send(b, "/channels_json.vxcmd", {}, false),
        Send(b, "/channels_json.vxcmd", {}, true, {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}})}) {
    EXPECT_EQ(refused.Status, 403);
    EXPECT_EQ(refused.Body.find("\"channels\""), std::string::npos);
  }
}

// Several browsers change the same server while others fill its pages: the
// sessions, their settings caches and the storage are shared by the request
// threads, and the thread checks watch them.
TEST_F(WebCommandsTest, ConcurrentCommandsAndPagesOnOneServer) {
  constexpr int kRounds = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      Browser b = Super();
      for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(t) + "_" + std::to_string(i);
        auto ok = [&](const TWebResponse& w) {
          if (w.Location.rfind("ok_box.html", 0) != 0) ++failures;
        };
        ok(Send(b, "/settings_server.vxcmd",
                {{"SERVERNAME", "name" + n},
                 {"SERVERUDPPORT", "8767"},
                 {"SERVERMAXUSERS", std::to_string(10 + t)},
                 {"SERVERTYPE", t % 2 ? "1" : "2"}}));
        ok(Send(b, "/add_client.vxcmd", {{"CLIENTLOGINNAME", "user" + n}, {"CLIENTPW1", "p"}, {"CLIENTPW2", "p"}}));
        if (Send(b, t % 2 ? "/permissions_u.html" : "/permissions_r.html").Status != 200) ++failures;
        ok(Send(b, "/permissions_server.vxcmd",
                {{t % 2 ? "ugAnonymous_upAccessVoice" : "ugRegisterred_upAccessVoice", "1"}}));
        if (Send(b, "/accounts.html").Body.find("user" + n) == std::string::npos) ++failures;
        now = now.load() + std::chrono::seconds(7);  // the caches and re-checks expire now and then
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("vx2_clients"), 1 + 3 * kRounds);
  EXPECT_EQ(Count("vx2_server_privileges"), 6);
}

}  // namespace
}  // namespace vx
