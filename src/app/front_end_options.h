// The command-line switches that choose and steer the front end. The path
// options are read by ParseCommandLine; these are looked for separately,
// since they only change how the process presents itself.
#pragma once

#include <string>
#include <vector>

namespace vx {

// Starts the desktop shell (splash, tray icon, password dialog) instead of
// the console front end.
inline constexpr const char* kDesktopOption = "-desktop";
// Keeps the first-start password dialog from showing.
inline constexpr const char* kNoPasswordDialogOption = "-nopwdialog";

// True when some argument equals `option` without regard to case. `args`
// may include the executable's path: a switch is a whole argument, so the
// path never matches by accident.
bool HasOption(const std::vector<std::string>& args, const std::string& option);

}  // namespace vx
