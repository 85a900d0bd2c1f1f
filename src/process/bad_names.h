// The forbidden nicknames: bad_names.txt (Paths.BadNamesPath), one name a
// line, compared without regard to letter case after trimming the nickname.
// "server" is always among them.
//
// Start-up loads the list before any virtual server runs and shut-down clears
// it after the last one ended, so the listeners only ever read it.
#pragma once

#include <string>
#include <vector>

namespace vx {

extern std::vector<std::string> BadNames;

// Reads the file; an empty or missing file is written anew holding "server".
void LoadBadNames();

// True when the trimmed nickname is one of the forbidden names.
bool IsBadName(const std::string& nick);

}  // namespace vx
