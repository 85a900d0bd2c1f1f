// Reading the log file back, newest line first: the TCP query's "log" and
// "logfind" and the web administration's log page show the same lines.
#pragma once

#include <functional>
#include <string>

namespace vx {

// Reads the log file from its end: every line that is not blank after
// trimming goes to `keep` (newest first) until it answers false. False when
// the file cannot be opened.
bool ReadLogBackwards(const std::string& path, const std::function<bool(const std::string&)>& keep);

}  // namespace vx
