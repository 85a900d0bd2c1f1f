#include "web/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>

#include "base/text.h"
#include "base/named_thread.h"

namespace vx {

namespace {

// Every path, including ones whose decoded form holds a line break.
const char* const kAnyPath = R"([\s\S]*)";
constexpr size_t kKeepAliveMaxRequests = 100;
constexpr time_t kKeepAliveSeconds = 5;
// Forms are small; a body beyond this is refused by the library (413).
constexpr size_t kMaxPayload = 1 << 20;
constexpr size_t kFileChunk = 64 * 1024;

// The connection slots shared by every listening socket.
class TConnectionLimit {
 public:
  explicit TConnectionLimit(size_t max) : max_(max) {}
  // Waits for a free slot; false once the server is stopping.
  bool Acquire() EXCLUDES(mutex_) {
    TUniqueLock<TMutex> lock(mutex_);
    cv_.wait(lock, [&]() REQUIRES(mutex_) { return stopping_ || active_ < max_; });
    if (stopping_) return false;
    ++active_;
    return true;
  }
  void Release() EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    --active_;
    cv_.notify_all();
  }
  void Stop() EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  TMutex mutex_;
  TConditionVariable cv_;
  size_t active_ GUARDED_BY(mutex_) = 0;
  const size_t max_;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// The library hands each accepted connection to a task queue; this one
// gives every connection a thread of its own, as long as a slot is free.
class TConnectionThreads : public httplib::TaskQueue {
 public:
  explicit TConnectionThreads(std::shared_ptr<TConnectionLimit> limit) : limit_(std::move(limit)) {}
  ~TConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override EXCLUDES(mutex_) {
    if (!limit_->Acquire()) {
      // Stopping: the task sees the closed listener and only closes the
      // connection, so it may run here.
      fn();
      return;
    }
    TLockGuard<TMutex> lock(mutex_);
    ReapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done, limit = limit_] {
                          SetThreadName("vx-web-conn");
                          fn();
                          limit->Release();
                          done->store(true);
                        }),
                        done});
  }

  void shutdown() override EXCLUDES(mutex_) {
    std::list<Worker> all;
    {
      TLockGuard<TMutex> lock(mutex_);
      all.swap(threads_);
    }
    for (Worker& w : all)
      if (w.Thread.joinable()) w.Thread.join();
  }

 private:
  struct Worker {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  void ReapLocked() REQUIRES(mutex_) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->Done->load()) {
        it->Thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::shared_ptr<TConnectionLimit> limit_;
  TMutex mutex_;
  std::list<Worker> threads_ GUARDED_BY(mutex_);
};

// The library's default sets SO_REUSEPORT, which would let a second
// process listen on a port that is already ours; plain SO_REUSEADDR keeps a
// busy port a start-up failure.
void ListenSocketOptions(socket_t sock) {
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Makes the library close the connection after this answer. It writes
// "Connection: close" (and no "Keep-Alive") when the request asked for the
// close, so the request is marked as if it had; the request object is the
// library's own non-const one, handed to us as const.
void MarkClose(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  headers.erase("Connection");
  headers.emplace("Connection", "close");
}

// A body that ends the connection once it is written: the library keeps a
// connection open whenever the answer went out, whatever the headers say,
// and it drops the connection when a body provider reports a failure. So
// the provider writes the whole body and then reports one.
void SetClosingContent(httplib::Response& res, std::string body, const std::string& type) {
  auto shared = std::make_shared<std::string>(std::move(body));
  const size_t size = shared->size();
  res.set_content_provider(size, type, [shared](size_t offset, size_t length, httplib::DataSink& sink) {
    if (offset < shared->size()) sink.write(shared->data() + offset, std::min(length, shared->size() - offset));
    return false;
  });
}

// The answer a request gets before any handler sees it, with the
// connection closed after it (a body we did not read would otherwise be
// taken for the next request).
void AnswerAndClose(const httplib::Request& req, httplib::Response& res, int status) {
  MarkClose(req);
  res.status = status;
  if (status == 405) res.set_header("Allow", "GET, HEAD, POST");
  SetClosingContent(res, DefaultHttpBody(status), "text/html");
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks the request line and the framing headers before the library reads
// a body. Only GET, HEAD and POST are served; a body must have one clear
// length (the library would take the first of two lengths, read "-5" as a
// huge one, and wait for the end of the connection when none is given).
httplib::Server::HandlerResponse CheckFraming(const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    AnswerAndClose(req, res, 405);
    return R::Handled;
  }
  const auto lengths = req.headers.equal_range("Content-Length");
  std::string length;
  bool hasLength = false;
  for (auto it = lengths.first; it != lengths.second; ++it) {
    const std::string value = Trim(it->second);
    if (!AllDigits(value) || value.size() > 18 || (hasLength && value != length)) {
      AnswerAndClose(req, res, 400);
      return R::Handled;
    }
    length = value;
    hasLength = true;
  }
  const bool chunked = req.has_header("Transfer-Encoding");
  if (chunked && (hasLength || Lower(Trim(req.get_header_value("Transfer-Encoding"))) != "chunked")) {
    AnswerAndClose(req, res, 400);
    return R::Handled;
  }
  const bool body = chunked || (hasLength && std::stoull(length) > 0);
  if (req.method == "POST" && !hasLength && !chunked) {
    AnswerAndClose(req, res, 411);
    return R::Handled;
  }
  // The library reads no body of a GET or HEAD; what follows the headers
  // is not a request of its own.
  if (req.method != "POST" && body) MarkClose(req);
  return R::Unhandled;
}

void WriteResponse(TWebResponse& w, const httplib::Request& req, httplib::Response& res) {
  res.status = w.Status;
  for (const auto& [name, value] : w.Headers) res.set_header(name.c_str(), value);
  if (!w.Location.empty()) res.set_header("Location", w.Location);
  // The library writes the one "Connection: close" header itself.
  if (w.CloseConnection) MarkClose(req);
  const bool closing = req.get_header_value("Connection") == "close";
  const std::string type = w.ContentType.empty() ? "text/html" : w.ContentType;
  if (!w.FilePath.empty()) {
    auto file = std::make_shared<std::ifstream>(w.FilePath, std::ios::binary);
    file->seekg(0, std::ios::end);
    const std::streamoff size = *file ? static_cast<std::streamoff>(file->tellg()) : -1;
    if (size >= 0) {
      file->seekg(0);
      res.set_content_provider(static_cast<size_t>(size), type,
                               [file, closing, size](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[kFileChunk];
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 file->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
                                 const std::streamsize n = file->gcount();
                                 // A file that shrank while being sent ends the connection.
                                 if (n <= 0) return false;
                                 if (!sink.write(buf, static_cast<size_t>(n))) return false;
                                 // The last piece of a closing answer ends the connection.
                                 return !(closing && static_cast<std::streamoff>(offset) + n >= size);
                               });
      return;
    }
    w.Body.clear();
  }
  std::string body = w.Body.empty() ? DefaultHttpBody(w.Status) : w.Body;
  const std::string bodyType = w.Body.empty() ? "text/html" : type;
  if (closing)
    SetClosingContent(res, std::move(body), bodyType);
  else
    res.set_content(body, bodyType);
}

}  // namespace

