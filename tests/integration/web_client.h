// A small HTTP/1.1 client for the end-to-end tests of the web
// administration, on plain sockets so that a test controls every byte of
// the request line (paths with "..", encoded bytes) and sees every header of
// the answer. It keeps the session cookie like a browser, may send from a
// chosen loopback address, and may keep its connection open between
// requests. Like the site's own pages it sends the session's command token
// with every command once a page has shown it (FetchToken). Reads are
// bounded by a socket time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace vxtest {

struct WebAnswer {
  int status = 0;  // 0: no answer (connection refused, closed or timed out)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (Lower(n) == Lower(name)) return v;
    return {};
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

inline std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

// "a=1&b=2" from pairs, each value percent-encoded.
inline std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [n, v] : fields) body += (body.empty() ? "" : "&") + UrlEncode(n) + "=" + UrlEncode(v);
  return body;
}

class WebClient {
 public:
  explicit WebClient(int port, std::string sourceIp = "", std::string host = "127.0.0.1")
      : port_(port), source_(std::move(sourceIp)), host_(std::move(host)) {}
  ~WebClient() { Close(); }
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  // The session cookie's value as the server last set it ("" before).
  std::string cookie;
  // Whether a request sends the cookie at all.
  bool sendCookie = true;
  // Keep the connection open after an answer (when the server does).
  bool keepAlive = false;
  // Sent with every request ("Referer", say).
  std::vector<std::pair<std::string, std::string>> headers;
  // The command token the last page showed ("" before, and again after the
  // session changed); sent as "vxtoken" with every ".vxcmd" request but the
  // login and the logout while `sendToken` holds.
  std::string token;
  bool sendToken = true;

  // Opens a page of the site and keeps the token its forms carry.
  bool FetchToken(const std::string& page = "/index.html") {
    Get(page);
    return !token.empty();
  }

  WebAnswer Get(const std::string& target) { return Send("GET", target, ""); }
  WebAnswer Head(const std::string& target) { return Send("HEAD", target, ""); }
  WebAnswer Post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields) {
    return Send("POST", target, FormBody(fields));
  }

  WebAnswer Send(const std::string& method, const std::string& givenTarget, const std::string& givenBody) {
    if (fd_ < 0 && !Connect()) return {};
    std::string target = givenTarget, body = givenBody;
    if (sendToken && !token.empty() && CarriesToken(target)) {
      const std::string field = "vxtoken=" + token;
      if (method == "POST")
        body += (body.empty() ? "" : "&") + field;
      else
        target += (target.find('?') == std::string::npos ? "?" : "&") + field;
    }
    // As a browser names the site: host and port.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) + "\r\n";
    if (sendCookie && !cookie.empty()) req += "Cookie: VXSESSION=" + cookie + "\r\n";
    for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
    if (!keepAlive) req += "Connection: close\r\n";
    if (method == "POST")
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    req += "\r\n" + body;
    if (!SendAll(req)) {
      Close();
      return {};
    }
    WebAnswer a = Read(method == "HEAD");
    for (const auto& [n, v] : a.headers) {
      if (WebAnswer::Lower(n) != "set-cookie" || v.rfind("VXSESSION=", 0) != 0) continue;
      const size_t end = v.find(';');
      const std::string now = v.substr(10, end == std::string::npos ? std::string::npos : end - 10);
      if (now != cookie) token.clear();  // a new session has a token of its own
      cookie = now;
    }
    // A form's hidden field or a command link's parameter.
    for (size_t at = a.body.find("vxtoken"); at != std::string::npos; at = a.body.find("vxtoken", at + 1)) {
      size_t v = at + 7;
      if (a.body.compare(v, 9, "\" value=\"") == 0)
        v += 9;
      else if (a.body.compare(v, 1, "=") == 0)
        v += 1;
      else
        continue;
      if (a.body.size() - v < 32) continue;
      token = a.body.substr(v, 32);
      break;
    }
    if (!keepAlive || a.status == 0 || WebAnswer::Lower(a.Header("Connection")) == "close") Close();
    return a;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

 private:
  // A command other than the two that need no token.
  static bool CarriesToken(const std::string& target) {
    const std::string path = WebAnswer::Lower(target.substr(0, target.find('?')));
    return path.find(".vxcmd") != std::string::npos && path != "/login.vxcmd" && path != "/logout.vxcmd";
  }
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!source_.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Close(), false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Close(), false;
    return true;
  }
  bool SendAll(const std::string& s) {
    size_t sent = 0;
    while (sent < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // More bytes into the buffer; false at the end of the connection.
  bool Fill() {
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  WebAnswer Read(bool head) {
    WebAnswer a;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return a;
    const std::string top = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t lineEnd = top.find("\r\n");
    const std::string status = top.substr(0, lineEnd);
    if (status.size() < 12) return a;
    a.status = std::stoi(status.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = top.find("\r\n", start);
      const std::string line = top.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      a.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    if (head) return a;
    const std::string length = a.Header("Content-Length");
    if (!length.empty()) {
      const size_t want = std::stoul(length);
      while (buffer_.size() < want)
        if (!Fill()) break;
      a.body = buffer_.substr(0, want);
      buffer_.erase(0, std::min(want, buffer_.size()));
    } else {
      while (Fill()) {
      }
      a.body.swap(buffer_);
    }
    return a;
  }

  int port_;
  std::string source_;
  std::string host_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace vxtest
