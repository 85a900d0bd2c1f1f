// Makes (or removes) the MariaDB data directory that the test servers of one
// test run copy, so mariadb-install-db runs once per run instead of once per
// test program. CTest runs "create" before and "remove" after the tests
// that use MariaDB. Without MariaDB installed there is nothing to make: the
// tests skip by themselves.
#include <filesystem>
#include <iostream>
#include <string>

#include "mariadb_server.h"
#include "test_support.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const std::string dir = VX_MARIADB_TEMPLATE;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (command == "remove") return 0;
  if (command != "create") {
    std::cerr << "usage: mariadb_template create|remove\n";
    return 2;
  }
  if (!vxtest::MariaDBServer::Installed()) {
    std::cout << vxtest::MariaDBServer::NotInstalledText() << "\n";
    return 0;
  }
  try {
    fs::create_directories(dir);
    vxtest::MariaDBServer::MakeDataDirectory(dir + "/data", dir + "/install.log");
    vxtest::WriteFile(dir + "/ready", "");
    std::cout << "MariaDB data directory template made in " << dir << "\n";
  } catch (const std::exception& e) {
    // Each test server then makes its own data directory and reports what
    // goes wrong there.
    std::cout << "no MariaDB template: " << e.what() << "\n";
    fs::remove_all(dir, ec);
  }
  return 0;
}
