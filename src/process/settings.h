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

#include "base/socket_binding.h"
#include "base/thread_annotations.h"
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
  SettingText& operator=(const std::string& v) EXCLUDES(m_) {
    TLockGuard<TMutex> l(m_);
    value_ = v;
    return *this;
  }
  std::string Get() const EXCLUDES(m_) {
    TLockGuard<TMutex> l(m_);
    return value_;
  }
  operator std::string() const { return Get(); }

 private:
  mutable TMutex m_;
  std::string value_ GUARDED_BY(m_);
};

// The web list host shipped in a fresh server.ini; a placeholder under the
// reserved example.org domain until an operator names the real list.
inline constexpr const char* kDefaultWebListHost = "weblist.voxtrel.example.org";

// The least argon2id cost an account password is hashed with: the commonly
// recommended minimum for argon2id. A lower value in server.ini is raised
// to it.
inline constexpr int kMinPasswordHashMemoryKiB = 19456;
inline constexpr int kMinPasswordHashPasses = 2;

// The values of server.ini. Their keys, sections, defaults and how each is
// read and written are the rows of the settings table (settings.cpp); a new
// object holds the defaults.
struct TServerSettings {
  TServerSettings();
  // [Main Config]
  std::atomic<int> HTTPServerPort{};
  std::atomic<bool> HTTPServerEnabled{};
  std::atomic<bool> ExternalIPDetection{};
  SettingText DateTimeFormat;
  std::atomic<int> TCPQueryPort{};
  SettingText AllowedClientNameChars;
  SettingText DisAllowedClientNameChars;
  SettingText TrayIdent;
  // The first bind address (ReadBindAddresses), not a row of the table.
  SettingText BoundIP;
  // HTTPS for the web administration: PEM files of the certificate (chain)
  // and its private key. Read only, never written back; both empty means
  // plain HTTP.
  SettingText HTTPServerCertFile;
  SettingText HTTPServerKeyFile;
  // The bearer token a monitoring scraper sends for "/metrics" on the web
  // administration port; empty turns "/metrics" off. A secret: read only,
  // never written back, logged or shown on a page.
  SettingText HTTPServerMetricsToken;
  // The cost of new password hashes (argon2id memory in KiB and passes);
  // read only, never below kMinPasswordHashMemoryKiB and
  // kMinPasswordHashPasses. Stored hashes keep the cost they were made with
  // until the account's next successful login.
  std::atomic<int> PasswordHashMemoryKiB{};
  std::atomic<int> PasswordHashPasses{};
  // [WebPost]
  SettingText AdminEmail;
  SettingText ISPLinkURL;
  SettingText ISPName;
  std::atomic<int> ISPCountryNumber{};
  std::atomic<bool> WebPostEnabled{};
  SettingText PostURL;
  std::atomic<bool> ListPublic{};
  SettingText UserAgent;
  // Where the web list lives and how often it hears from us: a deployment
  // value, so operators (and tests) can point it elsewhere or slow it down.
  // An empty host sends no announcement and makes no external address check.
  SettingText WebListHost;
  std::atomic<int> WebListFirstRoundSeconds{};
  std::atomic<int> WebListRoundSeconds{};
  // [ISP]
  SettingText GFXURL;
  // [Spam]
  std::atomic<int> SpamMaxCommands{};
  std::atomic<int> SpamInSeconds{};
  // [log]
  std::atomic<bool> LogAccessRegistered{};
  std::atomic<bool> LogAccessUnregistered{};
  std::atomic<bool> LogChannelRegistered{};
  std::atomic<bool> LogChannelUnregistered{};
  std::atomic<bool> LogServerAdmin{};
  std::atomic<bool> LogChat{};
  std::atomic<bool> LogServerKick{};
  std::atomic<bool> LogChannelKick{};
};

extern TServerSettings Settings;

// Puts every setting of the table back to its default.
void ResetSettings();

// Reads every setting of the table from an open file, each with its current
// value as the default. Sections "debug" and "DBEXPRESS" and the bind
// addresses are read by their own users.
void LoadSettings(const TIniFile& ini);

// Writes the settings of the table that are saved (the basic ones); with no
// file given it opens Paths.IniPath itself. Logs and returns false when the
// file cannot be opened or written.
bool SaveBasicSettings(TIniFile* ini = nullptr);

// Reads the bind-address keys of [Main Config] for a listener on `port` and
// rewrites "BoundToIp" as "BoundToIp1". Leaves `bindings` as they are when
// no address is configured or the file cannot be opened.
void ReadBindAddresses(int port, std::vector<TSocketBinding>& bindings);

// The offending characters of a nickname, each once, in order of first
// appearance; empty when the name is acceptable.
std::string InvalidNameChars(const std::string& name);

}  // namespace vx
