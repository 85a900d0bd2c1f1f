#include "web/live_pages.h"

#include <cstdio>

#include "base/codecs.h"
#include "model/channel.h"
#include "model/client.h"
#include "process/settings.h"
#include "vserver/server_bans.h"
#include "web/templates.h"

namespace vx {

namespace {

std::string Num(int64_t v) { return std::to_string(v); }
std::string E(const std::string& text) { return HtmlEscape(text); }

void AddWord(std::string& out, bool on, const char* word) {
  if (!on) return;
  if (!out.empty()) out += ' ';
  out += word;
}

// The hidden token field every form of a live page carries.
const char* const kTokenField = "<input type=\"hidden\" name=\"vxtoken\" value=\"%%COMMAND_TOKEN%%\">";

std::string PlayerField(int32_t playerID) {
  return "<input type=\"hidden\" name=\"playerid\" value=\"" + Num(playerID) + "\">";
}

std::string ChannelOptions(const TLiveServer& live, int32_t current) {
  std::string out;
  // Top-level channels, each followed by its subchannels.
  for (const TLiveChannel& top : live.Channels) {
    if (top.ParentID != -1) continue;
    for (const TLiveChannel& c : live.Channels) {
      if (c.ID != top.ID && c.ParentID != top.ID) continue;
      out += "<option value=\"" + Num(c.ID) + "\"" + (c.ID == current ? " selected" : "") + ">" +
             (c.ID == top.ID ? "" : "&nbsp;&nbsp;") + E(c.Name) + "</option>";
    }
  }
  return out;
}

}  // namespace

std::string FormatSeconds(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[48];
  const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", h, m, s);
  else if (m > 0)
    std::snprintf(buf, sizeof buf, "%lldm %02llds", m, s);
  else
    std::snprintf(buf, sizeof buf, "%llds", s);
  return buf;
}

std::string ServerPrivilegeWords(uint16_t p) {
  std::string out;
  AddWord(out, p & ppSuperServerAdmin, "super admin");
  AddWord(out, p & ppServerAdmin, "server admin");
  AddWord(out, p & ppRegistered, "registered");
  AddWord(out, p & ppAllowRegistration, "may register");
  AddWord(out, p & ppChannelSticky, "sticky");
  return out;
}

std::string ChannelPrivilegeWords(uint16_t p) {
  std::string out;
  AddWord(out, p & cpChannelAdmin, "channel admin");
  AddWord(out, p & cpOperator, "operator");
  AddWord(out, p & cpAutoOperator, "auto-operator");
  AddWord(out, p & cpVoice, "voice");
  AddWord(out, p & cpAutoVoice, "auto-voice");
  return out;
}

std::string PlayerFlagWords(uint16_t f) {
  std::string out;
  AddWord(out, f & pfChannelCommander, "commander");
  AddWord(out, f & pfRequestsVoice, "requests voice");
  AddWord(out, f & pfNoWhispers, "no whispers");
  AddWord(out, f & pfNoVoice, "muted");
  // Bits the client sets for itself (away and the like) as a number.
  const uint16_t known = pfChannelCommander | pfRequestsVoice | pfNoWhispers | pfNoVoice;
  if (f & ~known) AddWord(out, true, ("flags " + Num(f & ~known)).c_str());
  return out;
}

std::string PlayerRowsHtml(const TLiveServer& live, const TLiveViewer& viewer) {
  std::string out;
  for (const TLivePlayer& p : live.Players) {
    const std::string id = Num(p.PlayerID);
    out += "<tr data-player-id=\"" + id + "\">";
    out += "<td class=\"nick\" data-label=\"Nickname\">" + E(p.NickName) + "</td>";
    out += "<td data-label=\"Id\">" + id + "</td>";
    out += "<td class=\"channel\" data-label=\"Channel\">" + E(p.ChannelName) + "</td>";
    out += "<td data-label=\"Login\">" + (p.LoginName.empty() ? std::string("anonymous") : E(p.LoginName)) + "</td>";
    std::string privileges;
    for (const std::string& words : {ServerPrivilegeWords(p.PlayerPrivileges),
                                     ChannelPrivilegeWords(p.ChannelPrivileges), PlayerFlagWords(p.PlayerFlags)})
      if (!words.empty()) privileges += (privileges.empty() ? "" : "<br>") + E(words);
    out += "<td class=\"privs\" data-label=\"Privileges\">" + (privileges.empty() ? std::string("none") : privileges) + "</td>";
    out += "<td class=\"connected\" data-label=\"Connected\">" + FormatSeconds(p.ConnectedSeconds) + "</td>";
    out += "<td class=\"idle\" data-label=\"Idle\">" + FormatSeconds(p.IdleSeconds) + "</td>";
    if (viewer.ShowAddress) out += "<td data-label=\"Address\">" + E(p.Address) + "</td>";
    const std::string hidden = std::string(kTokenField) + PlayerField(p.PlayerID);
    out += "<td class=\"actions\"><details><summary>Actions</summary>";
    out += "<form method=\"post\" action=\"player_message.vxcmd\">" + hidden +
           "<input type=\"text\" name=\"text\" maxlength=\"255\" required placeholder=\"Private message\" "
           "aria-label=\"Private message\"><button type=\"submit\">Send</button></form>";
    out += "<form method=\"post\" action=\"player_move.vxcmd\">" + hidden +
           "<select name=\"channelid\" aria-label=\"Channel\">" + ChannelOptions(live, p.ChannelID) +
           "</select><button type=\"submit\">Move</button></form>";
    out += "<form method=\"post\" action=\"player_kick_channel.vxcmd\">" + hidden +
           "<input type=\"text\" name=\"reason\" maxlength=\"255\" placeholder=\"Reason\" "
           "aria-label=\"Reason for the channel kick\">"
           "<button type=\"submit\" class=\"danger\" title=\"Kick from the channel\">Kick from channel</button></form>";
    out += "<form method=\"post\" action=\"player_kick.vxcmd\">" + hidden +
           "<input type=\"text\" name=\"reason\" maxlength=\"255\" placeholder=\"Reason\" aria-label=\"Kick reason\">"
           "<button type=\"submit\" class=\"danger\" title=\"Kick from the server\">Kick</button></form>";
    out += "<form method=\"post\" action=\"player_ban.vxcmd\">" + hidden +
           "<input type=\"number\" name=\"minutes\" min=\"0\" value=\"60\" aria-label=\"Ban minutes (0: permanent)\">"
           "<span class=\"unit\">min</span>"
           "<input type=\"text\" name=\"reason\" maxlength=\"255\" placeholder=\"Reason\" aria-label=\"Ban reason\">"
           "<button type=\"submit\" class=\"danger\" title=\"Ban the address\">Ban</button></form>";
    out += "</details></td></tr>\r\n";
  }
  return out;
}

std::string ChannelFlagWords(uint16_t f) {
  std::string out;
  AddWord(out, true, (f & cfUnregistered) ? "unregistered" : "registered");
  AddWord(out, f & cfModerated, "moderated");
  AddWord(out, f & cfHasPassword, "password");
  AddWord(out, f & cfHierarchical, "subchannels");
  AddWord(out, f & cfDefault, "default");
  return out;
}

std::string ChannelState(const TLiveChannel& c) {
  // FNV-1a over every value the row and its forms show, each ended by a
  // zero byte (the protocol's texts are zero-terminated and never hold
  // one), so that "ab" + "c" and "a" + "bc" differ.
  uint64_t h = 14695981039346656037ull;
  const auto add = [&h](const std::string& bytes) {
    for (const unsigned char ch : bytes + '\0') {
      h ^= ch;
      h *= 1099511628211ull;
    }
  };
  for (const int64_t n : {int64_t{c.ID}, int64_t{c.ParentID}, int64_t{c.Flags}, int64_t{c.Codec}, int64_t{c.MaxUsers}})
    add(Num(n));
  add(c.Name);
  add(c.Topic);
  add(c.Description);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

namespace {

// The codec choices, `selected` chosen; a number the table does not know
// stays choosable as itself.
std::string CodecOptions(uint16_t selected) {
  std::string out;
  bool known = false;
  for (const TCodecInfo& c : CodecTable()) {
    const bool on = static_cast<int>(c.Number) == selected;
    known = known || on;
    out += "<option value=\"" + Num(static_cast<int>(c.Number)) + "\"" + (on ? " selected" : "") + ">" + E(c.PageName) +
           "</option>";
  }
  if (!known) out += "<option value=\"" + Num(selected) + "\" selected>" + Num(selected) + "</option>";
  return out;
}

std::string CodecName(uint16_t codec) {
  for (const TCodecInfo& c : CodecTable())
    if (static_cast<int>(c.Number) == codec) return c.PageName;
  return Num(codec);
}

std::string Checkbox(const char* name, const char* label, bool on) {
  return std::string("<label class=\"check\"><input type=\"checkbox\" name=\"") + name + "\" value=\"1\"" +
         (on ? " checked" : "") + "> " + label + "</label>";
}

// A labelled field of a channel form.
std::string Field(const char* label, const std::string& control) {
  return std::string("<label class=\"field\"><span>") + label + "</span>" + control + "</label>";
}

// The fields a channel is created or edited with, filled with `c`'s values
// (the password is never shown); `flags` adds the check boxes of a
// top-level channel.
std::string ChannelFields(const TLiveChannel& c, bool flags) {
  std::string out;
  out +=
      Field("Name", "<input type=\"text\" name=\"channelname\" maxlength=\"29\" required value=\"" + E(c.Name) + "\">");
  out += Field("Topic", "<input type=\"text\" name=\"topic\" maxlength=\"256\" value=\"" + E(c.Topic) + "\">");
  out += Field("Description",
               "<textarea name=\"description\" maxlength=\"4096\" rows=\"2\">" + E(c.Description) + "</textarea>");
  out += Field("Maximum of players",
               "<input type=\"number\" name=\"maxusers\" min=\"0\" max=\"65535\" value=\"" + Num(c.MaxUsers) + "\">");
  out += Field("Codec", "<select name=\"codec\">" + CodecOptions(c.Codec) + "</select>");
  if (flags)
    out += "<div class=\"flags\">" + Checkbox("moderated", "moderated", c.Flags & cfModerated) +
           Checkbox("subchannels", "subchannels allowed", c.Flags & cfHierarchical) +
           Checkbox("default", "default channel", c.Flags & cfDefault) + "</div>";
  return out;
}

// The password field: left empty, the password stays as it is.
std::string PasswordField(const char* label) {
  return Field(label, "<input type=\"password\" name=\"password\" maxlength=\"29\" autocomplete=\"new-password\">");
}

// The nicknames of the players in channel `id`, in the registry's order.
std::vector<std::string> NicksIn(const TLiveServer& live, int32_t id) {
  std::vector<std::string> out;
  for (const TLivePlayer& p : live.Players)
    if (p.ChannelID == id) out.push_back(p.NickName);
  return out;
}

std::string ChannelRow(const TLiveServer& live, const TLiveChannel& c, bool canSet) {
  const bool sub = c.ParentID != -1;
  std::string players;
  for (const std::string& nick : NicksIn(live, c.ID)) players += (players.empty() ? "" : ", ") + E(nick);
  // The id and the state let the page's script update the cells in place
  // and see when the forms of a row no longer hold the channel's values.
  std::string out = "<tr data-channel-id=\"" + Num(c.ID) + "\" data-channel-state=\"" + ChannelState(c) +
                    "\"><td class=\"" + (sub ? "name sub" : "name") + "\" data-label=\"Channel\">" +
                    (sub ? "&#8627; " : "") + E(c.Name) + "</td>";
  out += "<td class=\"flags\" data-label=\"Flags\">" + E(ChannelFlagWords(c.Flags)) + "</td>";
  out += "<td class=\"codec\" data-label=\"Codec\">" + E(CodecName(c.Codec)) + "</td>";
  out += "<td class=\"limit\" data-label=\"Limit\">" + Num(c.MaxUsers) + "</td>";
  out += "<td class=\"topic\" data-label=\"Topic\">" + E(c.Topic) + "</td>";
  out += "<td class=\"players\" data-label=\"Players\">" + players + "</td><td class=\"actions\">";
  // Only a top-level channel other than the default one changes between
  // registered and unregistered.
  if (canSet && !sub && !(c.Flags & cfDefault)) {
    const bool registered = !(c.Flags & cfUnregistered);
    out += "<form method=\"post\" action=\"channel_set.vxcmd\">" + std::string(kTokenField) +
           "<input type=\"hidden\" name=\"channelid\" value=\"" + Num(c.ID) +
           "\"><input type=\"hidden\" name=\"what\" value=\"" + (registered ? "unregistered" : "registered") +
           "\"><button type=\"submit\" class=\"secondary\">" + (registered ? "Unregister" : "Register") +
           "</button></form>";
  }
  // Edit and delete for whoever sees the page; the server checks the rights
  // as it checks a player's.
  const std::string id = "<input type=\"hidden\" name=\"channelid\" value=\"" + Num(c.ID) + "\">";
  out += "<details><summary>Edit</summary><form class=\"channel-form\" method=\"post\" action=\"channel_edit.vxcmd\">";
  out += kTokenField + id;
  if (sub) {
    // A subchannel keeps its parent's flags and has no password.
    out += ChannelFields(c, false);
  } else {
    out += "<input type=\"hidden\" name=\"setflags\" value=\"1\">" + ChannelFields(c, true) +
           PasswordField("New password (empty: unchanged)") + Checkbox("clearpassword", "no password", false);
  }
  out += "<p><button type=\"submit\">Save</button></p></form>";
  out += "<form method=\"post\" action=\"channel_delete.vxcmd\">" + (kTokenField + id) +
         "<button type=\"submit\" class=\"danger\">Delete the channel</button></form></details>";
  return out + "</td></tr>\r\n";
}

}  // namespace

std::string ChannelRowsHtml(const TLiveServer& live, bool canSet) {
  std::string out;
  for (const TLiveChannel& top : live.Channels) {
    if (top.ParentID != -1) continue;
    out += ChannelRow(live, top, canSet);
    for (const TLiveChannel& c : live.Channels)
      if (c.ParentID == top.ID) out += ChannelRow(live, c, canSet);
  }
  return out;
}

std::string ChannelCreateFieldsHtml(const TLiveServer& live) {
  TLiveChannel fresh;
  fresh.MaxUsers = 32;
  // New channels speak as the default channel does unless chosen otherwise.
  for (const TLiveChannel& c : live.Channels)
    if (c.Flags & cfDefault) fresh.Codec = c.Codec;
  std::string parents = "<option value=\"-1\" selected>none: a top-level channel</option>";
  for (const TLiveChannel& c : live.Channels)
    if (c.ParentID == -1) parents += "<option value=\"" + Num(c.ID) + "\">" + E(c.Name) + "</option>";
  return Field("Parent channel", "<select name=\"parentid\">" + parents + "</select>") + ChannelFields(fresh, true) +
         PasswordField("Password (empty: none; a subchannel has none)");
}

std::string LogLinesHtml(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += E(line) + "\n";
  return out;
}

std::string BanRowsHtml(const std::vector<TBanRow>& bans) {
  std::string out;
  for (const TBanRow& b : bans) {
    const TBanAuthor author = SplitBanAuthor(b.By);
    out += "<tr><td>" + E(b.IP) + "</td><td>" + E(author.Reason) + "</td><td>" + E(author.By) + "</td><td>" +
           E(FormatDateTime(Settings.DateTimeFormat.Get(), b.Created)) + "</td><td>" +
           (b.Minutes <= 0 ? std::string("permanent")
                           : E(FormatDateTime(Settings.DateTimeFormat.Get(), b.Created + b.Minutes / 1440.0))) +
           "</td><td><form method=\"post\" action=\"ban_delete.vxcmd\">" + kTokenField +
           "<input type=\"hidden\" name=\"banid\" value=\"" + Num(b.ID) +
           "\"><button type=\"submit\">Remove</button></form></td></tr>\r\n";
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char ch : text) {
    char buf[8];
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == '<' || ch == '>' || ch == '&' || ch >= 0x7F) {
      // "<", ">" and "&" escaped too, so the answer is inert even when
      // shown as a page.
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

std::string PlayersJson(const TLiveServer& live, const TServerStatistics& f, const TLiveViewer& viewer) {
  std::string out = "{\"running\":true,\"figures\":{";
  out += "\"players\":" + Num(f.Players) + ",\"channels\":" + Num(f.Channels) +
         ",\"uptime\":" + JsonString(FormatSeconds(f.UptimeSeconds)) +
         ",\"packetsSent\":" + std::to_string(f.PacketsSent) + ",\"bytesSent\":" + std::to_string(f.BytesSent) +
         ",\"packetsReceived\":" + std::to_string(f.PacketsReceived) +
         ",\"bytesReceived\":" + std::to_string(f.BytesReceived) + "},\"players\":[";
  bool first = true;
  for (const TLivePlayer& p : live.Players) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + Num(p.PlayerID) + ",\"nick\":" + JsonString(p.NickName) +
           ",\"login\":" + JsonString(p.LoginName) + ",\"channelId\":" + Num(p.ChannelID) +
           ",\"channel\":" + JsonString(p.ChannelName) + ",\"connected\":" + JsonString(FormatSeconds(p.ConnectedSeconds)) +
           ",\"idle\":" + JsonString(FormatSeconds(p.IdleSeconds));
    if (viewer.ShowAddress) out += ",\"address\":" + JsonString(p.Address);
    out += '}';
  }
  return out + "]}";
}

std::string ChannelsJson(const TLiveServer& live) {
  std::string out = "{\"running\":true,\"channels\":[";
  bool first = true;
  const auto add = [&](const TLiveChannel& c) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + Num(c.ID) + ",\"parentId\":" + Num(c.ParentID) + ",\"name\":" + JsonString(c.Name) +
           ",\"flags\":" + JsonString(ChannelFlagWords(c.Flags)) + ",\"codec\":" + JsonString(CodecName(c.Codec)) +
           ",\"limit\":" + Num(c.MaxUsers) + ",\"topic\":" + JsonString(c.Topic) +
           ",\"state\":" + JsonString(ChannelState(c)) + ",\"players\":[";
    bool firstNick = true;
    for (const std::string& nick : NicksIn(live, c.ID)) {
      out += (firstNick ? "" : ",") + JsonString(nick);
      firstNick = false;
    }
    out += "]}";
  };
  // In the order of the page's rows.
  for (const TLiveChannel& top : live.Channels) {
    if (top.ParentID != -1) continue;
    add(top);
    for (const TLiveChannel& c : live.Channels)
      if (c.ParentID == top.ID) add(c);
  }
  return out + "]}";
}

}  // namespace vx
