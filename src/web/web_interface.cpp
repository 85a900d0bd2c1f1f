#include "web/web_interface.h"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/datetime.h"
#include "base/text.h"
#include "process/log.h"
#include "process/settings.h"
#include "web/front_page_request.h"
#include "web/http_server.h"
#include "web/metrics.h"
#include "web/template_data.h"
#include "web/templates.h"
#include "web/web_commands.h"
#include "web/web_front_text.h"

namespace vx {

std::unique_ptr<TWebInterface> WebInterface;

namespace fs = std::filesystem;

namespace {

const char* const kWhitelistFile = "whitelist.txt";

const char* const kAccessDeniedBody =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";

// A session id as NewSessionID makes it; anything else is never looked up.
bool WellFormedSessionID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The values of our cookie among the request's "Cookie" headers.
std::vector<std::string> SessionCookies(const TWebRequest& request) {
  std::vector<std::string> ids;
  const std::string prefix = std::string(kSessionCookie) + "=";
  for (const auto& [name, value] : request.Headers) {
    if (!EqualsNoCase(name, "Cookie")) continue;
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t end = value.find(';', pos);
      if (end == std::string::npos) end = value.size();
      const std::string item = Trim(value.substr(pos, end - pos));
      if (item.compare(0, prefix.size(), prefix) == 0) ids.push_back(item.substr(prefix.size()));
      pos = end + 1;
    }
  }
  return ids;
}

// The extension of the path's last part, with its ".", lower-cased.
std::string LowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return Lower(path.substr(dot));
}

std::string LowerFileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return Lower(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The document root followed by the request path, with "." and ".."
// resolved, without a trailing separator.
std::string ResolveRequestPath(const std::string& docRoot, const std::string& path) {
  if (path == "/" || path == "\\") return docRoot + "/index.html";
  std::string s = fs::path(docRoot + (path.empty() || path[0] != '/' ? "/" : "") + path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Inside the root means the root itself or below it: the comparison is
// exact (the file system tells letter cases apart) and ends at a separator,
// so "/srv/httpdocs2" is not inside "/srv/httpdocs".
bool InsideDocRoot(const std::string& root, const std::string& file) {
  if (root == "/") return !file.empty() && file[0] == '/';
  if (file.compare(0, root.size(), root) != 0) return false;
  return file.size() == root.size() || file[root.size()] == '/';
}

// An origin as browsers compare them: scheme, host (both lower-cased) and
// port, the scheme's default when none is written.
struct TOrigin {
  std::string Scheme, Host;
  int Port = 0;
  bool operator==(const TOrigin&) const = default;
};

std::optional<TOrigin> ParseOrigin(const std::string& scheme, const std::string& authority) {
  const std::string lowerScheme = Lower(scheme);
  if (lowerScheme != "http" && lowerScheme != "https") return std::nullopt;
  std::string host = authority, port;
  if (!authority.empty() && authority[0] == '[') {  // an IPv6 address
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("/?#@\\ ") != std::string::npos) return std::nullopt;
  TOrigin o{lowerScheme, Lower(host), lowerScheme == "https" ? 443 : 80};
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    o.Port = std::stoi(port);
  }
  return o;
}

// "scheme://authority" split; none for anything else ("null" among them).
std::optional<TOrigin> ParseOriginText(const std::string& text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos) return std::nullopt;
  return ParseOrigin(text.substr(0, sep), text.substr(sep + 3));
}

// A header value as it goes into a log line: short, and printable.
std::string ForLog(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 100)) out += (static_cast<unsigned char>(c) < ' ' || c == 127) ? '?' : c;
  return out;
}

}  // namespace

std::string TWebInterface::OwnOrigin(const TWebRequest& request) const {
  const std::string host = Trim(request.Header("Host"));
  if (host.empty()) return {};
  return std::string(secure_ ? "https" : "http") + "://" + host;
}

