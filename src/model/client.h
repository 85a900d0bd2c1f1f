// TClient: the record of one player.
//
// A voice player's record belongs to its server's player registry; the TCP
// query and the web pages use the same record for a logged-in administrator,
// and the account operations of the storage read and fill it. Records come
// from NewClient and go with FreeAndClearClient. The record has no lock of
// its own: whoever holds it in a list guards it with that list's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "process/datetime.h"
#include "transport/multi_list.h"

namespace vx {

// A text field that keeps at most N characters: longer texts are cut on
// assignment, never refused. Reads like a const std::string.
template <size_t N>
class TShortText {
 public:
  static constexpr size_t Capacity = N;

  TShortText() = default;
  explicit TShortText(std::string_view s) : text_(s.substr(0, N)) {}
  explicit TShortText(const char* s) : TShortText(std::string_view(s ? s : "")) {}
  explicit TShortText(const std::string& s) : TShortText(std::string_view(s)) {}
  TShortText& operator=(std::string_view s) {
    text_.assign(s.substr(0, N));
    return *this;
  }
  TShortText& operator=(const std::string& s) { return *this = std::string_view(s); }
  TShortText& operator=(const char* s) { return *this = std::string_view(s ? s : ""); }

  const std::string& str() const { return text_; }
  operator const std::string&() const { return text_; }
  operator std::string_view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }

  friend bool operator==(const TShortText& a, const TShortText& b) { return a.text_ == b.text_; }
  friend bool operator==(const TShortText& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

using TShortString29 = TShortText<29>;

// Bits of TClient::PlayerPrivileges.
// PlayerFlags bits the server itself looks at; the client sets the others.
enum : uint16_t {
  pfChannelCommander = 1,
  pfRequestsVoice = 2,
  pfNoWhispers = 4,
  pfNoVoice = 32,
};

enum : uint16_t {
  ppServerAdmin = 1,
  ppAllowRegistration = 2,
  ppRegistered = 4,
  ppSuperServerAdmin = 8,
  ppChannelSticky = 16,
};

// Bits of TClient::ChannelPrivileges.
enum : uint16_t {
  cpChannelAdmin = 1,
  cpOperator = 2,
  cpVoice = 4,
  cpAutoOperator = 8,
  cpAutoVoice = 16,
};

// Keys only: the mute list stores player ids, no values.
using TMuteList = TMultiList<void>;

struct TClient {
  uint32_t ConnectionID = 0;
  int32_t PlayerID = 0;
  int32_t ChannelID = 0;  // set to -1 by the login until the player joins a channel
  uint16_t ChannelPrivileges = 0;
  uint16_t PlayerPrivileges = 0;
  uint16_t PlayerFlags = 0;
  TShortString29 NickName;
  TShortString29 ClientInfo1;
  TShortString29 ClientInfo2;
  std::array<uint16_t, 4> ClientVersion{};  // major, minor, release, build
  TShortString29 LoginName;
  TShortString29 Password;  // as given at login; never the stored hash
  TDateTime Created = 0;
  uint8_t LoginStep3Flag = 0;
  uint8_t Removed = 0;
  TDateTime LastActive = 0;
  TDateTime LoginTime = 0;
  int32_t UploadBandwidth = 0;
  uint8_t LoggedIn = 0;
  int32_t DBID = 0;
  std::unique_ptr<TMuteList> MuteList;
  TDateTime FloodTime = 0;
  int32_t FloodCount = 0;
};

using TClientPtr = std::unique_ptr<TClient>;

// A new zero-filled record with an empty mute list (8 buckets).
TClientPtr NewClient();

// Frees the record and its mute list and leaves `client` empty; an empty
// pointer does nothing.
void FreeAndClearClient(TClientPtr& client);

}  // namespace vx
