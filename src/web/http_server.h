// The HTTP side of the web administration, on cpp-httplib: the listening
// sockets (one per bind address), HTTPS when a certificate and key are
// given, keep-alive, and one thread per connection with at most 250
// connections served at once (a connection beyond that waits in the listen
// backlog until one ends). Every GET, HEAD and POST goes to the one handler
// as a TWebRequest; the handler's TWebResponse is written back. Nothing
// outside this file sees the library.
//
// Threads: one accept thread per bind address; each connection runs on a
// thread of its own and calls the handler there. Stop() (and the
// destructor) closes the listening sockets and joins every thread; a
// connection waiting for its next request ends within the keep-alive
// time-out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "process/settings.h"
#include "web/web_request.h"

namespace vx {

VX_DECLARE_ERROR(EWebInterface, EVoxtrel);

struct TWebListenOptions {
  // An empty IP means every local IPv4 address.
  std::vector<TSocketBinding> Bindings;
  // Both set: HTTPS with these PEM files; both empty: plain HTTP.
  std::string CertFile;
  std::string KeyFile;
  size_t MaxConnections = 250;
};

class TWebHttpServer {
 public:
  using THandler = std::function<void(TWebRequest&, TWebResponse&)>;

  explicit TWebHttpServer(THandler handler);
  ~TWebHttpServer();
  TWebHttpServer(const TWebHttpServer&) = delete;
  TWebHttpServer& operator=(const TWebHttpServer&) = delete;

  // Binds every address and starts accepting. Throws EWebInterface with the
  // reason (nothing is left listening then).
  void Listen(const TWebListenOptions& options);
  void Stop();
  bool Secure() const { return secure_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool secure_ = false;
};

}  // namespace vx
