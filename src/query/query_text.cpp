/*
 * Turns the bytes of a connection into request lines, splits a line into word and parameters,
 * reads numbers and builds reply texts. The free functions keep no state, so several threads may
 * call them at once, while a TQueryLineReader serves a single byte stream. Its caller feeds a
 * chunk and then calls Next until it yields nothing, because one chunk may hold several lines or
 * only part of one.
 */
#include "query/query_text.h"

#include "base/text.h"

#include <cctype>
#include <cstdio>

namespace vx {

TQueryRequestLine SplitRequestLine(std::string_view line) {
  TQueryRequestLine r;
  const size_t blank = line.find(' ');
  // Without a blank, substr takes the whole line as the word; a line that starts with a blank
  // gives an empty word.
  r.Word = std::string(line.substr(0, blank));
  if (blank == std::string_view::npos) return r;
  std::string_view rest = line.substr(blank + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    // Blanks at the end of the line stop here instead of adding an empty parameter: "kick  5 "
    // gives just "5".
    if (pos >= rest.size()) break;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    r.Params.emplace_back(rest.substr(pos, end - pos));
    pos = end;
  }
  return r;
}

std::string JoinParams(const std::vector<std::string>& params, size_t from) {
  std::string out;
  for (size_t i = from; i < params.size(); ++i) {
    // The blank goes before each piece but the first, so none is left at the end.
    if (i > from) out += ' ';
    out += params[i];
  }
  return out;
}

std::string JoinParamsTrailing(const std::vector<std::string>& params, size_t from) {
  std::string out;
  for (size_t i = from; i < params.size(); ++i) out += params[i] + " ";
  return out;
}

std::string ErrorLine(std::string_view text) {
  return "ERROR, " + std::string(text.substr(0, kQueryErrorTextMax)) + kCRLF;
}

std::optional<int32_t> ParseQueryNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  // A lone "-" or "+" uses up the text here and is refused by the next test.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // The bound is one above INT32_MAX so that "-2147483648" gets through. Testing after each
    // digit also keeps a long run of digits from overflowing the 64-bit value.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  // Catches "2147483648" without a minus, which the loop lets pass.
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool IsSafeHelpTopic(std::string_view text) {
  for (char c : text)
    if (c == '\0' || c == '/' || c == '\\' || c == '.') return false;
  return true;
}

namespace {

struct OverviewEntry {
  const char* Word;
  const char* Description;
};

// The overview lists neither "channelset" nor "sql" on purpose: the first is
// for scripts, the second for the super administrator who knows it is there.
constexpr OverviewEntry kOverview[] = {
    {"help", "this helpfile"},
    {"sl", "serverlist"},
    {"pl", "playerlist"},
    {"cl", "channellist"},
    {"ver", "version"},
    {"gi", "global information"},
    {"sel", "select"},
    {"si", "server information"},
    {"msg", "message to server"},
    {"msgu", "message to user"},
    {"msgall", "message to all servers"},
    {"login", "login to server"},
    {"slogin", "superlogin to server"},
    {"fc", "finds a channel"},
    {"ci", "display channel info"},
    {"dbci", "display db channel info"},
    {"fp", "finds a player"},
    {"dbfp", "db find player"},
    {"pi", "display infos about a player"},
    {"dbpi", "display db infos about a player"},
    {"sppriv", "set user privilege"},
    {"kick", "kick player"},
    {"removeclient", "remove client"},
    {"mptc", "move player to channel"},
    {"gapl", "get average packet loss"},
    {"log", "show serverlog"},
    {"logfind", "search serverlog"},
    {"logmark", "add a line to serverlog"},
    {"dccl", "channel client list"},
    {"serverstart", "start server"},
    {"serverstop", "stop server"},
    {"serveradd", "adds a server"},
    {"serverdel", "deletes a server"},
    {"serverset", "set a server variable"},
    {"dbserverlist", "list all servers from db"},
    {"checkserverok", "checks if server hangs"},
    {"rehash", "reload server settings"},
    {"dbuserlist", "display server user list"},
    {"dbuseradd", "adds a user to server"},
    {"dbuserdel", "deletes a user from server"},
    {"dbuserchangepw", "changes password of a user"},
    {"dbuserchangeattribs", "changes rights of a user"},
    {"dbuserid", "display dbid from loginname"},
    {"dbsuserlist", "display superadmin serverlist"},
    {"dbsuseradd", "adds a superadmin to server"},
    {"dbsuserdel", "deletes a superadmin from server"},
    {"dbsuserchangepw", "changes password of a superadmin"},
    {"lc", "list all open tcpquery connections"},
    {"ki", "kick idlers"},
    {"banlist", "show banlist"},
    {"banadd", "add ip ban"},
    {"bandel", "del ip ban"},
    {"banclear", "clear banlist"},
    {"banplayer", "bans a player"},
    {"globalset", "set a global variable"},
    {"quit", "close connection"},
};

}  // namespace

std::string HelpOverview() {
  std::string out = std::string("command overview: ") + kCRLF;
  for (const OverviewEntry& e : kOverview) {
    std::string word = e.Word;
    // Pads to a common column: "sl" gets 18 blanks. The longest word has 19 characters, so none is
    // cut.
    word.resize(20, ' ');
    out += word + ": " + e.Description + kCRLF;
  }
  return out;
}

void TQueryLineReader::Feed(const char* data, size_t size) {
  std::string_view in(data, size);
  // Still inside an overlong line already reported: bytes are dropped unstored until its LF, and
  // what follows starts a new line.
  if (discarding_) {
    const size_t lf = in.find('\n');
    if (lf == std::string_view::npos) return;
    discarding_ = false;
    in.remove_prefix(lf + 1);
  }
  buffer_.append(in);
}

std::optional<TQueryLineReader::Item> TQueryLineReader::Next() {
  // Resumes where the last search ended, so a line arriving in many small chunks is not searched
  // from its start each time.
  const size_t lf = buffer_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = buffer_.size();
    if (buffer_.size() > kQueryMaxLine) {
      buffer_.clear();
      scanned_ = 0;
      discarding_ = true;
      return Item{true, {}};
    }
    return std::nullopt;
  }
  // The LF of this overlong line is already buffered, so the line is cut out directly and
  // discarding_ stays off.
  if (lf > kQueryMaxLine) {
    buffer_.erase(0, lf + 1);
    scanned_ = 0;
    return Item{true, {}};
  }
  Item item{false, buffer_.substr(0, lf)};
  if (!item.Text.empty() && item.Text.back() == '\r') item.Text.pop_back();
  buffer_.erase(0, lf + 1);
  // The bytes left over have not been searched yet, so the next call must start at 0.
  scanned_ = 0;
  return item;
}

}  // namespace vx
