// What the web front, the page engine and the commands see of one HTTP
// request and build of its answer. The HTTP library stays behind
// http_server.cpp: everything above works on these two plain values, so the
// request handling can be driven without a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

class TWebSession;

struct TWebRequest {
  std::string PeerAddress;  // the remote address as text ("127.0.0.1")
  std::string Method;       // "GET", "POST" or "HEAD"
  std::string Path;         // decoded, with its leading "/", without the query
  // Query string and url-encoded form fields together, in arrival order.
  std::vector<std::pair<std::string, std::string>> Params;
  // The request's headers (names as sent).
  std::vector<std::pair<std::string, std::string>> Headers;
  // The session the request runs on; set by the web front before any page
  // or command sees the request. Null only after the session page ended it.
  std::shared_ptr<TWebSession> Session;

  // The first parameter of that name, compared without regard to case; the
  // empty text when there is none.
  std::string Param(std::string_view name) const;
  // The first header of that name (without regard to case), or "".
  std::string Header(std::string_view name) const;
  std::string Referer() const { return Header("Referer"); }
  bool IsHead() const { return Method == "HEAD"; }
};

struct TWebResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  // A file sent as the body (streamed); its length is the content length.
  std::string FilePath;
  std::string Location;
  bool CloseConnection = false;
  // Further headers, such as the session cookie.
  std::vector<std::pair<std::string, std::string>> Headers;

  // Status 302 to `url`, connection close.
  void Redirect(const std::string& url) {
    Status = 302;
    Location = url;
    CloseConnection = true;
  }
  // Neither a body nor a file: the HTTP layer then sends its default body.
  bool Empty() const { return Body.empty() && FilePath.empty(); }
};

// The reason phrase of a status code ("Not Found").
const char* HttpReasonPhrase(int status);

// "<HTML><BODY><B>404 Not Found</B></BODY></HTML>": what an answer carries
// that ends with no body of its own.
std::string DefaultHttpBody(int status);

}  // namespace vx
