// Content types by file extension for the files the web front sends as they
// are. Built once at start: a table of the types a web site uses, completed
// by the system's /etc/mime.types when the machine has one. Read-only after
// construction, so request threads share it without a lock.
#pragma once

#include <map>
#include <string>

namespace vx {

class TMimeTable {
 public:
  // `systemTable` is read when it exists; its entries never replace the
  // built-in ones.
  explicit TMimeTable(const std::string& systemTable = "/etc/mime.types");

  // The type of a file name by its extension (without regard to case);
  // "application/octet-stream" when the extension is unknown.
  std::string TypeOf(const std::string& fileName) const;

 private:
  std::map<std::string, std::string> byExtension_;  // lower case, without "."
};

}  // namespace vx
