// libFuzzer target: the command line, as the path options, the version and
// help switches and the front-end switches read it.
//
// The input is the argument list, arguments separated by zero bytes; the
// first one stands where the executable's path would be.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/front_end_options.h"
#include "process/paths.h"

using namespace vx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  TPaths paths;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const TCommandLineAction action = ParseCommandLine(rest, paths);
  if (action == TCommandLineAction::Run) SetDefaultPaths(paths, ExecutableBaseDir(args[0]));
  // The defaults fill only what the command line left empty; the directory
  // of SQL scripts is the one path that ends in a separator.
  if (action == TCommandLineAction::Run && (paths.IniPath.empty() || paths.SqlDir.empty())) __builtin_trap();
  HasOption(args, kDesktopOption);
  HasOption(args, kNoPasswordDialogOption);
  return 0;
}
