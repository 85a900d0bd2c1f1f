// The page template engine of the web administration.
//
// Every page is a file of the document root that is filled in before it is
// sent. Files carry three kinds of markers:
//   "%%INCLUDE%name%"  pulls in another file of the document root (found
//                      only as written here, in capitals);
//   "%%NAME%%"         a placeholder, replaced by an HTML-escaped value;
//   "%!NAME!%"         a block (a list built from a row template) or one
//                      half of a comment pair that hides part of a page.
// Placeholders and blocks match without regard to letter case. A pair
// "%!COMMENT_ON_<cond>!%" ... "%!COMMENT_OFF_<cond>!%" becomes "<!--" ...
// "-->" when the condition holds, and vanishes otherwise. HTML comments do
// not nest, so a page must not put one such region inside another that can
// be hidden at the same time.
//
// "%%COMMAND_TOKEN%%" is the session's command token (web_session.h); every
// form that sends a command carries it in a hidden "vxtoken" field and every
// command link as a "vxtoken" query parameter.
//
// Values from outside (names, texts, request parameters) are always escaped
// with HtmlEscape, which also turns "%" into "&#37;", so a value can never
// form a marker that a later step would act on.
//
// Files are read from disk on every use, so edited pages take effect at
// once; the engine keeps no state between requests. It holds only the
// document root and a reference to the data source, so making one costs
// nothing: the web front makes one for each page it fills, on the
// request's thread, and only the data source is shared between requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vserver/permissions.h"
#include "web/template_data.h"
#include "web/page_request.h"

namespace vx {

// "&" "<" ">" "\"" and "%" as character references; other bytes unchanged.
std::string HtmlEscape(const std::string& text);

// Percent-encodes a text for use as one query value: everything but
// letters, digits and "-_.~" becomes %XX.
std::string UrlEncodeValue(const std::string& text);

// Replaces `pattern`, found without regard to ASCII letter case, by `value`:
// every occurrence when `all` is set, else the first. Inserted values are
// not searched again.
std::string ReplaceText(const std::string& text, const std::string& pattern, const std::string& value, bool all);

// A URL that a message box may link to: a path of this site ("index.html",
// "/server_settings.html?x=1"). Anything else (another site, "//host", a
// "javascript:" or "data:" address put into a box link) gives "index.html".
std::string SafeBoxURL(const std::string& url);

// The message boxes every web command answers with: a redirect to the box
// page with each value percent-encoded, so texts holding "&", "=", "?" or
// "#" arrive whole.
void DisplayError(TPageRequest& request, const std::string& title, const std::string& text, const std::string& url);
void DisplayOK(TPageRequest& request, const std::string& title, const std::string& text, const std::string& url);
void DisplayChoice(TPageRequest& request, const std::string& title, const std::string& text, const std::string& yesURL,
                   const std::string& noURL, const std::string& yesLabel, const std::string& noLabel);

// The group's name as the pages and the permission form use it ("ugSA").
const char* UserGroupName(TUserGroup group);
// The members a group's permission page offers, in declaration order:
// neither hidden for the group nor reserved.
std::vector<TUserPermissions> OfferedPermissions(TUserGroup group);

class TTemplateEngine {
 public:
  // Includes nest at most this deep, and one page resolves at most
  // kMaxIncludes directives; a page that includes itself thus ends.
  static constexpr int kMaxIncludeDepth = 16;
  static constexpr int kMaxIncludes = 1000;

  // `docRoot`: the document root without a trailing separator. `data` must
  // outlive the engine.
  TTemplateEngine(std::string docRoot, TTemplateData& data);

  // Fills the page file at `path` (the document root followed by the
  // request path) and sends it as "text/HTML". False, after a log line,
  // when the file does not exist; the request then stays unhandled.
  bool Progress_FILE(const std::string& path, TPageRequest& request);

  // The text with every include directive resolved.
  std::string ParseCommands(const std::string& page);
  // The text with every placeholder and block resolved for this request.
  std::string SetVariables(const std::string& page, TPageRequest& request);

  // A file of the document root read as lines, each followed by CR LF; the
  // empty text when it is missing or unreadable.
  std::string LoadFile(const std::string& fileName);
  // Whether a file of the document root exists.
  bool FileCheck(const std::string& fileName);

  // List builders. Each answers with the error box and returns the empty
  // text when its row template is missing.
  std::string CreateServerList(TPageRequest& request);
  std::string CreateDataBaseSuperClientList(TPageRequest& request);
  std::string CreateDataBaseClientList(TPageRequest& request);
  std::string CreateCountryOptionList(TPageRequest& request);
  // The connected players of the selected running server, and its bans.
  std::string CreatePlayerList(TPageRequest& request);
  std::string CreateBanList(TPageRequest& request);
  std::string CreateChannelTree(TPageRequest& request);
  // The fields of the channels page's form that creates a channel.
  std::string CreateChannelCreateFields(TPageRequest& request);
  // The last 200 lines of the log, or the last 200 that hold the request's
  // "find" parameter (any letter case), oldest first.
  std::string CreateLogLines(TPageRequest& request);
  // Also leaves the group's name in the session variable "permissiongroup".
  std::string CreateGroupPermissionBlock(TPageRequest& request, TUserGroup group);
  std::string CreatePermissionFields(TUserGroup group, const TPermissionSet& granted);

  const std::string& DocRoot() const { return docRoot_; }

 private:
  struct IncludeState {
    int Includes = 0;
    bool Warned = false;
  };
  std::string ResolveIncludes(const std::string& text, int depth, IncludeState& state);
  bool RowTemplateMissing(TPageRequest& request, const std::string& fileName);
  std::string AccountList(const std::string& templateName, int32_t serverID);

  std::string docRoot_;
  TTemplateData& data_;
};

}  // namespace vx
