/*
 * Turns one TWebListServerData snapshot into the two shapes the web list takes: a fixed-size
 * binary datagram and a URL-encoded form body. BuildWebListAnnounce makes the datagram in one
 * step; for the post, FillWebListForm fills a TPostForm and EncodeForm writes it out. No lock is
 * taken here, so a form shared between threads needs its caller's protection.
 */
#include "weblist/web_list_data.h"

#include <algorithm>

namespace vx {

Bytes BuildWebListAnnounce(const TWebListServerData& d) {
  // A publicly listed clan server with a password gives 1 + 2 + 8 = 11.
  uint8_t flags = 0;
  if (d.ListPublic) flags |= kAnnounceListPublic;
  if (d.ServerFlags & 1) flags |= kAnnounceClan;
  if (d.ServerFlags & 4) flags |= kAnnounceFreeware;
  if (d.HasPassword) flags |= kAnnouncePassword;

  // The fields in datagram order; the short strings cut their texts to
  // their capacity and zero the bytes after them.
  ByteWriter w;
  // With a length byte each, the five short strings take 30 + 256 + 30 + 30 + 30 = 376 bytes. The
  // flags byte, five 16-bit numbers, 4 + 8 bytes and four version bytes bring the total to 403, so
  // a changed width or order breaks the layout.
  w.ShortString(29, d.ISPName);
  w.ShortString(255, d.ISPLinkURL);
  w.ShortString(29, d.AdminEmail);
  w.ShortString(29, d.ServerName);
  w.ShortString(29, d.PlatformTag);
  w.U8(flags);
  w.U16(static_cast<uint16_t>(d.UDPPort));
  w.U16(static_cast<uint16_t>(d.ISPCountryNumber));
  w.U16(d.MaxUsers);
  w.U16(static_cast<uint16_t>(d.Players));
  w.U16(static_cast<uint16_t>(d.Channels));
  w.U32(d.UptimeSeconds);
  w.I64(d.TrafficPerSecond);
  for (uint16_t part : d.ServerVersion) w.U8(static_cast<uint8_t>(part));
  return w.Take();
}

// Replacing a value keeps the pair's place and a new name goes to the end, so pairs are sent in
// the order they were first set.
void TPostForm::Set(const std::string& name, const std::string& value) {
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
  if (value.empty()) {
    if (it != pairs_.end()) pairs_.erase(it);
  } else if (it != pairs_.end()) {
    it->second = value;
  } else {
    pairs_.emplace_back(name, value);
  }
}

void FillWebListForm(TPostForm& form, const TWebListServerData& d, const std::string& countryName) {
  auto num = [](int64_t v) { return std::to_string(v); };
  form.Clear();
  form.Set("server_adminemail", d.AdminEmail);
  form.Set("server_isplinkurl", d.ISPLinkURL);
  form.Set("server_ispname", d.ISPName);
  form.Set("server_ispcountry", countryName);
  form.Set("server_platform", d.PlatformTag);
  form.Set("server_version_major", num(d.ServerVersion[0]));
  form.Set("server_version_minor", num(d.ServerVersion[1]));
  form.Set("server_version_release", num(d.ServerVersion[2]));
  form.Set("server_version_build", num(d.ServerVersion[3]));
  form.Set("server_port", num(d.UDPPort));
  form.Set("server_name", d.ServerName);
  form.Set("server_uptime", num(d.UptimeSeconds));
  // Switches and numbers go out even when zero: "0" is not the empty text, so Set keeps it.
  form.Set("server_password", d.HasPassword ? "1" : "0");
  form.Set("server_type1", (d.ServerFlags & 1) ? "clan" : "public");
  form.Set("server_type2", (d.ServerFlags & 4) ? "freeware" : "commercial");
  form.Set("clients_current", num(d.Players));
  form.Set("clients_maximum", num(d.MaxUsers));
  form.Set("channels_current", num(d.Channels));
  form.Set("server_linkurl", d.WebLinkURL);
  form.Set("server_queryport", num(d.TCPQueryPort));
  form.Set("public", d.ListPublic ? "1" : "0");
}

std::string EncodeFormValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    // char may be signed; without the cast a byte such as E9 could be negative and index kHex out
    // of range. As unsigned it gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const TPostForm& form) {
  const auto& pairs = form.Pairs();
  if (pairs.size() == 1) return pairs[0].first + "=" + EncodeFormValue(pairs[0].second);
  std::string body;
  // Names are written unencoded, so they must consist of characters that need no encoding. Pairs
  // a=1 and b=2 give "a=1&b=2&"; an empty form gives an empty body.
  for (const auto& [name, value] : pairs) body += name + "=" + EncodeFormValue(value) + "&";
  return body;
}

}  // namespace vx
