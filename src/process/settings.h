// Process-wide settings from server.ini, with their defaults, the save that
// writes the basic ones back, the bind addresses and the nickname check.
//
// Settings are read once at start-up and change afterwards only through the
// TCP query and the web administration, which save at once. Numbers and flags
// are atomics; the texts are replaced whole under a small lock, so readers on
// other threads always see either the old or the new text.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "process/ini_file.h"

namespace vx {

// A text setting that may be replaced by one thread while others read it.
class SettingText {
 public:
  SettingText() = default;
  explicit SettingText(const char* v) : value_(v) {}
  SettingText(const SettingText&) = delete;
  SettingText& operator=(const SettingText&) = delete;
  SettingText& operator=(const char* v) { return *this = std::string(v); }
  SettingText& operator=(const std::string& v) {
    std::lock_guard<std::mutex> l(m_);
    value_ = v;
    return *this;
  }
  std::string Get() const {
    std::lock_guard<std::mutex> l(m_);
    return value_;
  }
  operator std::string() const { return Get(); }

 private:
  mutable std::mutex m_;
  std::string value_;
};

// The web list host shipped in a fresh server.ini; a placeholder under the
// reserved example.org domain until an operator names the real list.
inline constexpr const char* kDefaultWebListHost = "weblist.voxtrel.example.org";

struct TServerSettings {
  // [Main Config]
  std::atomic<int> HTTPServerPort{14534};
  std::atomic<bool> HTTPServerEnabled{true};
  std::atomic<bool> ExternalIPDetection{true};
  SettingText DateTimeFormat{"dd-mm-yyyy hh:nn:ss"};
  std::atomic<int> TCPQueryPort{51234};
  SettingText AllowedClientNameChars{""};
  SettingText DisAllowedClientNameChars{"()[]{}"};
  SettingText TrayIdent{""};
  SettingText BoundIP{""};
  // HTTPS for the web administration: PEM files of the certificate (chain)
  // and its private key. Read only, never written back; both empty means
  // plain HTTP.
  SettingText HTTPServerCertFile{""};
  SettingText HTTPServerKeyFile{""};
  // [WebPost]
  SettingText AdminEmail{"na"};
  SettingText ISPLinkURL{"na"};
  SettingText ISPName{"Private"};
  std::atomic<int> ISPCountryNumber{0};
  std::atomic<bool> WebPostEnabled{true};
  SettingText PostURL{""};
  std::atomic<bool> ListPublic{true};
  SettingText UserAgent{"voxtrel"};
  // Where the web list lives and how often it hears from us: a deployment
  // value, so operators (and tests) can point it elsewhere or slow it down.
  // An empty host sends no announcement and makes no external address check.
  SettingText WebListHost{kDefaultWebListHost};
  std::atomic<int> WebListFirstRoundSeconds{150};
  std::atomic<int> WebListRoundSeconds{300};
  // [ISP]
  SettingText GFXURL{""};
  // [Spam]
  std::atomic<int> SpamMaxCommands{10};
  std::atomic<int> SpamInSeconds{2};
  // [log]
  std::atomic<bool> LogAccessRegistered{false};
  std::atomic<bool> LogAccessUnregistered{false};
  std::atomic<bool> LogChannelRegistered{false};
  std::atomic<bool> LogChannelUnregistered{false};
  std::atomic<bool> LogServerAdmin{false};
  std::atomic<bool> LogChat{false};
  std::atomic<bool> LogServerKick{false};
  std::atomic<bool> LogChannelKick{false};
};

extern TServerSettings Settings;

// Puts every setting back to its default.
void ResetSettings();

// Reads every setting except "debug", "DBEXPRESS" and the bind addresses from
// an open file, each with its current value as the default.
void LoadSettings(const TIniFile& ini);

// Writes the basic settings; with no file given it opens Paths.IniPath
// itself. Logs and returns false when the file cannot be opened or written.
bool SaveBasicSettings(TIniFile* ini = nullptr);

struct TSocketBinding {
  std::string IP;  // empty: every local address
  int Port = 0;
};

// Reads the bind-address keys of [Main Config] for a listener on `port` and
// rewrites "BoundToIp" as "BoundToIp1". Leaves `bindings` as they are when
// no address is configured or the file cannot be opened.
void ReadBindAddresses(int port, std::vector<TSocketBinding>& bindings);

// The offending characters of a nickname, each once, in order of first
// appearance; empty when the name is acceptable.
std::string InvalidNameChars(const std::string& name);

}  // namespace vx
