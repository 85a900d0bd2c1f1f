// The eight file locations of the process and the command line that sets
// them. Read once at start-up, before the log exists: nothing here logs.
#pragma once

#include <string>
#include <vector>

namespace vx {

struct TPaths {
  std::string DatabasePath;
  std::string IniPath;
  std::string SqlDir;  // the only one that ends in a separator
  std::string LogPath;
  std::string PidPath;  // accepted and kept; nothing reads it
  std::string BadNamesPath;
  std::string HttpDocsPath;
  std::string TcpQueryDocsPath;
};

extern TPaths Paths;

enum class TCommandLineAction { Run, ShowVersion, ShowHelp };

// Applies the arguments that follow the executable's path, left to right.
// The first version or help argument stops the reading and is returned.
TCommandLineAction ParseCommandLine(const std::vector<std::string>& args, TPaths& paths);

// Gives each empty path its default below `baseDir`.
void SetDefaultPaths(TPaths& paths, const std::string& baseDir);

// The directory of the running executable, without a trailing separator;
// the current directory when that text is empty or begins with "./".
std::string ExecutableBaseDir(const std::string& argv0);

std::string VersionText();
std::string HelpText();

}  // namespace vx
