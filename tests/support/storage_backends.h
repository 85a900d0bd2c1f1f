// The two storage backends for tests that must hold for both: SQLite on a
// file in the test's folder, and MySQL on a fresh database of the test
// process's private MariaDB server (mariadb_server.h).
//
// Header only: it uses the storage library, which the test programs that
// include it link and the support library does not.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mariadb_server.h"
#include "process/paths.h"
#include "storage/custom_storage.h"
#include "storage/mysql_storage.h"
#include "storage/sqlite_storage.h"
#include "test_support.h"

namespace vxtest {

// One test's database. Open() points Paths.SqlDir at the backend's scripts;
// the MariaDB database and its user go when the object goes.
class BackendDatabase {
 public:
  ~BackendDatabase() {
    if (server_) server_->DropDatabase(account_);
  }

  // The storage, or null: `skip` is set when MariaDB is not installed (the
  // test skips), and the test fails when MariaDB is there but unusable.
  std::unique_ptr<vx::TCustomStorage> Open(Backend backend, const TempDir& dir, std::string* skip) {
    backend_ = backend;
    if (backend == Backend::SQLite) {
      vx::Paths.SqlDir = SourceDir() + "/sql/sqlite_sql/";
      return std::make_unique<vx::TSQLiteStorage>(dir.File("server.dbs"));
    }
    vx::Paths.SqlDir = SourceDir() + "/sql/mysql_sql/";
    if (!MariaDBServer::Installed()) {
      *skip = MariaDBServer::NotInstalledText();
      return nullptr;
    }
    std::string problem;
    server_ = MariaDBServer::Shared(&problem);
    if (!server_) {
      ADD_FAILURE() << "MariaDB is installed but its private server did not start: " << problem;
      return nullptr;
    }
    account_ = server_->CreateDatabase();
    iniPath_ = dir.File("mysql.ini");
    WriteFile(iniPath_, server_->IniSection(account_));
    return std::make_unique<vx::TDBExpressStorage>(iniPath_);
  }

  Backend Kind() const { return backend_; }
  MariaDBServer* Server() const { return server_; }
  const MariaDBAccount& Account() const { return account_; }
  // The configuration file the MySQL storage was made from.
  const std::string& IniPath() const { return iniPath_; }

 private:
  Backend backend_ = Backend::SQLite;
  MariaDBServer* server_ = nullptr;
  MariaDBAccount account_;
  std::string iniPath_;
};

}  // namespace vxtest
