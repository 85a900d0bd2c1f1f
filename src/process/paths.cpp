/*
 * Turns the command line into file locations and builds the version and help texts.
 * ParseCommandLine fills a TPaths from the arguments, and SetDefaultPaths then completes it below
 * a base directory such as the one ExecutableBaseDir finds. That order matters, because an empty
 * path is what marks a location as not given.
 */
#include "process/paths.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>

#include "base/text.h"
#include "process/version.h"

namespace vx {

TPaths Paths;

namespace {

// One path option: the text it is recognised by (anywhere in the upper-cased
// argument), how many leading characters the value drops, and whether the
// value is trimmed.
struct PathOption {
  const char* marker;
  size_t cut;
  std::string TPaths::*path;
  bool trim;
};

const PathOption kPathOptions[] = {
    {"-INI=", 5, &TPaths::IniPath, false},
    {"-DB=", 4, &TPaths::DatabasePath, false},
    {"-LOG=", 5, &TPaths::LogPath, false},
    {"-PID=", 5, &TPaths::PidPath, false},
    {"-SQL=", 5, &TPaths::SqlDir, false},
    {"-BADNAMES=", 10, &TPaths::BadNamesPath, false},
    {"-HTTPDOCS=", 10, &TPaths::HttpDocsPath, true},
    {"-TCPQUERYDOCS=", 14, &TPaths::TcpQueryDocsPath, true},
};

bool StartsWithAny(const std::string& s, std::initializer_list<const char*> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const char* p) { return s.rfind(p, 0) == 0; });
}

}  // namespace

TCommandLineAction ParseCommandLine(const std::vector<std::string>& args, TPaths& paths) {
  for (const std::string& arg : args) {
    const std::string up = Upper(arg);
    const PathOption* opt = nullptr;
    // The first table entry whose marker occurs in the argument wins. Arguments that match nothing
    // at all are skipped without an error.
    for (const auto& o : kPathOptions)
      if (up.find(o.marker) != std::string::npos) {
        opt = &o;
        break;
      }
    // Path options are tested before the help switches because "-HTTPDOCS=" also starts with "-H"
    // and would otherwise show the help.
    if (opt) {
      // Cut from arg, not from up, to keep the letter case: "-db=/srv/A.dbs" loses 4 characters
      // and gives "/srv/A.dbs". With nothing after the "=", the path becomes empty and
      // SetDefaultPaths can fill it again.
      std::string value = arg.size() > opt->cut ? arg.substr(opt->cut) : std::string();
      paths.*(opt->path) = opt->trim ? Trim(value) : value;
    } else if (StartsWithAny(up, {"-VER", "--VER"})) {
      return TCommandLineAction::ShowVersion;
    } else if (StartsWithAny(up, {"-?", "--?", "-H", "--H", "-HELP", "--HELP", "/HELP", "/?", "/H"})) {
      return TCommandLineAction::ShowHelp;
    }
  }
  return TCommandLineAction::Run;
}

// PidPath gets no default and stays empty unless the command line sets it.
void SetDefaultPaths(TPaths& paths, const std::string& baseDir) {
  auto def = [](std::string& p, const std::string& value) {
    if (p.empty()) p = value;
  };
  def(paths.DatabasePath, baseDir + "/server.dbs");
  def(paths.IniPath, baseDir + "/server.ini");
  def(paths.HttpDocsPath, baseDir + "/httpdocs");
  def(paths.TcpQueryDocsPath, baseDir + "/tcpquerydocs");
  def(paths.LogPath, baseDir + "/server.log");
  def(paths.SqlDir, baseDir + "/sqlite_sql/");
  def(paths.BadNamesPath, baseDir + "/bad_names.txt");
}

std::string ExecutableBaseDir(const std::string& argv0) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // argv0 serves only when the /proc link cannot be read.
  if (ec || exe.empty()) exe = argv0;
  std::string dir = std::filesystem::path(exe).parent_path().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Such a text names no fixed place: argv0 "server" has the parent "", and "./server" has ".".
  // Both take the current directory, or "." if getcwd fails.
  if (dir.empty() || dir.rfind("./", 0) == 0 || dir == ".") {
    char cwd[PATH_MAX];
    dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  }
  return dir;
}

std::string VersionText() { return "Version Voxtrel v" + VersionNumberText() + " " + PlatformTag; }

std::string HelpText() {
  const std::string nl = "\n\r";
  std::string text = VersionText() + nl + "Command parameters:" + nl;
  // The front-end switches follow the path options.
  for (const char* line : {" -db=<path>", " -ini=<path>", " -sql=<path>", " -log=<path>", " -pid=<path>",
                           " -badnames=<filename>", " -httpdocs=<path>", " -tcpquerydocs=<path>",
                           " -desktop", " -nopwdialog"})
    text += std::string(line) + nl;
  return text;
}

}  // namespace vx