bool TWebInterface::FromOwnSite(const TWebRequest& request, std::string& reason) const {
  const std::string origin = Trim(request.Header("Origin"));
  if (!origin.empty()) {
    const std::optional<TOrigin> theirs = ParseOriginText(origin);
    const std::optional<TOrigin> ours = ParseOriginText(OwnOrigin(request));
    if (!theirs || !ours || !(*theirs == *ours)) {
      reason = "Origin " + ForLog(origin);
      return false;
    }
  }
  const std::string fetchSite = Trim(request.Header("Sec-Fetch-Site"));
  if (!fetchSite.empty() && !EqualsNoCase(fetchSite, "same-origin") && !EqualsNoCase(fetchSite, "none")) {
    reason = "Sec-Fetch-Site " + ForLog(fetchSite);
    return false;
  }
  return true;
}

std::string TWebInterface::OwnPathOf(const TWebRequest& request, const std::string& url) const {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return {};
  const size_t pathStart = url.find_first_of("/?#", sep + 3);
  const std::string authority = url.substr(sep + 3, pathStart == std::string::npos ? std::string::npos : pathStart - sep - 3);
  const std::optional<TOrigin> theirs = ParseOrigin(url.substr(0, sep), authority);
  const std::optional<TOrigin> ours = ParseOriginText(OwnOrigin(request));
  if (!theirs || !ours || !(*theirs == *ours) || pathStart == std::string::npos || url[pathStart] != '/') return {};
  return url.substr(pathStart);
}

const std::vector<std::string>& TWebInterface::ReservedSessionVariables() {
  static const std::vector<std::string> kNames = {
      "StartTime", "LOGGEDIN", "superadmin", "admin", "serverid", "username", "password", "serverport",
      "DATA", "CLIENT_TO_DELETE", "SERVER_TO_DELETE", "permissiongroup"};
  return kNames;
}

TWebInterface::TWebInterface(TCustomStorage* storage, TWebClock clock, TServerList* servers)
    : storage_(storage),
      clock_(std::move(clock)),
      sessions_(
          clock_, [this](TWebSession& s) { SessionStart(s); }, [this](TWebSession& s) { SessionEnd(s); }) {
  if (sodium_init() < 0) throw EWebInterface("libsodium is unavailable");
  crypto_generichash_keygen(proofKey_.data());
  if (storage_) {
    pageData_ = std::make_unique<TStorageTemplateData>(*storage_, servers);
    commands_ = std::make_unique<TWebCommands>(*this, *storage_, servers);
  }
}

TWebInterface::~TWebInterface() {
  http_.reset();  // no request runs from here on
  sodium_memzero(proofKey_.data(), proofKey_.size());
}

void TWebInterface::SetCertificate(const std::string& certFile, const std::string& keyFile) {
  certFile_ = certFile;
  keyFile_ = keyFile;
}

void TWebInterface::LoadWhitelist() {
  whitelist_.clear();
  try {
    std::error_code ec;
    if (fs::exists(kWhitelistFile, ec)) {
      std::ifstream in(kWhitelistFile);
      for (std::string line; std::getline(in, line);) {
        line = Trim(line);
        if (!line.empty()) whitelist_.push_back(line);
      }
    } else {
      std::ofstream out(kWhitelistFile, std::ios::binary);
    }
  } catch (const std::exception&) {
    // An unreadable whitelist is an empty one.
  }
}

void TWebInterface::SetDocRoot(const std::string& docRoot) {
  std::error_code ec;
  docRoot_ = fs::absolute(docRoot.empty() ? fs::path(".") : fs::path(docRoot), ec).lexically_normal().string();
  while (docRoot_.size() > 1 && docRoot_.back() == '/') docRoot_.pop_back();
  if (!mimeTable_) mimeTable_ = std::make_unique<TMimeTable>();
}

