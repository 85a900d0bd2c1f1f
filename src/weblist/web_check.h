// TWebCheck: one request for the machine's external address, as the web
// list host sees it ("/getip.php" on that host), and the machine's own
// addresses.
//
// The reply is text whose lines are separated by "<br>" in any letter case;
// the line "IP=<address>" carries the address, other lines are ignored.
// A check makes one GET with a 5000 ms time-out and then calls exactly one
// of its callbacks, on the thread that ran it; a check aborted through its
// HTTP client calls neither.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vx {

class THttpClient;

// The whole check, connecting included, ends after this time.
constexpr int kWebCheckTimeoutMs = 5000;
// A reply longer than this is refused: the host's answer is a line or two.
constexpr size_t kWebCheckMaxReply = 4096;

class TWebCheck {
 public:
  // When false the check reports success with no lines and makes no request.
  bool Enabled = true;
  std::string URL;
  bool ProxyBasicAuthentication = false;
  int ProxyPort = 0;
  std::string ProxyServer;  // empty: no proxy
  std::string ProxyUsername;
  std::string ProxyPassword;
  // Called with the reply's lines, or with none when not enabled.
  std::function<void(TWebCheck&, const std::vector<std::string>* lines)> OnSuccess;
  // Called when the request fails (no connection, time-out, HTTP error).
  std::function<void(TWebCheck&)> OnError;

  // The check itself, on the caller's thread, through `http`.
  void Execute(THttpClient& http);
};

// The address of the web list host's check: plain HTTP, path "/getip.php".
std::string WebCheckURL(const std::string& host);

// Replaces every "<br>" (any case) by a line break and splits the text into
// lines (CR LF, CR or LF each end a line).
std::vector<std::string> SplitWebCheckReply(const std::string& body);

// The value of the first line "name=value" whose name equals `name` without
// regard to case, blanks around it removed; empty when there is none.
std::string WebCheckValue(const std::vector<std::string>& lines, const std::string& name);

// `text` read strictly as an IPv4 address in dotted form or an IPv6
// address, returned in its canonical form; empty when it is anything else
// (blanks, a NUL, a trailing byte, a name).
std::string ParseAddress(const std::string& text);

// The machine's IPv4 addresses: the host's own name resolved through the
// system resolver, every address in the answer's order, dotted; empty when
// the name does not resolve.
std::vector<std::string> LocalAddresses();

}  // namespace vx
