// The desktop front end of a build without GTK 3 and the tray library: the
// option is accepted and the console front end runs instead.
#include <cstdio>

#include "app/desktop_shell.h"
#include "process/paths.h"

namespace vx {

std::optional<int> RunDesktopShell(const std::string&, const std::vector<std::string>& args) {
  // The version and help texts are the console's anyway.
  TPaths scratch;
  if (ParseCommandLine(args, scratch) != TCommandLineAction::Run) return std::nullopt;
  std::fprintf(stderr, "Voxtrel Server: this build has no desktop front end; running on the console\n");
  return std::nullopt;
}

}  // namespace vx
