// A fresh database with the shipped scripts, the tables created, and a log
// file the test can read. StorageTest is SQLite's; BackendStorageTest runs
// a test once per backend (SQLite, and MySQL on the private MariaDB
// server).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "process/log.h"
#include "process/paths.h"
#include "storage/passwords.h"
#include "storage/schema.h"
#include "storage_backends.h"
#include "test_support.h"

namespace vx {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPasswordHashStrength(TPasswordHashStrength::Minimal);
    CreateLog(dir.File("server.ini"), dir.File("server.log"));
    std::string skip;
    db = database.Open(Backend(), dir, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(db);
    if (CreateSchema()) {
      ASSERT_TRUE(CreateTables(*db));
    }
  }
  void TearDown() override {
    db.reset();
    DestroyLog();
  }

  virtual vxtest::Backend Backend() const { return vxtest::Backend::SQLite; }
  bool OnSQLite() const { return Backend() == vxtest::Backend::SQLite; }
  virtual bool CreateSchema() const { return true; }
  std::string DbPath() const { return dir.File("server.dbs"); }
  std::string LogText() const { return vxtest::ReadFile(dir.File("server.log")); }

  // Runs one statement of the test's own (no parameters).
  void Exec(const std::string& sql) {
    TStorageLock lock(*db);
    db->SetStatement(sql);
    db->ExecSQL();
  }
  TStorageContainerPtr Open(const std::string& sql) {
    TStorageLock lock(*db);
    db->SetStatement(sql);
    return db->OpenSQL();
  }
  int Count(const std::string& sqlFromWhere) {
    TStorageContainerPtr rows = Open("SELECT count(*) AS i_n " + sqlFromWhere);
    return rows ? rows->FieldByName("i_n").AsInteger() : -1;
  }
  // Writes a script of the test's own into the temporary directory.
  std::string Script(const std::string& name, const std::string& text) {
    vxtest::WriteFile(dir.File(name), text);
    return dir.File(name);
  }

  vxtest::TempDir dir;
  vxtest::BackendDatabase database;
  std::unique_ptr<TCustomStorage> db;
};

class BackendStorageTest : public StorageTest, public ::testing::WithParamInterface<vxtest::Backend> {
 protected:
  vxtest::Backend Backend() const override { return GetParam(); }
};

}  // namespace vx