bool TWebInterface::Startup(int port, const std::string& docRoot) {
  LoadWhitelist();
  SetDocRoot(docRoot);
  secure_ = !certFile_.empty() || !keyFile_.empty();
  try {
    // Every interface, unless server.ini names bind addresses.
    std::vector<TSocketBinding> bindings{{"", port}};
    ReadBindAddresses(port, bindings);
    TWebListenOptions options;
    options.Bindings = bindings;
    options.CertFile = certFile_;
    options.KeyFile = keyFile_;
    options.MaxConnections = 250;
    http_ = std::make_unique<TWebHttpServer>([this](TWebRequest& r, TWebResponse& w) { ServeHttp(r, w); });
    http_->Listen(options);
  } catch (const std::exception& e) {
    http_.reset();
    mimeTable_.reset();
    Log(LMTERROR, LMDALL, "WEBINTERFACE",
        FormatPlaceholders("WebInterface startup failed with port %1, Exception:", {port}) + e.what());
    return false;
  }
  return true;
}

bool TWebInterface::IsWhitelisted(const std::string& address) const {
  for (const std::string& w : whitelist_)
    if (w == address) return true;
  return false;
}

bool TWebInterface::RegisterLoginFailure(const std::string& address) {
  return loginFailures_.AddFailedLogin(address, clock_());
}
void TWebInterface::ClearLoginFailures(const std::string& address) { loginFailures_.ClearFailedLogins(address); }
bool TWebInterface::IsAddressBlocked(const std::string& address) const { return loginFailures_.IsLoginBlocked(address); }
void TWebInterface::ExpireLoginFailures() { loginFailures_.ExpireFailedLogins(clock_()); }

void TWebInterface::AccessDenied(TWebResponse& response) {
  response.Status = 403;
  response.CloseConnection = true;
  response.ContentType = "text/html";
  response.FilePath.clear();
  response.Body = kAccessDeniedBody;
}

std::string TWebInterface::GetMIMEType(const std::string& path) const {
  try {
    if (mimeTable_) return mimeTable_->TypeOf(path);
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "WEBINTERFACE", "GetMIMEType Exception: " + DescribeException(e));
  }
  return {};
}

void TWebInterface::SessionStart(TWebSession& session) {
  TLockGuard<TRecursiveMutex> lock(session.Mutex());
  session.Set("StartTime", FormatDateTime("dd-mm-yyyy hh:nn:ss", Now()));
  for (const char* name : {"superadmin", "serverid", "admin", "LOGGEDIN"}) session.Remove(name);
  session.Cache() = TSessionCache{};
}

void TWebInterface::SessionEnd(TWebSession& session) {
  TLockGuard<TRecursiveMutex> lock(session.Mutex());
  session.Remove("LOGGEDIN");
  session.SetLoginProof(std::nullopt);
  session.Cache() = TSessionCache{};
}

void TWebInterface::EndSession(TWebRequest& request) {
  if (request.Session) sessions_.End(request.Session->ID());
}

void TWebInterface::ServeHttp(TWebRequest& request, TWebResponse& response) {
  // A scraper is no browser: no session, no login and no page for it, and a
  // wrong token counts as no failed login.
  if (request.Path == kMetricsPath)
    return ServeMetrics(request, response, Settings.HTTPServerMetricsToken.Get(), pageData_.get());
  sessions_.ExpireIdle();
  // A session is named only by its cookie, never by a query parameter.
  for (const std::string& id : SessionCookies(request)) {
    if (!WellFormedSessionID(id)) continue;
    if ((request.Session = sessions_.Find(id))) break;
  }
  if (!request.Session) {
    request.Session = sessions_.Start();
    SetSessionCookie(response, request.Session->ID());
  }
  HandleRequest(request, response);
}

void TWebInterface::SetSessionCookie(TWebResponse& response, const std::string& id) const {
  // One cookie per answer: a login that renews the session replaces the
  // one a fresh session was given on the way in.
  const std::string prefix = std::string(kSessionCookie) + "=";
  auto& headers = response.Headers;
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) {
                                 return EqualsNoCase(h.first, "Set-Cookie") && h.second.rfind(prefix, 0) == 0;
                               }),
                headers.end());
  headers.emplace_back("Set-Cookie", prefix + id + "; Path=/; HttpOnly; SameSite=Strict" + (secure_ ? "; Secure" : ""));
}

