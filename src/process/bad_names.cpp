/*
 * Keeps the forbidden nicknames in one global list, which LoadBadNames refills from scratch and
 * IsBadName scans entry by entry.
 */
#include "process/bad_names.h"

#include <algorithm>
#include <fstream>

#include "base/text.h"
#include "process/paths.h"

namespace vx {

std::vector<std::string> BadNames;

void LoadBadNames() {
  BadNames.clear();
  std::ifstream in(Paths.BadNamesPath);
  for (std::string line; std::getline(in, line);) {
    // getline removes only the \n, so a line ending in CRLF would keep its \r and the name would
    // no longer equal the nickname.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) BadNames.push_back(line);
  }
  if (BadNames.empty()) {
    BadNames.push_back("server");
    std::ofstream out(Paths.BadNamesPath, std::ios::binary | std::ios::trunc);
    out << "server\r\n";
  }
  if (std::none_of(BadNames.begin(), BadNames.end(), [](const std::string& n) { return EqualsNoCase(n, "server"); }))
    BadNames.push_back("server");
}

bool IsBadName(const std::string& nick) {
  const std::string n = Trim(nick);
  return std::any_of(BadNames.begin(), BadNames.end(), [&](const std::string& b) { return EqualsNoCase(b, n); });
}

}  // namespace vx
