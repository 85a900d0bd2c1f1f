#include "process/settings.h"

#include <cctype>

#include "process/byte_io.h"
#include "process/errors.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/text.h"

namespace vx {

TServerSettings Settings;

namespace {

const char* const kMain = "Main Config";
const char* const kWebPost = "WebPost";
const char* const kLog = "log";
const char* const kSpam = "Spam";

// The event-log switches of [log], in the order they are saved.
struct LogSwitch {
  const char* key;
  std::atomic<bool> TServerSettings::*flag;
};
const LogSwitch kLogSwitches[] = {
    {"access_r", &TServerSettings::LogAccessRegistered},
    {"access_u", &TServerSettings::LogAccessUnregistered},
    {"channel_registerred", &TServerSettings::LogChannelRegistered},
    {"channel_unregisterred", &TServerSettings::LogChannelUnregistered},
    {"sa", &TServerSettings::LogServerAdmin},
    {"chat", &TServerSettings::LogChat},
    {"kick_server", &TServerSettings::LogServerKick},
    {"kick_channel", &TServerSettings::LogChannelKick},
};

int ReadInt(const TIniFile& ini, const char* section, const char* key, int def) {
  long long v = ini.ReadInteger(section, key, def);
  return (v < INT32_MIN || v > INT32_MAX) ? def : static_cast<int>(v);
}

bool EqualNoCase(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool ContainsNoCase(const std::string& set, char c) {
  for (char s : set)
    if (EqualNoCase(s, c)) return true;
  return false;
}

}  // namespace

void ResetSettings() {
  TServerSettings& s = Settings;
  s.HTTPServerPort = 14534;
  s.HTTPServerEnabled = true;
  s.ExternalIPDetection = true;
  s.DateTimeFormat = "dd-mm-yyyy hh:nn:ss";
  s.TCPQueryPort = 51234;
  s.AllowedClientNameChars = "";
  s.DisAllowedClientNameChars = "()[]{}";
  s.TrayIdent = "";
  s.HTTPServerCertFile = "";
  s.HTTPServerKeyFile = "";
  s.AdminEmail = "na";
  s.ISPLinkURL = "na";
  s.ISPName = "Private";
  s.ISPCountryNumber = 0;
  s.WebPostEnabled = true;
  s.PostURL = "";
  s.ListPublic = true;
  s.UserAgent = "voxtrel";
  s.WebListHost = kDefaultWebListHost;
  s.WebListFirstRoundSeconds = 150;
  s.WebListRoundSeconds = 300;
  s.GFXURL = "";
  s.SpamMaxCommands = 10;
  s.SpamInSeconds = 2;
  for (const auto& sw : kLogSwitches) (s.*sw.flag) = false;
}

void LoadSettings(const TIniFile& ini) {
  TServerSettings& s = Settings;
  s.HTTPServerPort = ReadInt(ini, kMain, "HTTPServer Port", s.HTTPServerPort);
  s.HTTPServerEnabled = ini.ReadBool(kMain, "HTTPServer Enabled", s.HTTPServerEnabled);
  s.ExternalIPDetection = ini.ReadBool(kMain, "ExternalIPDectection", s.ExternalIPDetection);
  s.DateTimeFormat = ini.ReadString(kMain, "DateTimeFormat", s.DateTimeFormat);
  s.TCPQueryPort = ReadInt(ini, kMain, "TCPQueryPort", s.TCPQueryPort);

  s.AdminEmail = CutText(Trim(ini.ReadString(kWebPost, "AdminEmail", s.AdminEmail)), 255);
  s.ISPLinkURL = CutText(Trim(ini.ReadString(kWebPost, "ISPLinkURL", s.ISPLinkURL)), 255);
  s.ISPName = CutText(Trim(ini.ReadString(kWebPost, "ISPName", s.ISPName)), 29);
  s.ISPCountryNumber = ReadInt(ini, kWebPost, "ISPCountryNumber", s.ISPCountryNumber);
  s.WebPostEnabled = ini.ReadBool(kWebPost, "Enabled", s.WebPostEnabled);
  s.PostURL = CutText(ini.ReadString(kWebPost, "PostURL", s.PostURL), 255);
  s.ListPublic = ini.ReadBool(kWebPost, "ListPublic", s.ListPublic);
  s.UserAgent = ini.ReadString(kWebPost, "UserAgent", s.UserAgent);
  s.WebListHost = Trim(ini.ReadString(kWebPost, "ListHost", s.WebListHost));
  // The first round may come at once; a round interval below one second
  // would keep the thread busy, so such values read as the default.
  const int first = ReadInt(ini, kWebPost, "FirstRoundSeconds", s.WebListFirstRoundSeconds);
  if (first >= 0) s.WebListFirstRoundSeconds = first;
  const int interval = ReadInt(ini, kWebPost, "RoundSeconds", s.WebListRoundSeconds);
  if (interval >= 1) s.WebListRoundSeconds = interval;

  s.AllowedClientNameChars = ini.ReadString(kMain, "AllowedClientNameChars", s.AllowedClientNameChars);
  s.DisAllowedClientNameChars = ini.ReadString(kMain, "DisAllowedClientNameChars", s.DisAllowedClientNameChars);

  s.GFXURL = CutText(ini.ReadString("ISP", "GFX URL", s.GFXURL), 255);
  for (const auto& sw : kLogSwitches) (s.*sw.flag) = ini.ReadBool(kLog, sw.key, s.*sw.flag);
  s.SpamMaxCommands = ReadInt(ini, kSpam, "max_commands", s.SpamMaxCommands);
  s.SpamInSeconds = ReadInt(ini, kSpam, "in_seconds", s.SpamInSeconds);
  s.TrayIdent = ini.ReadString(kMain, "TrayIdent", s.TrayIdent);
  s.HTTPServerCertFile = Trim(ini.ReadString(kMain, "HTTPServer CertFile", s.HTTPServerCertFile));
  s.HTTPServerKeyFile = Trim(ini.ReadString(kMain, "HTTPServer KeyFile", s.HTTPServerKeyFile));
}

bool SaveBasicSettings(TIniFile* given) {
  TIniFile own;
  TIniFile* ini = given;
  if (!ini) {
    if (!own.Open(Paths.IniPath)) {
      LogFmt(LMTERROR, LMDALL, "SERVER", "SaveBasicSettings: unable to open server config file: %1 ",
             {Paths.IniPath});
      return false;
    }
    ini = &own;
  }
  try {
    const TServerSettings& s = Settings;
    ini->WriteBool(kMain, "ExternalIPDectection", s.ExternalIPDetection);
    ini->WriteInteger(kMain, "HTTPServer Port", s.HTTPServerPort);
    ini->WriteBool(kMain, "HTTPServer Enabled", s.HTTPServerEnabled);
    ini->WriteString(kMain, "DateTimeFormat", s.DateTimeFormat);
    ini->WriteInteger(kMain, "TCPQueryPort", s.TCPQueryPort);
    ini->WriteString(kWebPost, "AdminEmail", s.AdminEmail);
    ini->WriteString(kWebPost, "ISPLinkURL", s.ISPLinkURL);
    ini->WriteString(kWebPost, "ISPName", s.ISPName);
    ini->WriteInteger(kWebPost, "ISPCountryNumber", s.ISPCountryNumber);
    ini->WriteBool(kWebPost, "Enabled", s.WebPostEnabled);
    ini->WriteString(kWebPost, "PostURL", s.PostURL);
    ini->WriteBool(kWebPost, "ListPublic", s.ListPublic);
    ini->WriteString(kWebPost, "UserAgent", s.UserAgent);
    ini->WriteString(kWebPost, "ListHost", s.WebListHost);
    ini->WriteInteger(kWebPost, "FirstRoundSeconds", s.WebListFirstRoundSeconds);
    ini->WriteInteger(kWebPost, "RoundSeconds", s.WebListRoundSeconds);
    ini->WriteString(kMain, "AllowedClientNameChars", s.AllowedClientNameChars);
    ini->WriteString(kMain, "DisAllowedClientNameChars", s.DisAllowedClientNameChars);
    for (const auto& sw : kLogSwitches) ini->WriteBool(kLog, sw.key, s.*sw.flag);
    ini->WriteInteger(kSpam, "max_commands", s.SpamMaxCommands);
    ini->WriteInteger(kSpam, "in_seconds", s.SpamInSeconds);
    if (!ini->UpdateFile()) throw EInOutError("unable to write " + ini->FileName());
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "SERVER", "SaveBasicSettings Exception: " + DescribeException(e));
    return false;
  }
  return true;
}

void ReadBindAddresses(int port, std::vector<TSocketBinding>& bindings) {
  // The rewrite below depends on what was read: both under one hold of the
  // file lock, so a save from another thread cannot come in between.
  auto fileLock = TIniFile::FileLock();
  TIniFile ini;
  if (!ini.Open(Paths.IniPath)) {
    LogFmt(LMTERROR, LMDALL, "SERVER", "Start_Server: unable to open server config file: %1 ", {Paths.IniPath});
    return;
  }
  std::string first = Trim(ini.ReadString(kMain, "BoundToIp", ""));
  if (!first.empty()) {
    bindings = {{first, port}};
    Settings.BoundIP = first;
  } else {
    first = Trim(ini.ReadString(kMain, "BoundToIp1", ""));
    if (!first.empty()) {
      Settings.BoundIP = first;
      bindings = {{first, port}};
      for (int i = 2;; ++i) {
        std::string ip = Trim(ini.ReadString(kMain, "BoundToIp" + std::to_string(i), ""));
        if (ip.empty()) break;
        bindings.push_back({ip, port});
      }
    }
  }
  ini.DeleteKey(kMain, "BoundToIp");
  ini.WriteString(kMain, "BoundToIp1", Settings.BoundIP);
  ini.UpdateFile();
}

std::string InvalidNameChars(const std::string& name) {
  const std::string allowed = Settings.AllowedClientNameChars;
  const std::string disallowed = Settings.DisAllowedClientNameChars;
  std::string bad;
  for (char c : name) {
    bool offending = !allowed.empty() ? !ContainsNoCase(allowed, c)
                                      : (!disallowed.empty() && ContainsNoCase(disallowed, c));
    if (offending && bad.find(c) == std::string::npos) bad += c;
  }
  return bad;
}

}  // namespace vx
