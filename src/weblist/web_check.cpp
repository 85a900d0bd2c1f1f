/*
 * Asks a web host for the machine's external address and supplies the text helpers that read the
 * answer. Execute fills one request, runs it on the caller's thread and reports through a
 * callback; the reply is split first, so a success handler receives lines that suit WebCheckValue,
 * whose result in turn suits ParseAddress. The helpers share no state. LocalAddresses stands apart
 * and asks only the system resolver.
 */
#include "weblist/web_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <climits>

#include "base/text.h"
#include "weblist/http_client.h"

namespace vx {

void TWebCheck::Execute(THttpClient& http) {
  if (!Enabled) {
    // A null pointer means that no request was made; an empty reply arrives as a valid pointer to
    // an empty list.
    if (OnSuccess) OnSuccess(*this, nullptr);
    return;
  }
  THttpRequest req;
  req.URL = URL;
  req.ReadTimeoutMs = kWebCheckTimeoutMs;
  // The whole check ends after the time-out, however slowly the host
  // trickles its reply, and an answer longer than any address reply could
  // be is refused rather than read on.
  req.TotalTimeoutMs = kWebCheckTimeoutMs;
  req.MaxBody = kWebCheckMaxReply;
  req.RefuseLongerBody = true;
  req.FollowRedirects = true;
  req.Proxy.Server = ProxyServer;
  req.Proxy.Port = ProxyPort;
  req.Proxy.BasicAuthentication = ProxyBasicAuthentication;
  req.Proxy.Username = ProxyUsername;
  req.Proxy.Password = ProxyPassword;
  const THttpResult reply = http.Perform(req);
  if (http.Aborted()) return;  // the owner is going away and wants no answer
  if (!reply.Ok) {
    if (OnError) OnError(*this);
    return;
  }
  const std::vector<std::string> lines = SplitWebCheckReply(reply.Body);
  // The lines live in this call's frame, so a handler that needs them later must copy them.
  if (OnSuccess) OnSuccess(*this, &lines);
}

std::string WebCheckURL(const std::string& host) { return "http://" + host + "/getip.php"; }

std::vector<std::string> SplitWebCheckReply(const std::string& body) {
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    // The size test comes first so that the look-ahead stays inside the body; a tag cut short at
    // the end is copied as plain text.
    if (body.size() - i >= 4 && body[i] == '<' && LowerChar(body[i + 1]) == 'b' && LowerChar(body[i + 2]) == 'r' &&
        body[i + 3] == '>') {
      text += "\r\n";
      i += 4;
    } else {
      text += body[i++];
    }
  }
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // CR LF counts as one break. A tag followed by LF turns into CR LF LF and so yields one
      // extra empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Text that ends in a break gets no empty last line.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string WebCheckValue(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    // Only the value is trimmed; blanks before the first "=" stay part of the name compared.
    if (eq != std::string::npos && EqualsNoCase(line.substr(0, eq), name)) return Trim(line.substr(eq + 1));
  }
  return {};
}

std::string ParseAddress(const std::string& text) {
  // inet_pton reads up to the first NUL; the whole text must be the address.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string::npos) return {};
  unsigned char bytes[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return inet_ntop(AF_INET, bytes, out, sizeof out) ? out : "";
  // Going through the binary form gives each address one spelling: "0:0:0:0:0:0:0:1" comes back as
  // "::1".
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return inet_ntop(AF_INET6, bytes, out, sizeof out) ? out : "";
  return {};
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  char name[HOST_NAME_MAX + 1] = {};
  // One zeroed byte is held back, so a name that fills the buffer is still terminated.
  if (gethostname(name, sizeof name - 1) != 0) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    // The cast holds because the hints admit AF_INET entries only.
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace vx
