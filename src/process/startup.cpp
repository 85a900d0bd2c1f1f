/*
 * Takes the process from its command line to loaded settings, and later through shutdown. The
 * order in Start_Server matters: paths come from the arguments first, the log needs the paths, and
 * the defaults must be set before server.ini is read over them. The reserved nicknames are loaded
 * along the way into a global list. Shutdown clears that list and closes the log last.
 */
#include "process/startup.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "process/ini_file.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/version.h"

namespace vx {

TDateTime StartTime = 0;
std::vector<std::string> BadNames;
std::string AdminPassword;
std::string SuperAdminPassword;

namespace {

bool EqualsNoCase(const std::string& a, const std::string& b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void LoadBadNames() {
  BadNames.clear();
  std::ifstream in(Paths.BadNamesPath);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) BadNames.push_back(line);
  }
  // A missing file and one with only empty lines both end here, and the file is written anew with
  // the one reserved name.
  if (BadNames.empty()) {
    BadNames.push_back("server");
    std::ofstream out(Paths.BadNamesPath, std::ios::binary | std::ios::trunc);
    out << "server\r\n";
  }
  // A list that lacks "server" gets it in memory only; the operator's file is left as it is.
  if (std::none_of(BadNames.begin(), BadNames.end(), [](const std::string& n) { return EqualsNoCase(n, "server"); }))
    BadNames.push_back("server");
}

}  // namespace

std::string GeneratePassword() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz1234567890";
  std::string pw;
  // The bound 36 is the 26 letters plus 10 digits and must follow the alphabet if that changes.
  for (int i = 0; i < 6; ++i) pw += kAlphabet[randombytes_uniform(36)];
  return pw;
}

TStartResult Start_Server(const std::string& argv0, const std::vector<std::string>& args) {
  if (sodium_init() < 0) return TStartResult::Failed;
  StartTime = Now();
  DescramblePlatformTag();

  switch (ParseCommandLine(args, Paths)) {
    case TCommandLineAction::ShowVersion:
      std::printf("%s\n", VersionText().c_str());
      return TStartResult::Exit;
    case TCommandLineAction::ShowHelp:
      std::printf("%s", HelpText().c_str());
      return TStartResult::Exit;
    case TCommandLineAction::Run:
      break;
  }
  SetDefaultPaths(Paths, ExecutableBaseDir(argv0));

  if (!LogFile) CreateLog(Paths.IniPath, Paths.LogPath);
  Log(LMTALL, LMDINFO, "server", "Server init initialized");
  Log(LMTALL, LMDINFO, "server", "Server version: " + VersionNumberText() + " " + PlatformTag);

  ResetSettings();
  LoadBadNames();

  TIniFile ini;
  if (!ini.Open(Paths.IniPath)) {
    LogFmt(LMTERROR, LMDALL, "SERVER", "Start_Server: unable to open server config file: %1 ", {Paths.IniPath});
    return TStartResult::Failed;
  }

  try {
    LoadSettings(ini);
  } catch (const std::exception&) {
    Log(LMTERROR, LMDALL, "SERVER", "Start_Server: error in config file");
    return TStartResult::Failed;
  }
  // Writing back at once gives a fresh server.ini all the saved keys with their defaults.
  SaveBasicSettings(&ini);

  ini.UpdateFile();
  Log(LMTALL, LMDINFO, "server", "Server init finished");
  return TStartResult::Ready;
}

void Shutdown_Server() {
  Log(LMTALL, LMDINFO, "server", "Server shutdown initialized");
  BadNames.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Log(LMTALL, LMDINFO, "server", "Server shutdown finished");
  DestroyLog();
}

}  // namespace vx
