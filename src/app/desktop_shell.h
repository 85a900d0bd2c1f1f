// The desktop front end: a splash window while the server starts, then an
// icon in the notification area whose menu opens the web administration,
// lists the machine's addresses and ends the server; at the first start a
// dialog shows the generated passwords.
//
// The shell runs the whole life of the process on the main thread: the
// start-up, the GTK main loop, and the shut-down once the loop ends (the
// menu's "&Exit", SIGTERM, SIGINT or SIGHUP, the session manager ending the
// session, or the display going away).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vx {

// Runs the server with the desktop front end and returns the process's exit
// status. Returns none, having printed one line that says why, when this
// build has no desktop front end or no display can be opened; none also
// when the arguments ask for the version or help text, which the console
// prints. The caller then runs the console front end. `args` are the
// arguments after the executable's path; call with SIGINT and SIGTERM
// blocked, before any thread starts.
std::optional<int> RunDesktopShell(const std::string& argv0, const std::vector<std::string>& args);

}  // namespace vx