struct TWebHttpServer::Impl {
  struct Listener {
    std::unique_ptr<httplib::Server> Server;
    std::thread Thread;
    std::atomic<bool> Done{false};
  };
  THandler handler;
  std::shared_ptr<TConnectionLimit> limit;
  std::list<Listener> listeners;

  void OnRequest(const httplib::Request& req, httplib::Response& res) {
    TWebRequest r;
    r.PeerAddress = req.remote_addr;
    r.Method = req.method;
    r.Path = req.path;
    for (const auto& [name, value] : req.params) r.Params.emplace_back(name, value);
    for (const auto& [name, value] : req.headers) r.Headers.emplace_back(name, value);
    TWebResponse w;
    try {
      handler(r, w);
    } catch (...) {
      // The handler answers its own failures; whatever it built goes out.
    }
    WriteResponse(w, req, res);
  }

  void StopAll() {
    if (limit) limit->Stop();
    for (Listener& l : listeners) {
      // stop() acts only once the accept loop runs; Listen waited for that,
      // but a listener may still be on its way out, so repeat until it ends.
      for (int i = 0; i < 2000 && !l.Done; ++i) {
        l.Server->stop();
        if (!l.Done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (l.Thread.joinable()) l.Thread.join();
    }
    listeners.clear();
  }
};

TWebHttpServer::TWebHttpServer(THandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

TWebHttpServer::~TWebHttpServer() { Stop(); }

void TWebHttpServer::Stop() { impl_->StopAll(); }

void TWebHttpServer::Listen(const TWebListenOptions& options) {
  Stop();
  const bool tls = !options.CertFile.empty() || !options.KeyFile.empty();
  if (tls && (options.CertFile.empty() || options.KeyFile.empty()))
    throw EWebInterface("HTTPS needs both a certificate file and a key file");
  secure_ = tls;
  impl_->limit = std::make_shared<TConnectionLimit>(options.MaxConnections);
  try {
    for (const TSocketBinding& b : options.Bindings) {
      if (b.Port <= 0 || b.Port > 65535) throw EWebInterface("invalid port " + std::to_string(b.Port));
      std::unique_ptr<httplib::Server> server;
      if (tls) {
        server = std::make_unique<httplib::SSLServer>(options.CertFile.c_str(), options.KeyFile.c_str());
        if (!server->is_valid())
          throw EWebInterface("unable to load the certificate \"" + options.CertFile + "\" or the key \"" +
                              options.KeyFile + "\"");
      } else {
        server = std::make_unique<httplib::Server>();
      }
      std::shared_ptr<TConnectionLimit> limit = impl_->limit;
      server->new_task_queue = [limit] { return new TConnectionThreads(limit); };
      server->set_socket_options(ListenSocketOptions);
      server->set_keep_alive_max_count(kKeepAliveMaxRequests);
      server->set_keep_alive_timeout(kKeepAliveSeconds);
      server->set_payload_max_length(kMaxPayload);
      Impl* impl = impl_.get();
      auto handle = [impl](const httplib::Request& req, httplib::Response& res) { impl->OnRequest(req, res); };
      server->Get(kAnyPath, handle);  // also serves HEAD
      server->Post(kAnyPath, handle);
      server->set_pre_routing_handler(CheckFraming);
      server->set_exception_handler([](const httplib::Request&, httplib::Response&, std::exception_ptr) {});
      const std::string host = b.IP.empty() ? "0.0.0.0" : b.IP;
      errno = 0;
      if (!server->bind_to_port(host, b.Port)) {
        const int err = errno;
        throw EWebInterface("Could not bind socket to " + host + ":" + std::to_string(b.Port) +
                            (err ? std::string(": ") + std::strerror(err) : std::string()));
      }
      impl_->listeners.emplace_back();
      Impl::Listener& l = impl_->listeners.back();
      l.Server = std::move(server);
      l.Thread = std::thread([&l] {
        SetThreadName("vx-web");
        l.Server->listen_after_bind();
        l.Done = true;
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!l.Server->is_running() && !l.Done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!l.Server->is_running()) throw EWebInterface("the listener on " + host + " did not start");
    }
  } catch (...) {
    Stop();
    throw;
  }
}

}  // namespace vx
