// THttpClient: the outgoing HTTP requests of the web list thread (form posts)
// and of the external address check (one GET), on libcurl.
//
// One client serves one thread at a time: Perform runs on the caller's
// thread. Abort is the only operation meant for another thread: it ends a
// request in flight within one poll step (about 50 ms) and makes every later
// request fail at once, so a shut-down never waits on a slow list host.
//
// A request ends with a failure when no byte moved in either direction for
// ReadTimeoutMs (connecting counts as the same silence), when it has run
// TotalTimeoutMs in all (a host that trickles a byte now and then is never
// silent), when a reply longer than MaxBody is refused, when the answer is
// an HTTP error (status 400 and above), or on any transport error. Only http
// and https are spoken, also across redirects.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace vx {

struct THttpProxy {
  std::string Server;  // empty: no proxy
  int Port = 0;
  bool BasicAuthentication = false;
  std::string Username;
  std::string Password;
};

struct THttpRequest {
  std::string URL;
  bool Post = false;  // POST Body as ContentType; otherwise GET
  std::string Body;
  std::string ContentType;
  std::string UserAgent;  // empty: no User-Agent header
  bool Http10 = false;    // speak HTTP/1.0 instead of 1.1
  bool FollowRedirects = true;
  bool FreshConnection = false;  // never reuse an earlier connection
  int ReadTimeoutMs = 5000;
  int TotalTimeoutMs = 0;  // the whole request, connecting included; 0: no limit
  std::string BindAddress;  // local address of outgoing connections; empty: any
  THttpProxy Proxy;
  size_t MaxBody = 64 * 1024;  // reply bytes kept; the rest is read and dropped
  bool RefuseLongerBody = false;  // a reply longer than MaxBody ends the request as a failure
};

struct THttpResult {
  bool Ok = false;
  long Status = 0;    // HTTP status, 0 when none arrived
  std::string Body;   // at most MaxBody bytes of the reply
  std::string Error;  // why it failed
};

class THttpClient {
 public:
  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  THttpResult Perform(const THttpRequest& request);
  // Ends the request in flight and refuses every later one. Any thread.
  void Abort();
  bool Aborted() const { return aborted_.load(); }

 private:
  void* easy_ = nullptr;   // CURL*
  void* multi_ = nullptr;  // CURLM*
  std::atomic<bool> aborted_{false};
};

}  // namespace vx
