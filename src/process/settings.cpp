#include "process/settings.h"

#include <climits>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/byte_io.h"
#include "base/errors.h"
#include "base/text.h"
#include "process/log.h"
#include "process/paths.h"

namespace vx {

namespace {

constexpr const char* kMain = "Main Config";
constexpr const char* kWebPost = "WebPost";
constexpr const char* kLog = "log";
constexpr const char* kSpam = "Spam";

using S = TServerSettings;
using TSettingMember = std::variant<std::atomic<int> S::*, std::atomic<bool> S::*, SettingText S::*>;

// One key of server.ini: where it lives, its default as the file writes it,
// the setting it fills, whether SaveBasicSettings writes it back, and how a
// read value is cleaned: trimmed, cut to MaxLength characters, or (numbers)
// refused below Min, which keeps the value the setting has; a row that says
// RaiseToMin takes Min instead and logs that it did.
struct TSettingRow {
  const char* Section;
  const char* Key;
  const char* Default;
  TSettingMember Member;
  bool Saved = true;
  bool Trimmed = false;
  size_t MaxLength = 0;
  int Min = INT32_MIN;
  bool RaiseToMin = false;
};

// In the order they are written: a fresh server.ini lists them so.
constexpr TSettingRow kSettingTable[] = {
    {kMain, "ExternalIPDectection", "1", &S::ExternalIPDetection},
    {kMain, "HTTPServer Port", "14534", &S::HTTPServerPort},
    {kMain, "HTTPServer Enabled", "1", &S::HTTPServerEnabled},
    {kMain, "DateTimeFormat", "dd-mm-yyyy hh:nn:ss", &S::DateTimeFormat},
    {kMain, "TCPQueryPort", "51234", &S::TCPQueryPort},
    {kWebPost, "AdminEmail", "na", &S::AdminEmail, true, true, 255},
    {kWebPost, "ISPLinkURL", "na", &S::ISPLinkURL, true, true, 255},
    {kWebPost, "ISPName", "Private", &S::ISPName, true, true, 29},
    {kWebPost, "ISPCountryNumber", "0", &S::ISPCountryNumber},
    {kWebPost, "Enabled", "1", &S::WebPostEnabled},
    {kWebPost, "PostURL", "", &S::PostURL, true, false, 255},
    {kWebPost, "ListPublic", "1", &S::ListPublic},
    {kWebPost, "UserAgent", "voxtrel", &S::UserAgent},
    {kWebPost, "ListHost", kDefaultWebListHost, &S::WebListHost, true, true},
    // The first round may come at once; a round interval below one second
    // would keep the thread busy, so such values read as the default.
    {kWebPost, "FirstRoundSeconds", "150", &S::WebListFirstRoundSeconds, true, false, 0, 0},
    {kWebPost, "RoundSeconds", "300", &S::WebListRoundSeconds, true, false, 0, 1},
    {kMain, "AllowedClientNameChars", "", &S::AllowedClientNameChars},
    {kMain, "DisAllowedClientNameChars", "()[]{}", &S::DisAllowedClientNameChars},
    {kLog, "access_r", "0", &S::LogAccessRegistered},
    {kLog, "access_u", "0", &S::LogAccessUnregistered},
    {kLog, "channel_registerred", "0", &S::LogChannelRegistered},
    {kLog, "channel_unregisterred", "0", &S::LogChannelUnregistered},
    {kLog, "sa", "0", &S::LogServerAdmin},
    {kLog, "chat", "0", &S::LogChat},
    {kLog, "kick_server", "0", &S::LogServerKick},
    {kLog, "kick_channel", "0", &S::LogChannelKick},
    {kSpam, "max_commands", "10", &S::SpamMaxCommands},
    {kSpam, "in_seconds", "2", &S::SpamInSeconds},
    // Read only: these are never written back.
    {kMain, "TrayIdent", "", &S::TrayIdent, false},
    {"ISP", "GFX URL", "", &S::GFXURL, false, false, 255},
    {kMain, "HTTPServer CertFile", "", &S::HTTPServerCertFile, false, true},
    {kMain, "HTTPServer KeyFile", "", &S::HTTPServerKeyFile, false, true},
    {kMain, "HTTPServer MetricsToken", "", &S::HTTPServerMetricsToken, false, true},
    // A weaker hash than the minimum is never made, whatever the file says.
    {kMain, "PasswordHashMemoryKiB", "19456", &S::PasswordHashMemoryKiB, false, false, 0, kMinPasswordHashMemoryKiB,
     true},
    {kMain, "PasswordHashPasses", "2", &S::PasswordHashPasses, false, false, 0, kMinPasswordHashPasses, true},
};

// A text value as the row cleans it.
std::string CleanText(const TSettingRow& row, std::string value) {
  // Trimming comes before the cut, so blanks in front do not use up the length. An ISPName of 5
  // blanks and 29 letters keeps all 29 letters; cut first, it would lose the last 5.
  if (row.Trimmed) value = Trim(value);
  if (row.MaxLength > 0) value = CutText(value, row.MaxLength);
  return value;
}

// The generic lambda is compiled once for each kind of member pointer, and "if constexpr" drops
// the branches that would not compile for that kind. The row's default is stored as it stands,
// without CleanText or the Min check, so a table entry must already obey its own limits.
void ApplyDefault(TServerSettings& s, const TSettingRow& row) {
  std::visit(
      [&](auto member) {
        using T = std::decay_t<decltype(s.*member)>;
        // A flag is true only for the exact text "1". A number row needs a numeric default, since
        // std::stoi throws on anything else.
        if constexpr (std::is_same_v<T, SettingText>)
          s.*member = std::string(row.Default);
        else if constexpr (std::is_same_v<T, std::atomic<bool>>)
          s.*member = std::string_view(row.Default) == "1";
        else
          s.*member = std::stoi(row.Default);
      },
      row.Member);
}

void LoadRow(TServerSettings& s, const TIniFile& ini, const TSettingRow& row) {
  std::visit(
      [&](auto member) {
        using T = std::decay_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, SettingText>) {
          s.*member = CleanText(row, ini.ReadString(row.Section, row.Key, (s.*member).Get()));
        } else if constexpr (std::is_same_v<T, std::atomic<bool>>) {
          s.*member = ini.ReadBool(row.Section, row.Key, s.*member);
        } else {
          // A number outside the 32-bit range reads as the current value.
          const long long v = ini.ReadInteger(row.Section, row.Key, s.*member);
          if (v >= INT32_MIN && v <= INT32_MAX && v >= row.Min) {
            s.*member = static_cast<int>(v);
          } else if (row.RaiseToMin && v < row.Min) {
            s.*member = row.Min;
            LogFmt(LMTALL, LMDINFO, "SERVER", "%1 %2 is below the minimum, using %3",
                   {std::string(row.Key), std::to_string(v), std::to_string(row.Min)});
          }
        }
      },
      row.Member);
}

// Writes the value in memory as it is. Limits are applied on loading only, so code that changes a
// setting at run time has to respect them itself.
void SaveRow(const TServerSettings& s, TIniFile& ini, const TSettingRow& row) {
  std::visit(
      [&](auto member) {
        using T = std::decay_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, SettingText>)
          ini.WriteString(row.Section, row.Key, (s.*member).Get());
        else if constexpr (std::is_same_v<T, std::atomic<bool>>)
          ini.WriteBool(row.Section, row.Key, s.*member);
        else
          ini.WriteInteger(row.Section, row.Key, s.*member);
      },
      row.Member);
}

}  // namespace

