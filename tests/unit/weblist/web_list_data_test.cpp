// The web list's datagram and form, built from a fixed snapshot and read
// back byte by byte at the offsets of the datagram's layout.
#include "weblist/web_list_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace vx;

namespace {

// Builds the snapshot that the datagram and form tests start from; each test changes fields in its
// own copy. BuildWebListAnnounce packs it into 403 bytes at fixed offsets, while FillWebListForm
// writes it into a form that EncodeForm turns into a request body. The values are picked to expose
// mistakes: the uptime and traffic numbers have a different value in each byte, so a wrong byte
// order shows, and the e-mail is longer than its datagram field.
TWebListServerData Sample() {
  TWebListServerData d;
  d.ISPName = "My ISP";
  d.ISPLinkURL = "http://isp.example/";
  d.AdminEmail = std::string(28, 'a') + "@example.org";  // 40 characters
  d.ISPCountryNumber = 1001;
  d.ListPublic = true;
  d.TCPQueryPort = 51234;
  d.ServerName = "Alpha";
  d.PlatformTag = "Linux";
  d.ServerVersion = {2, 0, 23, 0x113};  // only the low byte of each part is sent
  d.UDPPort = 8767;
  d.ServerFlags = 5;
  d.HasPassword = true;
  d.MaxUsers = 300;
  d.Players = 3;
  d.Channels = 2;
  d.UptimeSeconds = 0x01020304;
  d.TrafficPerSecond = 0x0102030405060708LL;
  d.WebLinkURL = "";
  return d;
}

// A fixed short string as it must appear: length, text, zeros to capacity.
std::vector<uint8_t> Pstr(const std::string& text, size_t capacity) {
  // One extra byte holds the length: "Alpha" with capacity 29 gives 30 bytes, namely 5, the five
  // letters and 24 zeros. The text must not be longer than the capacity, or the loop writes past
  // the end.
  std::vector<uint8_t> out(capacity + 1, 0);
  out[0] = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[1 + i] = static_cast<uint8_t>(text[i]);
  return out;
}

// The range must lie inside the datagram, since the iterators are not checked; the caller asserts
// the full size first.
std::vector<uint8_t> Slice(const Bytes& b, size_t offset, size_t size) {
  return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(offset),
                              b.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

TEST(WebListAnnounce, EveryFieldSitsAtItsOffsetLittleEndianAndZeroPadded) {
  const TWebListServerData d = Sample();
  const Bytes b = BuildWebListAnnounce(d);
  ASSERT_EQ(b.size(), 403u);
  struct Field {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Field fields[] = {
      {"isp name", 0, Pstr("My ISP", 29)},
      {"isp link", 30, Pstr("http://isp.example/", 255)},
      {"admin e-mail cut to 29", 286, Pstr(d.AdminEmail.substr(0, 29), 29)},
      {"server name", 316, Pstr("Alpha", 29)},
      {"platform", 346, Pstr("Linux", 29)},
      {"flags: public, clan, freeware, password", 376, {1 | 2 | 4 | 8}},
      {"udp port", 377, {0x3F, 0x22}},
      {"country", 379, {0xE9, 0x03}},
      {"max players", 381, {0x2C, 0x01}},
      {"players", 383, {3, 0}},
      {"channels", 385, {2, 0}},
      {"uptime", 387, {4, 3, 2, 1}},
      {"traffic", 391, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"version", 399, {2, 0, 23, 0x13}},
  };
  size_t covered = 0;
  for (const Field& f : fields) {
    EXPECT_EQ(Slice(b, f.offset, f.bytes.size()), f.bytes) << f.name;
    covered += f.bytes.size();
  }
  // The field sizes add up to the whole datagram, so with the offsets listed above no byte is left
  // unchecked.
  EXPECT_EQ(covered, 403u);
}

TEST(WebListAnnounce, FlagsFollowListingTypeAndPassword) {
  struct Case {
    bool listPublic;
    uint16_t serverFlags;
    bool password;
    uint8_t flags;
  };
  const Case cases[] = {
      {true, 5, true, 15},   // clan server, started, with password
      {true, 6, false, 5},   // public server, started, no password
      {false, 6, false, 4},  // not listed publicly
      {false, 2, true, 8},   // flag 4 missing: not freeware
  };
  // In the server flags, bit 1 becomes the clan flag 2 and bit 4 the freeware flag 4; public
  // listing adds 1 and a password 8. So server flags 6, listed and without password, give 1 + 4 =
  // 5. Bit 2 leaves no trace of its own in the byte.
  for (const Case& c : cases) {
    TWebListServerData d = Sample();
    d.ListPublic = c.listPublic;
    d.ServerFlags = c.serverFlags;
    d.HasPassword = c.password;
    EXPECT_EQ(BuildWebListAnnounce(d)[376], c.flags) << c.serverFlags << " " << c.password;
  }
}

TEST(WebListForm, ValuesAreEncodedByteByByte) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"AZaz09", "AZaz09"},
      {"two words", "two+words"},
      {"a&b=c+d%e", "a%26b%3Dc%2Bd%25e"},
      {"-_.~!*'()/?:@", "%2D%5F%2E%7E%21%2A%27%28%29%2F%3F%3A%40"},
      {"caf\xE9", "caf%E9"},
      {std::string("\x00\x0A\x7F", 3), "%00%0A%7F"},
      {"", ""},
  };
  // Only ASCII letters and digits pass unchanged and a space becomes a plus; the other bytes
  // tested turn into a percent sign and two upper-case hex digits, even "-", "_", "." and "~",
  // which many encoders leave alone.
  for (const auto& c : cases) EXPECT_EQ(EncodeFormValue(c.in), c.out) << c.in;
}

