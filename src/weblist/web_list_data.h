// What the web list learns about one running virtual server: the 403-byte
// WebListAnnounce datagram and the form posted to the list addresses, both
// built from one snapshot of the server and the process settings.
//
// The snapshot is taken while the server is kept alive (see TWebPost); the
// builders here only read it, so they are plain functions any thread may
// call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_io.h"

namespace vx {

// UDP port of the web list host that receives WebListAnnounce.
constexpr uint16_t kWebListAnnouncePort = 45647;
constexpr size_t kWebListAnnounceSize = 403;

// Bits of the datagram's flags byte.
constexpr uint8_t kAnnounceListPublic = 1;
constexpr uint8_t kAnnounceClan = 2;
constexpr uint8_t kAnnounceFreeware = 4;
constexpr uint8_t kAnnouncePassword = 8;

struct TWebListServerData {
  // Process settings.
  std::string ISPName;
  std::string ISPLinkURL;
  std::string AdminEmail;
  int32_t ISPCountryNumber = 0;
  bool ListPublic = true;
  int32_t TCPQueryPort = 0;
  // The server.
  std::string ServerName;
  std::string PlatformTag;
  std::array<uint16_t, 4> ServerVersion{};
  int32_t UDPPort = 0;
  uint16_t ServerFlags = 0;
  bool HasPassword = false;
  uint16_t MaxUsers = 0;
  uint32_t Players = 0;
  uint32_t Channels = 0;
  uint32_t UptimeSeconds = 0;
  int64_t TrafficPerSecond = 0;  // incoming plus outgoing over the last minute
  std::string WebLinkURL;
};

// The datagram: zero-filled, fixed short strings, little-endian numbers.
Bytes BuildWebListAnnounce(const TWebListServerData& data);

// An HTML form as ordered name=value pairs. Setting a name to the empty text
// removes it, so empty fields never reach the list.
class TPostForm {
 public:
  void Clear() { pairs_.clear(); }
  void Set(const std::string& name, const std::string& value);
  bool Empty() const { return pairs_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Replaces the form's content with the list's fields in their order;
// `countryName` is the text of the "server_ispcountry" field.
void FillWebListForm(TPostForm& form, const TWebListServerData& data, const std::string& countryName);

// A value in the form encoding the list expects: a space becomes "+", ASCII
// letters and digits stay, every other byte becomes "%" and two upper-case
// hex digits.
std::string EncodeFormValue(const std::string& value);

// The request body: name=value pairs, every pair followed by "&" when there
// are two or more (a single pair stands alone).
std::string EncodeForm(const TPostForm& form);

}  // namespace vx