void TWebInterface::RenewSession(TWebRequest& request, TWebResponse& response) {
  const std::shared_ptr<TWebSession> old = request.Session;
  // What the login check left on the old session; read first, so no two
  // session locks are ever held together.
  std::vector<std::pair<std::string, std::string>> carried;
  {
    TLockGuard<TRecursiveMutex> lock(old->Mutex());
    for (const char* name : {"superadmin", "admin", "serverid"}) carried.emplace_back(name, old->Get(name));
  }
  const std::shared_ptr<TWebSession> fresh = sessions_.Start();
  {
    TLockGuard<TRecursiveMutex> lock(fresh->Mutex());
    for (const auto& [name, value] : carried) fresh->Set(name, value);
  }
  sessions_.End(old->ID());
  request.Session = fresh;
  SetSessionCookie(response, fresh->ID());
}

bool TWebInterface::ServePage(const std::string& fileName, TWebRequest& request, TWebResponse& response) {
  if (!pageData_) return false;
  // The engine holds nothing but the document root and the data source, so
  // each request fills its page with an engine of its own.
  TTemplateEngine engine(docRoot_, *pageData_);
  TFrontPageRequest page(*this, request, response);
  return engine.Progress_FILE(fileName, page);
}

void TWebInterface::HandleRequest(TWebRequest& request, TWebResponse& response) {
  try {
    ExpireLoginFailures();
    if (IsAddressBlocked(request.PeerAddress)) return AccessDenied(response);
    // A decoded path with a NUL byte would name a different file to the
    // system than the one checked here.
    if (request.Path.find('\0') != std::string::npos) return AccessDenied(response);
    TWebSession& session = *request.Session;
    const std::string lowerPath = Lower(request.Path);
    const std::string ext = LowerExtension(request.Path);
    // Images are public, so the login pages can show them.
    if (ext != ".gif" && ext != ".jpg" && ext != ".png") {
      if (session.Get("LOGGEDIN") != "1") {
        if (lowerPath.find(".vxcmd") != std::string::npos)
          Progress_COMMAND(request, response);
        else if (request.Path == "/login_error.html" || request.Path == "/slogin.html")
          ServePage(docRoot_ + request.Path, request, response);
        else
          ServePage(docRoot_ + "/login.html", request, response);
        return;
      }
      if (!Revalidate(request)) return AccessDenied(response);
    }
    if (session.Get("LOGGEDIN") == "1" && lowerPath.rfind("/session", 0) == 0)
      return ServeVirtualFolder(request, response);

    std::string file = ResolveRequestPath(docRoot_, request.Path);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) && fs::is_directory(file, ec) && fs::is_regular_file(file + "/index.html", ec))
      file += "/index.html";
    if (!InsideDocRoot(docRoot_, file)) return AccessDenied(response);

    bool handled = false;
    const std::string name = LowerFileName(file);
    if (name.find(".htm") != std::string::npos) handled = ServePage(file, request, response);
    if (name.find(".vxcmd") != std::string::npos) {
      Progress_COMMAND(request, response);
      handled = true;
    }
    if (handled) return;

    if (fs::is_regular_file(file, ec)) {
      // The HTTP layer leaves the body out of a HEAD answer and keeps the
      // file's length.
      response.Status = 200;
      response.ContentType = GetMIMEType(file);
      response.FilePath = file;
      return;
    }
    LogFmt(LMTERROR, LMDALL, "WEBINTERFACE", "FileNotFound: \"%1\"", {file});
    response.Status = 404;
    response.CloseConnection = true;
    response.ContentType = "text/html";
    response.Body = std::string("<html><head><title>Error</title></head><body><h1>") + HttpReasonPhrase(404) +
                    "</h1></body></html>";
  } catch (...) {
    // Whatever the response holds by now is sent.
  }
}

}  // namespace vx
