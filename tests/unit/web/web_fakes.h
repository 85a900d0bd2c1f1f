// Fakes for the page engine's two interfaces: a request with plain maps for
// parameters and session, which records its answer, and a data source with
// fixed rows. Small enough to build in each test.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web/template_data.h"
#include "web/page_request.h"

namespace vx {

// Names compare without regard to letter case, as the front's do.
struct Caseless {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  }
};

class FakeRequest : public TPageRequest {
 public:
  std::map<std::string, std::string, Caseless> Params;
  std::map<std::string, std::string, Caseless> Session;
  std::map<int32_t, ServerSettings> Servers;
  int SettingsReads = 0;
  std::string Token = "0123456789abcdef0123456789abcdef";

  std::string RedirectedTo;
  int Redirects = 0;
  std::string ContentType;
  std::string Body;
  bool PageSent = false;

  std::string Param(const std::string& name) const override {
    auto it = Params.find(name);
    return it == Params.end() ? "" : it->second;
  }
  std::string SessionVar(const std::string& name) const override {
    auto it = Session.find(name);
    return it == Session.end() ? "" : it->second;
  }
  void SetSessionVar(const std::string& name, const std::string& value) override {
    if (value.empty()) Session.erase(name);
    else Session[name] = value;
  }
  ServerSettings GetServerSettings(int32_t serverID) override {
    ++SettingsReads;
    auto it = Servers.find(serverID);
    return it == Servers.end() ? ServerSettings{} : it->second;
  }
  std::string CommandToken() const override { return Token; }
  void Redirect(const std::string& location) override {
    RedirectedTo = location;
    ++Redirects;
  }
  void SendPage(const std::string& contentType, const std::string& body) override {
    ContentType = contentType;
    Body = body;
    PageSent = true;
  }
};

class FakeData : public TTemplateData {
 public:
  std::vector<TServerListRow> ServerRows;
  std::map<int32_t, std::vector<TAccountRow>> Accounts;
  std::map<std::string, TServerStatistics> Running;  // by server id text
  // Counted atomically: the concurrency test fills pages from several threads.
  std::atomic<int> ServerReads{0};
  std::atomic<int> AccountReads{0};

  std::vector<TServerListRow> ReadServers() override {
    ++ServerReads;
    return ServerRows;
  }
  std::vector<TAccountRow> ReadAccounts(int32_t serverID) override {
    ++AccountReads;
    auto it = Accounts.find(serverID);
    return it == Accounts.end() ? std::vector<TAccountRow>{} : it->second;
  }
  std::optional<TAccountRow> ReadAccount(int32_t serverID, int32_t accountID) override {
    auto it = Accounts.find(serverID);
    if (it == Accounts.end()) return std::nullopt;
    for (const TAccountRow& a : it->second)
      if (a.ID == accountID) return a;
    return std::nullopt;
  }
  std::optional<TServerStatistics> RunningServerStatistics(const std::string& serverIDText) override {
    auto it = Running.find(serverIDText);
    if (it == Running.end()) return std::nullopt;
    return it->second;
  }
  // The players and channels of a running server (by server id text).
  std::map<std::string, TLiveServer> Live;
  std::optional<TLiveServer> LiveServer(const std::string& serverIDText) override {
    auto it = Live.find(serverIDText);
    if (it == Live.end()) return std::nullopt;
    return it->second;
  }
};

// Occurrences of `needle` in `hay`.
inline size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace vx
