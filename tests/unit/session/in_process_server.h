// A virtual server run in the test's own process, on a real SQLite file and
// a free loopback port, with its voice listener: the start that the
// in-process session tests share. A test fixture derives from it and calls
// StartServer from its SetUp, with the listener factory it needs.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "model/channels.h"
#include "process/log.h"
#include "process/paths.h"
#include "session/listener.h"
#include "storage/passwords.h"
#include "storage/schema.h"
#include "storage/sqlite_storage.h"
#include "test_support.h"
#include "vserver/server_list.h"
#include "vserver/server_object.h"

namespace vx {

class InProcessServer : public ::testing::Test {
 protected:
  // Starts the server; returns once its listener has made the default
  // channel. Call it with ASSERT_NO_FATAL_FAILURE.
  void StartServer(TListenerFactory listeners = NewVoiceListener) {
    SetPasswordHashStrength(TPasswordHashStrength::Minimal);
    Paths.SqlDir = vxtest::SourceDir() + "/sql/sqlite_sql/";
    Paths.IniPath = dir.File("server.ini");
    CreateLog(Paths.IniPath, dir.File("server.log"));
    db = std::make_unique<TSQLiteStorage>(dir.File("server.dbs"));
    ASSERT_TRUE(CreateTables(*db));
    ServerList = std::make_unique<TServerList>(std::move(listeners));
    server = std::make_unique<TServerObject>(db.get());
    port = vxtest::FreeUdpPort();
    ASSERT_TRUE(server->Start(0, port)) << vxtest::ReadFile(dir.File("server.log"));
    // The listener creates the default channel as it starts.
    ASSERT_TRUE(vxtest::WaitUntil([&] {
      TChannelsLock lock(*server->Channels());
      return server->Channels()->GetDefaultChannelAsPointer() != nullptr;
    }));
  }
  void TearDown() override {
    server.reset();
    ServerList.reset();
    db.reset();
    DestroyLog();
  }

  vxtest::TempDir dir;
  std::unique_ptr<TSQLiteStorage> db;
  std::unique_ptr<TServerObject> server;
  int port = 0;
};

}  // namespace vx