TEST(WebListForm, PairsAreJoinedWithATrailingAmpersandFromTwoPairsOn) {
  TPostForm form;
  EXPECT_EQ(EncodeForm(form), "");
  form.Set("a", "x y");
  EXPECT_EQ(EncodeForm(form), "a=x+y");
  form.Set("b", "1");
  EXPECT_EQ(EncodeForm(form), "a=x+y&b=1&");
  // An empty value takes the field out; a new value keeps its place.
  form.Set("a", "");
  form.Set("c", "3");
  form.Set("b", "2");
  // Field b stays ahead of c although it was set last, because replacing a value does not move it.
  EXPECT_EQ(EncodeForm(form), "b=2&c=3&");
}

TEST(WebListForm, FieldsComeInTheirOrderAndEmptyOnesAreLeftOut) {
  TWebListServerData d = Sample();
  d.ServerFlags = 6;
  d.HasPassword = false;
  d.ListPublic = false;
  d.ServerVersion = {2, 0, 23, 19};
  d.UptimeSeconds = 42;
  d.ISPLinkURL = "";
  TPostForm form;
  // Flags 6 lack bit 1 and contain bit 4, hence "public" and "freeware" below. The e-mail appears
  // in full here, unlike in the datagram, and zeros are sent as "0" because only empty text drops
  // a field.
  FillWebListForm(form, d, "Unknown");
  EXPECT_EQ(EncodeForm(form),
            "server_adminemail=" + std::string(28, 'a') +
                "%40example%2Eorg&"
                "server_ispname=My+ISP&"
                "server_ispcountry=Unknown&"
                "server_platform=Linux&"
                "server_version_major=2&server_version_minor=0&server_version_release=23&server_version_build=19&"
                "server_port=8767&"
                "server_name=Alpha&"
                "server_uptime=42&"
                "server_password=0&"
                "server_type1=public&"
                "server_type2=freeware&"
                "clients_current=3&"
                "clients_maximum=300&"
                "channels_current=2&"
                "server_queryport=51234&"
                "public=0&");

  d.ServerFlags = 1;
  d.HasPassword = true;
  d.WebLinkURL = "http://a.example/x y";
  // The same form is filled again while it still holds the earlier fields. The link is new, yet it
  // must land between channels_current and server_queryport, so a refill may not just append it at
  // the end.
  FillWebListForm(form, d, "Unknown");
  const std::string body = EncodeForm(form);
  EXPECT_NE(body.find("&server_password=1&server_type1=clan&server_type2=commercial&"), std::string::npos) << body;
  EXPECT_NE(body.find("&channels_current=2&server_linkurl=http%3A%2F%2Fa%2Eexample%2Fx+y&server_queryport="),
            std::string::npos)
      << body;
}

}  // namespace
