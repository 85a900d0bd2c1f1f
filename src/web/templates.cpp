/*
 * Turns an HTML file into a finished page: Progress_FILE loads it, ParseCommands puts included
 * files in place, and SetVariables replaces the markers with values. The markers are table rows
 * that say when they apply and how they are filled; FillRows walks PageRows, then the selected
 * server is read, then it walks ServerRows. List rows call back into the engine's Create methods,
 * which repeat a small row file per record or hand live data to the HTML builders. Order matters,
 * because markup put in by one row may hold markers that a later row fills.
 */
#include "web/templates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "base/datetime.h"
#include "base/errors.h"
#include "base/text.h"
#include "process/log.h"
#include "process/log_reader.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/version.h"
#include "vserver/server_object.h"
#include "web/live_pages.h"
#include "weblist/country_table.h"

namespace vx {

namespace {

constexpr const char* kCategory = "WEBINTERFACE";
constexpr const char* kCRLF = "\r\n";

// Row templates and the box pages the engine itself names.
constexpr const char* kServerRowFile = "server_manager_servers_list.html";
constexpr const char* kClientRowFile = "database_client_manager_clientlist.html";
constexpr const char* kSuperClientRowFile = "database_sclient_manager_clientlist.html";
constexpr const char* kCountryRowFile = "server_country_option.html";
constexpr const char* kGroupFile = "server_manager_grouppermission.html";
constexpr const char* kFieldFile = "server_manager_permissionfield.html";

// Members the permission page never offers for a group: the rights that
// make no sense there (a voice-only group cannot log into the web
// administration) or that only a super administrator holds.
constexpr TUserPermissions kHiddenSA[] = {upAdminListDBServers, upAdminAddServer, upAdminDeleteServer,
                                          upAdminEditServerIpPort, upAdminEditServerMaxUsers};
constexpr TUserPermissions kHiddenChannelGroups[] = {
    upAccessWebAdminServer,        upAccessTcpServer,
    upAccessVoice,                 upAdminRegisterPlayer,
    upAdminListDBUsers,            upAdminChangeOwnPassword,
    upAdminChangeUserPassword,     upAdminSetServerPermissions,
    upAdminListDBServers,          upAdminAddServer,
    upAdminDeleteServer,           upAdminEditServerIpPort,
    upAdminEditServerWebpostUrl,   upAdminEditServerName,
    upAdminEditServerMaxUsers,     upAdminEditServerWelcomeMessage,
    upAdminEditServerPassword,     upAdminEditServerType,
    upAdminEditServerAllodCodecs,  upAdminBanIp,
    upAdminMovePlayer,             upAdminStopServer,
    upAdminStartServer,            upChannelJoinRegisterred,
    upChannelCreateRegisterred,    upChannelCreateUnregisterred,
    upChannelCreateDefault,        upChannelJoinChannelWithoutPassword,
    upPrivilegeGrantSA,            upPrivilegeGrantAllowRegistration,
    upPrivilegeRevokeSA,           upPrivilegeRevokeAllowRegistration,
    upPrivilegeAdminPlayerRegister, upPrivilegePlayerDelete,
    upPrivilegeRegisterSelfByDefault, upSendTextToAllChannel};
// The 22 members here are in kHiddenChannelGroups too. The 14 that only that list holds, such as
// upAdminMovePlayer and the channel and privilege rights, are not hidden for anonymous users.
constexpr TUserPermissions kHiddenAnonymous[] = {
    upAccessWebAdminServer,       upAccessTcpServer,           upAccessVoice,
    upAdminRegisterPlayer,        upAdminListDBUsers,          upAdminChangeOwnPassword,
    upAdminChangeUserPassword,    upAdminSetServerPermissions, upAdminListDBServers,
    upAdminAddServer,             upAdminDeleteServer,         upAdminEditServerIpPort,
    upAdminEditServerWebpostUrl,  upAdminEditServerName,       upAdminEditServerMaxUsers,
    upAdminEditServerWelcomeMessage, upAdminEditServerPassword, upAdminEditServerType,
    upAdminEditServerAllodCodecs, upAdminBanIp,                upAdminStopServer,
    upAdminStartServer};
// The counts stop the build when a member is added to or lost from a list without the number being
// changed as well; they do not notice one member exchanged for another.
static_assert(std::size(kHiddenChannelGroups) == 36);
static_assert(std::size(kHiddenAnonymous) == 22);

bool IsHidden(TUserGroup group, TUserPermissions p) {
  // Generic, because the lists differ in length and so in type: one is an array of 5, the others
  // of 36 and 22.
  auto in = [p](const auto& list) { return std::find(std::begin(list), std::end(list), p) != std::end(list); };
  switch (group) {
    case ugSA: return in(kHiddenSA);
    case ugCA:
    case ugOP:
    case ugV: return in(kHiddenChannelGroups);
    case ugAnonymous: return in(kHiddenAnonymous);
    case ugRegisterred: return false;
  }
  return false;
}

// A decimal 32-bit integer with optional sign and surrounding blanks;
// anything else throws EConvertError, as the numbers of the session and the
// request are expected to be well formed.
int32_t StrToInt(const std::string& text) {
  const std::string t = Trim(text);
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // At most ten characters after the sign keep std::stoll from overflowing, and a sign alone
  // fails. "2147483648" has ten digits and passes here, then fails the range test below;
  // "00000000001" has eleven and is refused although its value is 1.
  bool ok = i < t.size() && t.size() - i <= 10;
  for (size_t k = i; ok && k < t.size(); ++k) ok = t[k] >= '0' && t[k] <= '9';
  if (ok) {
    const long long v = std::stoll(t);
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  }
  throw EConvertError("'" + text + "' is not a valid integer value");
}

// Two overloads for the two 64-bit types. A plain int32_t would fit both equally well and not
// compile, which is why callers write int64_t{...}.
std::string Num(int64_t v) { return std::to_string(v); }
std::string Num(uint64_t v) { return std::to_string(v); }
// Halves round away from zero: 2.5 gives 3 and 2.4 gives 2.
std::string Rounded(double v) { return std::to_string(std::llround(v)); }

std::string FormatShown(TDateTime dt) { return FormatDateTime(Settings.DateTimeFormat.Get(), dt); }

void LogException(const char* prefix, const std::exception& e) {
  Log(LMTERROR, LMDALL, kCategory, std::string(prefix) + DescribeException(e));
}

// Replaces every occurrence of a placeholder in `page` by an escaped value.
void Put(std::string& page, const char* placeholder, const std::string& value) {
  page = ReplaceText(page, placeholder, HtmlEscape(value), true);
}
// Replaces every occurrence by fixed markup (inserted as it stands).
void PutMarkup(std::string& page, const char* marker, const std::string& markup) {
  // With no escaping, markers inside `markup` stay live. CreateServerList depends on this for the
  // ids in its links, so only text built by the engine or its HTML builders belongs here.
  page = ReplaceText(page, marker, markup, true);
}
void PutChecked(std::string& page, const char* placeholder, bool on, const char* word = "checked") {
  PutMarkup(page, placeholder, on ? word : "");
}

// A comment pair "%!COMMENT_ON_<cond>!%" / "%!COMMENT_OFF_<cond>!%": hides
// what lies between when `hide` holds, else vanishes.
void CommentPair(std::string& page, const std::string& condition, bool hide) {
  // The condition names the case that hides. With "NOT_SUPERADMIN" and `hide` true the pair
  // becomes the opening and the closing of an HTML comment; with `hide` false both markers become
  // empty text and the part shows. What lies between remains in the page either way, and its
  // markers are filled like others.
  PutMarkup(page, ("%!COMMENT_ON_" + condition + "!%").c_str(), hide ? "<!--" : "");
  PutMarkup(page, ("%!COMMENT_OFF_" + condition + "!%").c_str(), hide ? "-->" : "");
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input character is looked at once, so the "&" that starts a replacement is not
      // escaped a second time.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      // "%" is escaped for the template engine, not for HTML: it opens and closes the markers, so
      // a value such as "%%SERVERNAME%%" would otherwise be filled by a later row instead of being
      // shown as text.
      case '%': out += "&#37;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UrlEncodeValue(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char: a byte above 127 would otherwise be negative where char is signed, and
  // c >> 4 would index before kHex. Byte 0xC3 becomes "%C3", and a blank becomes "%20", not "+".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Searches in lower-case copies but cuts from the original, so letter case is ignored in the
// search and kept in the result. The offsets fit both texts only as long as Lower keeps the number
// of bytes. With pattern "x" and value "1", "aXbx" becomes "a1b1", or "a1bx" when `all` is false.
std::string ReplaceText(const std::string& text, const std::string& pattern, const std::string& value, bool all) {
  // An empty pattern would be found at `pos` again and again without moving on, and the loop would
  // not end.
  if (pattern.empty()) return text;
  const std::string lowerText = Lower(text);
  const std::string lowerPattern = Lower(pattern);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = lowerText.find(lowerPattern, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += value;
    // Goes on behind the pattern in the source text, so the inserted value is not searched; a
    // value that contains its own pattern cannot loop.
    pos = hit + pattern.size();
    if (!all) break;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string SafeBoxURL(const std::string& url) {
  // Judged the way a browser reads the address: tabs and line breaks inside
  // it dropped, leading blanks and control bytes ignored, and "\" in the
  // path taken for "/".
  std::string cleaned;
  for (char c : url)
    if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
  size_t start = 0;
  while (start < cleaned.size() && static_cast<unsigned char>(cleaned[start]) <= ' ') ++start;
  cleaned.erase(0, start);
  // Only a path of this site: no scheme ("http:", "javascript:") and no
  // host of its own ("//host", "/\host").
  const size_t pathEnd = cleaned.find_first_of("?#");
  // Only the part before "?" or "#" is judged; without either, pathEnd is npos and the whole text
  // is the path. An address such as "index.html?next=a:b" therefore passes.
  const std::string path = cleaned.substr(0, pathEnd);
  // A colon starts a scheme only when it comes before the first slash: "mailto:x" is refused,
  // "a/b:c" is a plain path.
  const size_t schemeEnd = path.find_first_of(":/");
  const bool hasScheme = schemeEnd != std::string::npos && path[schemeEnd] == ':';
  if (cleaned.empty() || hasScheme || path.find('\\') != std::string::npos || path.rfind("//", 0) == 0)
    return "index.html";
  // The cleaned text goes back, not `url`, so what was judged is what the page will hold.
  return cleaned;
}

// Shows nothing itself: it redirects to the box page and carries the texts as parameters, which
// the box rows of ServerRows read back there. `url` travels unjudged and goes through SafeBoxURL
// when the box page is filled. A failure is only logged, so callers cannot tell that it happened.
void DisplayError(TPageRequest& request, const std::string& title, const std::string& text, const std::string& url) {
  try {
    request.Redirect("error_box.html?error_title=" + UrlEncodeValue(title) + "&error_text=" + UrlEncodeValue(text) +
                     "&error_url=" + UrlEncodeValue(url));
  } catch (const std::exception& e) {
    LogException("DisplayError Exception: ", e);
  }
}

void DisplayOK(TPageRequest& request, const std::string& title, const std::string& text, const std::string& url) {
  try {
    request.Redirect("ok_box.html?ok_title=" + UrlEncodeValue(title) + "&ok_text=" + UrlEncodeValue(text) +
                     "&ok_url=" + UrlEncodeValue(url));
  } catch (const std::exception& e) {
    LogException("DisplayOK Exception: ", e);
  }
}

// Works as DisplayError does, with an address and a label for either answer. The parameter names
// must match those in kBoxFields, or the box page does not find the texts.
void DisplayChoice(TPageRequest& request, const std::string& title, const std::string& text, const std::string& yesURL,
                   const std::string& noURL, const std::string& yesLabel, const std::string& noLabel) {
  try {
    request.Redirect("choice_box.html?choice_title=" + UrlEncodeValue(title) +
                     "&choice_text=" + UrlEncodeValue(text) + "&choice_url_yes=" + UrlEncodeValue(yesURL) +
                     "&choice_url_no=" + UrlEncodeValue(noURL) + "&choice_yes=" + UrlEncodeValue(yesLabel) +
                     "&choice_no=" + UrlEncodeValue(noLabel));
  } catch (const std::exception& e) {
    LogException("DisplayChoice Exception: ", e);
  }
}

// Skips the first character of the key without copying, so the pointer reaches into the key's own
// text. CreateGroupPermissionBlock drops two more characters for its heading.
const char* UserGroupName(TUserGroup group) { return UserGroupKey(group) + 1; }

std::vector<TUserPermissions> OfferedPermissions(TUserGroup group) {
  // The permission table lists the usable members in declaration order and
  // leaves the reserved ones out.
  std::vector<TUserPermissions> out;
  for (const TPermissionInfo& info : PermissionTable())
    if (!IsHidden(group, info.Permission)) out.push_back(info.Permission);
  return out;
}

// ----------------------------------------------------------------- engine

TTemplateEngine::TTemplateEngine(std::string docRoot, TTemplateData& data)
    : docRoot_(std::move(docRoot)), data_(data) {}

// False means just that there is no such regular file. A failure while the page is built or sent
// is logged and still gives true. `path` is used as it stands, while LoadFile and FileCheck put
// docRoot_ in front.
bool TTemplateEngine::Progress_FILE(const std::string& path, TPageRequest& request) {
  if (!IsRegularFile(path)) {
    LogFmt(LMTWARNING, LMDINFO, kCategory, "File not found: %1", {path});
    return false;
  }
  try {
    std::ifstream in(path, std::ios::binary);
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Includes come first, so markers in included files are filled too, and a value holding the
    // text of a directive is not taken for one.
    page = ParseCommands(page);
    page = SetVariables(page, request);
    request.SendPage("text/HTML", page);
  } catch (const std::exception& e) {
    LogException("Progress_FILE Exception: ", e);
  }
  return true;
}

std::string TTemplateEngine::ParseCommands(const std::string& page) {
  // The limits count per page: each call starts a fresh state. If resolving throws, the page goes
  // on with its directives unresolved.
  IncludeState state;
  try {
    return ResolveIncludes(page, 0, state);
  } catch (const std::exception& e) {
    LogException("ParseCommands Exception: ", e);
    return page;
  }
}

// Resolves the directives of `text` from left to right, each included file
// before the rest of the text that included it, which is the order of
// resolving the first remaining directive again and again. Directives
// beyond the limits are left out (with one log line per page), so a page
// that includes itself still ends.
std::string TTemplateEngine::ResolveIncludes(const std::string& text, int depth, IncludeState& state) {
  static const std::string kDirective = "%%INCLUDE%";
  std::string out;
  size_t pos = 0;
  for (;;) {
    // For "%%INCLUDE%head.html%" at the start of a text, hit is 0, nameStart 10 and nameEnd 19,
    // and the search goes on at 20. The directive must be in capitals here, unlike the markers,
    // which ReplaceText finds in either case.
    const size_t hit = text.find(kDirective, pos);
    if (hit == std::string::npos) break;
    const size_t nameStart = hit + kDirective.size();
    const size_t nameEnd = text.find('%', nameStart);
    if (nameEnd == std::string::npos) break;  // no closing "%": stays as text
    out.append(text, pos, hit - pos);
    const std::string name = text.substr(nameStart, nameEnd - nameStart);
    // The depth bounds the recursion; the count bounds the work. A page that includes itself twice
    // would double its includes at each level, so the depth alone would not keep it short.
    if (depth >= kMaxIncludeDepth || state.Includes >= kMaxIncludes) {
      if (!state.Warned)
        LogFmt(LMTWARNING, LMDINFO, kCategory, "ParseCommands: include of %1 left out, includes nest too deep",
               {name});
      state.Warned = true;  // one line per page is enough
    } else {
      // Counted before the file is resolved, so the includes inside it see the new number. A
      // missing file counts as well and gives empty text.
      ++state.Includes;
      out += ResolveIncludes(LoadFile(name), depth + 1, state);
    }
    pos = nameEnd + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Returns empty text for a missing, unreadable or empty file alike; callers that must tell a
// missing file apart ask RowTemplateMissing first.
std::string TTemplateEngine::LoadFile(const std::string& fileName) {
  try {
    const std::string path = docRoot_ + "/" + fileName;
    if (!IsRegularFile(path)) return "";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Lines end at CR LF, LF or CR; each comes back followed by CR LF.
    std::string out;
    out.reserve(raw.size() + raw.size() / 16);
    size_t i = 0;
    while (i < raw.size()) {
      const size_t end = raw.find_first_of("\r\n", i);
      if (end == std::string::npos) {
        out.append(raw, i, std::string::npos);
        // The last line gets CR LF even when the file ends without one, so text that follows an
        // include starts on a new line.
        out += kCRLF;
        break;
      }
      out.append(raw, i, end - i);
      out += kCRLF;
      i = end + 1;
      // CR LF is one line end. Without this step the LF would be found next and add an empty line
      // after each line.
      if (raw[end] == '\r' && i < raw.size() && raw[i] == '\n') ++i;
    }
    return out;
  } catch (const std::exception& e) {
    LogException("LoadFile Exception: ", e);
    return "";
  }
}

bool TTemplateEngine::FileCheck(const std::string& fileName) {
  try {
    return IsRegularFile(docRoot_ + "/" + fileName);
  } catch (const std::exception& e) {
    LogException("FileCheck Exception: ", e);
    return false;
  }
}

// Does more than answer: when the file is missing it also sets the redirect to the error box. The
// builders then return empty text, and SendPage keeps the redirect's status when the rest of the
// page goes out.
bool TTemplateEngine::RowTemplateMissing(TPageRequest& request, const std::string& fileName) {
  if (FileCheck(fileName)) return false;
  DisplayError(request, "error occured", "file " + fileName + " was not found", "index.html");
  return true;
}

// ------------------------------------------------------------ placeholders

namespace {

// What the markers of one page are filled from. The selected server's part
// (Selected to Account) is read after the rows of PageRows have been
// filled, so that a failure to read it leaves those filled.
struct TPageValues {
  // References, so the object must not outlive the SetVariables call that made it. They also let
  // rows that get a const TPageValues call non-const methods of the engine and the request.
  TTemplateEngine& Engine;
  TPageRequest& Request;
  bool SuperAdmin = false;
  bool Selected = false;  // a server is selected, and it still exists
  ServerSettings Server{};
  std::optional<TServerStatistics> Stats{};  // the selected server's, while it runs
  std::optional<TAccountRow> Account{};      // the selected server's account that "clientid" names
};

// Which pages a row applies to.
enum class TWhen : uint8_t {
  Always,
  SuperAdmin,
  SuperAdminClient,  // a super administrator, with a "client" parameter
  Selected,
  Running,    // the selected server runs
  KnownType,  // the selected server is a clan or a public server
  NotSelected,
  Account,
};

// How a row fills its marker.
enum class TFill : uint8_t {
  Text,      // the value, HTML-escaped
  Markup,    // the value as it stands
  Block,     // a list built for the page (markup), only when the page holds the marker
  Checked,   // "checked" when the flag holds, else nothing
  Selected,  // "selected" when the flag holds, else nothing
  Comment,   // the comment pair of condition `Marker`: hides its part when the flag holds
};

using TPageText = std::function<std::string(const TPageValues&)>;
using TPageFlag = std::function<bool(const TPageValues&)>;

// One table row. Just one of Text and Flag is set, as Fill demands; FillRows calls it without a
// test, and calling an empty std::function throws std::bad_function_call.
struct TPlaceholder {
  TWhen When;
  TFill Fill;
  // Written in capitals: for blocks it is looked up in the upper-case page, where a lower-case
  // letter would not match. Comment rows hold the bare condition, which CommentPair completes.
  std::string Marker;
  TPageText Text;  // Text, Markup, Block
  TPageFlag Flag;  // Checked, Selected, Comment
};

TPlaceholder Text(TWhen when, std::string marker, TPageText text) {
  return {when, TFill::Text, std::move(marker), std::move(text), {}};
}
TPlaceholder Markup(TWhen when, std::string marker, TPageText text) {
  return {when, TFill::Markup, std::move(marker), std::move(text), {}};
}
TPlaceholder Block(TWhen when, std::string marker, TPageText text) {
  return {when, TFill::Block, std::move(marker), std::move(text), {}};
}
TPlaceholder Checked(TWhen when, std::string marker, TPageFlag flag, TFill fill = TFill::Checked) {
  return {when, fill, std::move(marker), {}, std::move(flag)};
}
TPlaceholder Comment(std::string condition, TPageFlag hide, TWhen when = TWhen::Always) {
  return {when, TFill::Comment, std::move(condition), {}, std::move(hide)};
}

using V = TPageValues;
constexpr TWhen kAlways = TWhen::Always;

// The rows that do not need the selected server, in the order they are
// filled. A block's markup can itself hold placeholders of later rows,
// which then fill them too, so the order is part of what a page shows.
const std::vector<TPlaceholder>& PageRows() {
  // Built at the first call and then shared by the request threads, so the lambdas must take a
  // page's data from `v` and keep none of their own.
  static const std::vector<TPlaceholder> rows = {
      // Super administrator or not.
      Comment("NOT_SUPERADMIN", [](const V& v) { return !v.SuperAdmin; }),
      Comment("SUPERADMIN", [](const V& v) { return v.SuperAdmin; }),
      // Addresses of players: for super and server admins.
      Markup(kAlways, "%%ADDRESS_HEADING%%",
             [](const V& v) {
               // The same condition as ShowAddress in CreatePlayerList; the two must change
               // together, or heading and rows would disagree about the address column.
               return v.SuperAdmin || v.Request.SessionVar("admin") == "1" ? "<th>Address</th>" : "";
             }),
      Block(TWhen::SuperAdmin, "%!LOG_LINES!%", [](const V& v) { return v.Engine.CreateLogLines(v.Request); }),
      Text(TWhen::SuperAdmin, "%%LOG_FIND%%", [](const V& v) { return v.Request.Param("find"); }),
      Block(TWhen::SuperAdmin, "%!SERVER_LIST!%", [](const V& v) { return v.Engine.CreateServerList(v.Request); }),
      Block(TWhen::SuperAdmin, "%!SERVERCFG_DATABASE_SCLIENT_MANAGER_CLIENTLIST!%",
            [](const V& v) { return v.Engine.CreateDataBaseSuperClientList(v.Request); }),
      Text(TWhen::SuperAdminClient, "%%SELECTED_CLIENT_LOGINNAME%%",
           [](const V& v) { return v.Request.Param("client"); }),
      Text(TWhen::SuperAdminClient, "%%SELECTED_CLIENT_ID%%", [](const V& v) { return v.Request.Param("clientid"); }),

      // Process-wide values.
      Text(kAlways, "%%SERVER_VERSION%%",
           [](const V&) {
             return "v" + Num(int64_t{kVersionMajor}) + "." + Num(int64_t{kVersionMinor}) + ".r" +
                    Num(int64_t{kVersionRelease}) + ".b" + Num(int64_t{kVersionBuild}) + " " + PlatformTag;
           }),
      Text(kAlways, "%%BASIC_ADMINEMAIL%%", [](const V&) { return Settings.AdminEmail.Get(); }),
      Text(kAlways, "%%BASIC_ISPLINKURL%%", [](const V&) { return Settings.ISPLinkURL.Get(); }),
      Text(kAlways, "%%BASIC_ISPNAME%%", [](const V&) { return Settings.ISPName.Get(); }),
      Text(kAlways, "%%WEBPOST_POSTURL%%", [](const V&) { return Settings.PostURL.Get(); }),
      Text(kAlways, "%%HOSTER_GFX_URL%%", [](const V&) { return Settings.GFXURL.Get(); }),
      Text(kAlways, "%%SPAM_MAXCOMMANDS%%", [](const V&) { return Num(int64_t{Settings.SpamMaxCommands}); }),
      Text(kAlways, "%%SPAM_INSECONDS%%", [](const V&) { return Num(int64_t{Settings.SpamInSeconds}); }),
      Checked(kAlways, "%%BASIC_LISTPUBLIC%%", [](const V&) { return Settings.ListPublic.load(); }),
      Checked(kAlways, "%%WEBPOST_ENABLED%%", [](const V&) { return Settings.WebPostEnabled.load(); }),

      // Country choices.
      Block(kAlways, "%!COUNTRY_OPTIONLIST!%", [](const V& v) { return v.Engine.CreateCountryOptionList(v.Request); }),

      // Version numbers.
      Text(kAlways, "%%SERVERVERSIONMAJOR%%", [](const V&) { return Num(int64_t{kVersionMajor}); }),
      Text(kAlways, "%%SERVERVERSIONMINOR%%", [](const V&) { return Num(int64_t{kVersionMinor}); }),
      Text(kAlways, "%%SERVERVERSIONRELEASE%%", [](const V&) { return Num(int64_t{kVersionRelease}); }),
      Text(kAlways, "%%SERVERVERSIONBUILD%%", [](const V&) { return Num(int64_t{kVersionBuild}); }),
  };
  return rows;
}

// The rows filled once the selected server has been read, in order.
const std::vector<TPlaceholder>& ServerRows() {
  // A lambda called at once, because the codec, group and box rows come from loops and an
  // initializer list alone could not hold them. The static keeps the result for later calls.
  static const std::vector<TPlaceholder> rows = [] {
    constexpr TWhen kRunning = TWhen::Running;
    constexpr TWhen kSelected = TWhen::Selected;
    std::vector<TPlaceholder> r = {
        // The selected server: its figures while it runs, then its settings.
        Comment(
            "SERVER_NOT_RUNNING", [](const V& v) { return !v.Stats; }, kSelected),
        Text(kRunning, "%%SERVERPACKETSSEND%%", [](const V& v) { return Num(v.Stats->PacketsSent); }),
        Text(kRunning, "%%SERVERBYTESSEND%%", [](const V& v) { return Num(v.Stats->BytesSent); }),
        Text(kRunning, "%%SERVERPACKETSRECEIVED%%", [](const V& v) { return Num(v.Stats->PacketsReceived); }),
        Text(kRunning, "%%SERVERBYTESRECEIVED%%", [](const V& v) { return Num(v.Stats->BytesReceived); }),
        Text(kRunning, "%%SERVERBWLASTSECIN%%", [](const V& v) { return Rounded(v.Stats->BandwidthInLastSecond); }),
        Text(kRunning, "%%SERVERBWLASTMININ%%", [](const V& v) { return Rounded(v.Stats->BandwidthInLastMinute); }),
        Text(kRunning, "%%SERVERBWLASTSECOUT%%", [](const V& v) { return Rounded(v.Stats->BandwidthOutLastSecond); }),
        Text(kRunning, "%%SERVERBWLASTMINOUT%%", [](const V& v) { return Rounded(v.Stats->BandwidthOutLastMinute); }),
        Text(kRunning, "%%SERVERUPTIME%%", [](const V& v) { return FormatUptime(v.Stats->UptimeSeconds); }),
        Text(kRunning, "%%CURRENTUSERS%%", [](const V& v) { return Num(v.Stats->Players); }),
        Text(kRunning, "%%SERVERUSERSONLINE%%", [](const V& v) { return Num(v.Stats->Players); }),
        Text(kRunning, "%%CURRENTCHANNELS%%", [](const V& v) { return Num(v.Stats->Channels); }),
        Text(kRunning, "%%SERVERCHANNELS%%", [](const V& v) { return Num(v.Stats->Channels); }),

        Comment("SERVER_SELECTED", [](const V& v) { return v.Selected; }),
        Comment("SERVER_NOT_SELECTED", [](const V& v) { return !v.Selected; }),

        Text(kSelected, "%%SERVERID%%", [](const V& v) { return Num(int64_t{v.Server.ServerID}); }),
        Text(kSelected, "%%SERVERNAME%%", [](const V& v) { return v.Server.ServerName; }),
        Text(kSelected, "%%SERVERPLATFORM%%", [](const V& v) { return v.Server.PlatformTag; }),
        Text(kSelected, "%%SERVERWELCOMEMESSAGE%%", [](const V& v) { return v.Server.WelcomeMessage; }),
        Text(kSelected, "%%SERVERMAXUSERS%%", [](const V& v) { return Num(int64_t{v.Server.MaxUsers}); }),
        Text(kSelected, "%%SERVERPASSWORD%%", [](const V& v) { return v.Server.ServerPassword; }),
        Text(kSelected, "%%SERVERWEBPOSTLINKURL%%", [](const V& v) { return v.Server.WebLinkURL; }),
        Text(kSelected, "%%SERVERWEBPOSTPOSTURL%%", [](const V& v) { return v.Server.WebPostURL; }),
        Text(kSelected, "%%SERVERUDPPORT%%", [](const V& v) { return Num(int64_t{v.Server.UDPPort}); }),
    };
    // n serves as index into both CodecTable and AllowedCodecs, so their order must agree. It is
    // captured by value, as the rows are called long after the loop has ended.
    for (size_t n = 0; n < static_cast<size_t>(kCodecCount); ++n)
      r.push_back(Checked(kSelected, "%%SERVERCFG_CODEC_" + std::string(CodecTable()[n].PageName) + "_SELECTED%%",
                          [n](const V& v) { return static_cast<bool>(v.Server.AllowedCodecs[n]); }));
    const std::vector<TPlaceholder> rest = {
        Text(kSelected, "%%SERVERTYPE%%",
             [](const V& v) -> std::string {
               const bool clan = (v.Server.ServerFlags & kServerFlagClan) != 0;
               // Clan wins when both flags are set; with neither, as for a server that has just
               // the freeware flag, the text is "Invalid Server Type".
               const bool pub = !clan && (v.Server.ServerFlags & kServerFlagPublic) != 0;
               return clan ? "Clan Server" : pub ? "Public Server" : "Invalid Server Type";
             }),
        Checked(
            TWhen::KnownType, "%%SERVERCFG_SERVERTYPE_CLANSERVER_SELECTED%%",
            [](const V& v) { return (v.Server.ServerFlags & kServerFlagClan) != 0; }, TFill::Selected),
        Checked(
            TWhen::KnownType, "%%SERVERCFG_SERVERTYPE_PUBLICSERVER_SELECTED%%",
            [](const V& v) { return (v.Server.ServerFlags & kServerFlagClan) == 0; }, TFill::Selected),
    };
    r.insert(r.end(), rest.begin(), rest.end());
    static const struct {
      const char* Marker;
      TUserGroup Group;
    } kGroupBlocks[] = {
        {"%!SERVERCFG_GROUP_PERMISSIONS_U!%", ugAnonymous}, {"%!SERVERCFG_GROUP_PERMISSIONS_R!%", ugRegisterred},
        {"%!SERVERCFG_GROUP_PERMISSIONS_OP!%", ugOP},       {"%!SERVERCFG_GROUP_PERMISSIONS_V!%", ugV},
        {"%!SERVERCFG_GROUP_PERMISSIONS_CA!%", ugCA},       {"%!SERVERCFG_GROUP_PERMISSIONS_SA!%", ugSA}};
    // The group is copied into the lambda. A block is built only on pages that hold its marker, so
    // a page for one group reads and fills just that one.
    for (const auto& block : kGroupBlocks)
      r.push_back(Block(kSelected, block.Marker, [group = block.Group](const V& v) {
        return v.Engine.CreateGroupPermissionBlock(v.Request, group);
      }));
    // The lists stand before the account rows. For a super administrator with a "client"
    // parameter, PageRows has already replaced the login name and id markers, so the account rows
    // find none left and the request's values stay.
    const std::vector<TPlaceholder> tail = {
        Block(kRunning, "%!PLAYER_LIST!%", [](const V& v) { return v.Engine.CreatePlayerList(v.Request); }),
        Block(kRunning, "%!CHANNEL_TREE!%", [](const V& v) { return v.Engine.CreateChannelTree(v.Request); }),
        Block(kRunning, "%!CHANNEL_CREATE_FIELDS!%",
              [](const V& v) { return v.Engine.CreateChannelCreateFields(v.Request); }),
        Block(kSelected, "%!BAN_LIST!%", [](const V& v) { return v.Engine.CreateBanList(v.Request); }),
        Block(kSelected, "%!SERVERCFG_DATABASE_CLIENT_MANAGER_CLIENTLIST!%",
              [](const V& v) { return v.Engine.CreateDataBaseClientList(v.Request); }),
        Markup(TWhen::NotSelected, "%%SERVERNAME%%", [](const V&) { return std::string(); }),

        // The account chosen by "clientid".
        Text(TWhen::Account, "%%SELECTED_CLIENT_LOGINNAME%%", [](const V& v) { return v.Account->LoginName; }),
        Text(TWhen::Account, "%%SELECTED_CLIENT_REGISTERED%%",
             [](const V& v) { return FormatShown(v.Account->Created); }),
        Text(TWhen::Account, "%%SELECTED_CLIENT_ID%%", [](const V& v) { return Num(int64_t{v.Account->ID}); }),
        Checked(TWhen::Account, "%%SELECTED_CLIENT_SERVERADMIN%%",
                [](const V& v) { return (v.Account->PlayerPrivileges & 1) != 0; }),
    };
    r.insert(r.end(), tail.begin(), tail.end());

    // Message box fields (the URLs only as SafeBoxURL lets them through),
    // the user and the time.
    static const struct {
      const char* Placeholder;
      const char* Param;
      bool IsURL;
    } kBoxFields[] = {{"%%ERROR_TITLE%%", "error_title", false},
                      {"%%ERROR_TEXT%%", "error_text", false},
                      {"%%ERROR_URL%%", "error_url", true},
                      {"%%OK_TITLE%%", "ok_title", false},
                      {"%%OK_TEXT%%", "ok_text", false},
                      {"%%OK_URL%%", "ok_url", true},
                      {"%%CHOICE_TITLE%%", "choice_title", false},
                      {"%%CHOICE_TEXT%%", "choice_text", false},
                      {"%%CHOICE_URL_YES%%", "choice_url_yes", true},
                      {"%%CHOICE_YES%%", "choice_yes", false},
                      {"%%CHOICE_URL_NO%%", "choice_url_no", true},
                      {"%%CHOICE_NO%%", "choice_no", false}};
    // The lambda copies a pointer to a string literal, which lasts as long as the program. An
    // absent URL parameter gives empty text, which SafeBoxURL turns into "index.html"; the other
    // fields just stay empty.
    for (const auto& f : kBoxFields)
      r.push_back(Text(kAlways, f.Placeholder, [param = f.Param, url = f.IsURL](const V& v) {
        const std::string value = v.Request.Param(param);
        return url ? SafeBoxURL(value) : value;
      }));
    r.push_back(Text(kAlways, "%%LOGGEDINUSERNAME%%", [](const V& v) { return v.Request.SessionVar("username"); }));
    r.push_back(Text(kAlways, "%%CURRENT_DATETIME%%", [](const V&) { return FormatShown(Now()); }));
    return r;
  }();
  return rows;
}

// Guards the rows' access to optional values: Running and Account must hold before a row may
// dereference Stats or Account, which FillRows ensures by asking here first.
bool Applies(TWhen when, const TPageValues& v) {
  switch (when) {
    case TWhen::Always:
      return true;
    case TWhen::SuperAdmin:
      return v.SuperAdmin;
    case TWhen::SuperAdminClient:
      return v.SuperAdmin && !v.Request.Param("client").empty();
    case TWhen::Selected:
      return v.Selected;
    case TWhen::Running:
      return v.Selected && v.Stats.has_value();
    case TWhen::KnownType:
      // Either flag is enough. The public choice then needs to test just that the clan flag is
      // off, since the public flag must be set in that case.
      return v.Selected && (v.Server.ServerFlags & (kServerFlagClan | kServerFlagPublic)) != 0;
    case TWhen::NotSelected:
      return !v.Selected;
    case TWhen::Account:
      return v.Account.has_value();
  }
  return false;
}

// Fills the rows that apply, in order. `upper` is the page as it came, in
// capitals: blocks are built only when the page asks for them, so pages
// without lists cause no database reads.
void FillRows(std::string& page, const std::string& upper, const std::vector<TPlaceholder>& rows,
              const TPageValues& v) {
  for (const TPlaceholder& row : rows) {
    if (!Applies(row.When, v)) continue;
    const char* marker = row.Marker.c_str();
    switch (row.Fill) {
      case TFill::Text:
        // Text and flag rows are worked out whether or not the page holds the marker, so they
        // should stay cheap; costly values belong in a Block.
        Put(page, marker, row.Text(v));
        break;
      case TFill::Markup:
        PutMarkup(page, marker, row.Text(v));
        break;
      case TFill::Block:
        // The test uses the page as it came, so a block marker brought in by inserted markup is
        // not filled.
        if (upper.find(row.Marker) != std::string::npos) PutMarkup(page, marker, row.Text(v));
        break;
      case TFill::Checked:
        PutChecked(page, marker, row.Flag(v));
        break;
      case TFill::Selected:
        PutChecked(page, marker, row.Flag(v), "selected");
        break;
      case TFill::Comment:
        CommentPair(page, row.Marker, row.Flag(v));
        break;
    }
  }
}

}  // namespace

std::string TTemplateEngine::SetVariables(const std::string& input, TPageRequest& request) {
  std::string page = input;
  try {
    const std::string upper = Upper(input);
    TPageValues v{*this, request};
    v.SuperAdmin = request.SessionVar("superadmin") == "1";
    FillRows(page, upper, PageRows(), v);

    const std::string serverID = request.SessionVar("serverid");
    v.Selected = !serverID.empty();
    if (v.Selected) {
      try {
        v.Server = request.GetServerSettings(StrToInt(serverID));
        // A selection whose server has been deleted since selects nothing:
        // the pages then ask for a server instead of showing one with id 0.
        v.Selected = v.Server.ServerID != 0;
      } catch (const std::exception&) {
        // The page is still shown, without the server's values.
      }
    }
    if (v.Selected) {
      const std::string clientID = request.Param("clientid");
      if (!clientID.empty()) v.Account = data_.ReadAccount(v.Server.ServerID, StrToInt(clientID));
      // Stays empty when no such server is listed, which switches the Running rows off and hides
      // the SERVER_NOT_RUNNING part.
      v.Stats = data_.RunningServerStatistics(serverID);
    }
    FillRows(page, upper, ServerRows(), v);
    // Last, so the forms and links of the lists built above get it too.
    Put(page, "%%COMMAND_TOKEN%%", request.CommandToken());
  } catch (const std::exception& e) {
    LogException("SetVariables Exception: ", e);
  }
  // After an exception the page comes back as far as it was filled; markers not reached yet remain
  // as text.
  return page;
}

// ------------------------------------------------------------ list builders

std::string TTemplateEngine::CreateServerList(TPageRequest& request) {
  if (RowTemplateMissing(request, kServerRowFile)) return "";
  const std::string row = LoadFile(kServerRowFile);
  std::string out;
  // An error of ReadServers is not caught here and ends SetVariables early, unlike in the account
  // lists, which log it and come back empty.
  for (const TServerListRow& server : data_.ReadServers()) {
    std::string r = row;
    // The link markup holds %%SERVER_ID%% itself, so it must go in before the id is filled below.
    // %%COMMAND_TOKEN%% stays in the row until SetVariables fills it at the very end.
    PutMarkup(r, "%%SERVER_RUNNING%%",
              server.Running ? "<a href=\"stop_server.vxcmd?serverid=%%SERVER_ID%%&amp;vxtoken=%%COMMAND_TOKEN%%\"><img src=\"gfx/server-run.png\" "
                               "alt=\"Stop Server\" border=\"0\"></a>"
                             : "<a href=\"start_server.vxcmd?serverid=%%SERVER_ID%%&amp;vxtoken=%%COMMAND_TOKEN%%\"><img "
                               "src=\"gfx/server-stop.png\" alt=\"Start Server\" border=\"0\"></a>");
    // A running server cannot be deleted, so only a stopped one offers it.
    PutMarkup(r, "%%SERVER_DELETE%%",
              server.Running ? ""
                             : "<a class=\"button danger\" href=\"ask_delete_server.vxcmd?serverid=%%SERVER_ID%%&amp;"
                               "vxtoken=%%COMMAND_TOKEN%%\">Delete</a>");
    Put(r, "%%SERVER_ID%%", Num(int64_t{server.ServerID}));
    Put(r, "%%SERVER_NAME%%", server.Name);
    Put(r, "%%SERVER_UDPPORT%%", Num(int64_t{server.UDPPort}));
    out += r;
  }
  return out;
}

// Shared by both account lists; server 0 selects the super administrators. The caller has already
// made sure that the template exists.
std::string TTemplateEngine::AccountList(const std::string& templateName, int32_t serverID) {
  const std::string row = LoadFile(templateName);
  std::string out;
  for (const TAccountRow& a : data_.ReadAccounts(serverID)) {
    std::string r = row;
    Put(r, "%%CLIENT_LOGINNAME%%", a.LoginName);
    Put(r, "%%CLIENT_ID%%", Num(int64_t{a.ID}));
    Put(r, "%%CLIENT_LASTONLINE%%", a.LastOnline == 0 ? "never" : FormatShown(a.LastOnline));
    Put(r, "%%CLIENT_REGISTERED%%", FormatShown(a.Created));
    Put(r, "%%CLIENT_SERVERADMIN%%", (a.PlayerPrivileges & ppServerAdmin) ? "server admin" : "");
    out += r;
  }
  return out;
}

std::string TTemplateEngine::CreateDataBaseSuperClientList(TPageRequest& request) {
  if (RowTemplateMissing(request, kSuperClientRowFile)) return "";
  // A storage error costs just this list: the rest of the page is still filled.
  try {
    return AccountList(kSuperClientRowFile, 0);
  } catch (const std::exception& e) {
    LogException("CreateDataBaseSuperClientList Exception: ", e);
    return "";
  }
}

std::string TTemplateEngine::CreateDataBaseClientList(TPageRequest& request) {
  if (RowTemplateMissing(request, kClientRowFile)) return "";
  try {
    return AccountList(kClientRowFile, StrToInt(request.SessionVar("serverid")));
  } catch (const std::exception& e) {
    LogException("CreateDataBaseClientList Exception: ", e);
    return "";
  }
}

std::string TTemplateEngine::CreateCountryOptionList(TPageRequest& request) {
  if (RowTemplateMissing(request, kCountryRowFile)) return "";
  const std::string row = LoadFile(kCountryRowFile);
  const int selected = Settings.ISPCountryNumber;
  std::string out;
  for (const TCountryRow& country : CountryTable()) {
    if (!IsCountry(country.Number)) continue;
    std::string r = row;
    Put(r, "%%COUNTRY_NUMBER%%", Num(int64_t{country.Number}));
    Put(r, "%%COUNTRY_NAME%%", country.Name);
    PutChecked(r, "%%COUNTRY_SELECTED%%", country.Number == selected, "selected");
    out += r;
  }
  return out;
}

std::string TTemplateEngine::CreatePlayerList(TPageRequest& request) {
  try {
    const std::optional<TLiveServer> live = data_.LiveServer(request.SessionVar("serverid"));
    if (!live) return "";
    TLiveViewer viewer;
    viewer.ShowAddress = request.SessionVar("superadmin") == "1" || request.SessionVar("admin") == "1";
    // `live` is a copy, so the rows are built here with no registry or list lock held.
    return PlayerRowsHtml(*live, viewer);
  } catch (const std::exception& e) {
    LogException("CreatePlayerList Exception: ", e);
    return "";
  }
}

std::string TTemplateEngine::CreateBanList(TPageRequest& request) {
  try {
    // Bans come from the database, so this list also works for a selected server that is not
    // running; the player list and the channel blocks need a running one.
    return BanRowsHtml(data_.ReadBans(StrToInt(request.SessionVar("serverid"))));
  } catch (const std::exception& e) {
    LogException("CreateBanList Exception: ", e);
    return "";
  }
}

std::string TTemplateEngine::CreateChannelTree(TPageRequest& request) {
  try {
    const std::optional<TLiveServer> live = data_.LiveServer(request.SessionVar("serverid"));
    // The flag says whether the viewer is a super administrator; a server admin gets false, unlike
    // in CreatePlayerList.
    return live ? ChannelRowsHtml(*live, request.SessionVar("superadmin") == "1") : "";
  } catch (const std::exception& e) {
    LogException("CreateChannelTree Exception: ", e);
    return "";
  }
}

std::string TTemplateEngine::CreateChannelCreateFields(TPageRequest& request) {
  try {
    const std::optional<TLiveServer> live = data_.LiveServer(request.SessionVar("serverid"));
    return live ? ChannelCreateFieldsHtml(*live) : "";
  } catch (const std::exception& e) {
    LogException("CreateChannelCreateFields Exception: ", e);
    return "";
  }
}

std::string TTemplateEngine::CreateLogLines(TPageRequest& request) {
  constexpr size_t kLines = 200;
  const std::string needle = Lower(request.Param("find"));
  std::vector<std::string> kept;
  const bool opened = ReadLogBackwards(Paths.LogPath, [&](const std::string& line) {
    if (needle.empty() || Lower(line).find(needle) != std::string::npos) kept.push_back(line);
    // Limits the matches kept, not the lines read: the callback returns false with the 200th
    // match, while a rare search text can lead through the whole log.
    return kept.size() < kLines;
  });
  if (!opened) return "";
  // The lines were gathered newest first; the reverse iterators put them back into the order of
  // the log.
  return LogLinesHtml(std::vector<std::string>(kept.rbegin(), kept.rend()));
}

std::string TTemplateEngine::CreateGroupPermissionBlock(TPageRequest& request, TUserGroup group) {
  const ServerSettings s = request.GetServerSettings(StrToInt(request.SessionVar("serverid")));
  if (RowTemplateMissing(request, kFieldFile) || RowTemplateMissing(request, kGroupFile)) return "";
  const std::string name = UserGroupName(group);
  // A session variable, so it outlives this request. On a page with several groups each block
  // overwrites it, and the last one in the order of kGroupBlocks stays.
  request.SetSessionVar("permissiongroup", name);
  std::string block = LoadFile(kGroupFile);
  // substr(2) drops the first two characters of the name and throws when it has fewer than two.
  // Both templates use %%DESCRIPTION%%; the field rows fill their own copies before they are
  // inserted here, so the texts do not mix.
  Put(block, "%%DESCRIPTION%%", name.substr(2));
  PutMarkup(block, "%%PERMISSIONS%%", CreatePermissionFields(group, s.GroupPermissions[group]));
  return block;
}

std::string TTemplateEngine::CreatePermissionFields(TUserGroup group, const TPermissionSet& granted) {
  const std::string row = LoadFile(kFieldFile);
  const std::string groupName = UserGroupName(group);
  std::string out;
  for (TUserPermissions p : OfferedPermissions(group)) {
    // The table's Name comes without the "up" prefix: it is put in front for the field name and
    // cut off again for the description. Field names read group, underscore, member, so the same
    // right in two groups stays distinct on one page.
    const std::string member = std::string("up") + FindPermission(p)->Name;
    std::string r = row;
    Put(r, "%%DESCRIPTION%%", member.substr(2));
    Put(r, "%%NAME%%", groupName + "_" + member);
    PutChecked(r, "%%SELECTED%%", granted.Has(p));
    Put(r, "%%VALUE%%", "1");
    out += r;
  }
  return out;
}

}  // namespace vx