TServerSettings::TServerSettings() {
  for (const TSettingRow& row : kSettingTable) ApplyDefault(*this, row);
}

// The table is constexpr and therefore ready before this constructor runs during static
// initialisation. Constructors of globals in other source files must not count on this object
// being built yet.
TServerSettings Settings;

// BoundIP has no row and keeps its value here.
void ResetSettings() {
  for (const TSettingRow& row : kSettingTable) ApplyDefault(Settings, row);
}

// Exceptions are not caught here but by Start_Server. Rows handled before the exception keep their
// new values.
void LoadSettings(const TIniFile& ini) {
  for (const TSettingRow& row : kSettingTable) LoadRow(Settings, ini, row);
}

bool SaveBasicSettings(TIniFile* given) {
  // Declared at function level so that the pointer taken to it below stays valid until the save is
  // done.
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
    for (const TSettingRow& row : kSettingTable)
      if (row.Saved) SaveRow(Settings, *ini, row);
    // A failed write is turned into an exception so that it shares the log entry and the false
    // result with anything thrown while the rows are written.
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
  TLockGuard<TRecursiveMutex> fileLock(TIniFile::FileLock());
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
  // Both lists are copied once, so the whole name is checked against the same texts even if
  // another thread replaces a setting meanwhile.
  const std::string allowed = Settings.AllowedClientNameChars;
  const std::string disallowed = Settings.DisAllowedClientNameChars;
  std::string bad;
  for (char c : name) {
    // A non-empty allow list decides alone and the other list is ignored; with both empty every
    // character passes. With the defaults, "a(b(" is checked against "()[]{}" and gives "(", the
    // second one being dropped as already reported.
    bool offending = !allowed.empty() ? !ContainsNoCase(allowed, c)
                                      : (!disallowed.empty() && ContainsNoCase(disallowed, c));
    if (offending && bad.find(c) == std::string::npos) bad += c;
  }
  return bad;
}

}  // namespace vx
