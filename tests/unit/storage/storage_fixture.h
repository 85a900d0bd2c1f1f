// A fresh SQLite database in a temporary directory with the shipped scripts,
// the tables created, and a log file the test can read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "process/log.h"
#include "process/paths.h"
#include "storage/passwords.h"
#include "storage/schema.h"
#include "storage/sqlite_storage.h"
#include "test_support.h"

namespace vx {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPasswordHashStrength(TPasswordHashStrength::Minimal);
    Paths.SqlDir = vxtest::SourceDir() + "/sql/sqlite_sql/";
    CreateLog(dir.File("server.ini"), dir.File("server.log"));
    db = std::make_unique<TSQLiteStorage>(DbPath());
    if (CreateSchema()) {
      ASSERT_TRUE(CreateTables(*db));
    }
  }
  void TearDown() override {
    db.reset();
    DestroyLog();
  }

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
  std::unique_ptr<TSQLiteStorage> db;
};

}  // namespace vx
