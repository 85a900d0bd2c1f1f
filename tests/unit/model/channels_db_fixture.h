// A virtual server's model on a real database: a temporary directory with
// the shipped scripts, the tables created, a readable log, and a channel tree
// and player registry for server 1. ModelDbTest runs on SQLite;
// ModelDbBackendTest runs a test once per backend (SQLite, and MySQL on the
// private MariaDB server).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/paths.h"
#include "storage/passwords.h"
#include "storage/schema.h"
#include "storage_backends.h"
#include "test_support.h"

namespace vx {

class ModelDbTest : public ::testing::Test {
 protected:
  static constexpr int32_t kServerID = 1;

  void SetUp() override {
    SetPasswordHashStrength(TPasswordHashStrength::Minimal);
    CreateLog(dir.File("server.ini"), dir.File("server.log"));
    std::string skip;
    db = database.Open(Backend(), dir, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(db);
    ASSERT_TRUE(CreateTables(*db));
    channels = NewTree();
    clients = std::make_unique<TClients>(kServerID, db.get());
  }
  void TearDown() override {
    clients.reset();
    channels.reset();
    db.reset();
    DestroyLog();
  }

  virtual vxtest::Backend Backend() const { return vxtest::Backend::SQLite; }
  bool OnSQLite() const { return Backend() == vxtest::Backend::SQLite; }

  // A second tree on the same database, as after a restart.
  std::unique_ptr<TChannels> NewTree() {
    auto tree = std::make_unique<TChannels>(kServerID, db.get());
    tree->DefaultCodec = 7;
    return tree;
  }

  std::string LogText() const { return vxtest::ReadFile(dir.File("server.log")); }

  void Exec(const std::string& sql) {
    TStorageLock lock(*db);
    db->SetStatement(sql);
    db->ExecSQL();
  }
  int Count(const std::string& fromWhere) {
    TStorageLock lock(*db);
    db->SetStatement("SELECT count(*) AS i_n " + fromWhere);
    TStorageContainerPtr rows = db->OpenSQL();
    return rows ? rows->FieldByName("i_n").AsInteger() : -1;
  }
  int ChannelRows() { return Count("FROM vx2_channels"); }

  static TChannelPtr Channel(const std::string& name, uint16_t flags = 0, int32_t parentID = -1,
                             const std::string& password = "") {
    TChannelPtr c = TChannels::NewChannel();
    c->Name = name;
    c->Flags = flags;
    c->ParentID = parentID;
    c->Password = password;
    c->MaxUsers = 20;
    c->Codec = 3;
    c->DBParentID = -1;
    return c;
  }

  vxtest::TempDir dir;
  vxtest::BackendDatabase database;
  std::unique_ptr<TCustomStorage> db;
  std::unique_ptr<TChannels> channels;
  std::unique_ptr<TClients> clients;
};

class ModelDbBackendTest : public ModelDbTest, public ::testing::WithParamInterface<vxtest::Backend> {
 protected:
  vxtest::Backend Backend() const override { return GetParam(); }
};

}  // namespace vx
