#include "weblist/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace vx {

namespace {

// libcurl's global state is set up once per process, before the first
// handle; it is never torn down, as other threads may still hold handles
// while the process ends.
void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TBodySink {
  std::string* body;
  size_t max;
  bool refuseLonger;
  bool tooLong = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TBodySink*>(user);
  const size_t n = size * count;
  if (sink->refuseLonger && n > sink->max - sink->body->size()) {
    // Any count other than n makes libcurl end the transfer at once.
    sink->tooLong = true;
    return 0;
  }
  if (sink->body->size() < sink->max) sink->body->append(data, std::min(n, sink->max - sink->body->size()));
  return n;
}

// The time-outs are checked by our own loop every poll step.
constexpr int kPollStepMs = 50;

}  // namespace

THttpClient::THttpClient() {
  EnsureCurlInitialised();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
}

THttpClient::~THttpClient() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void THttpClient::Abort() {
  aborted_ = true;
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

THttpResult THttpClient::Perform(const THttpRequest& req) {
  THttpResult result;
  CURL* easy = static_cast<CURL*>(easy_);
  CURLM* multi = static_cast<CURLM*>(multi_);
  if (!easy || !multi) {
    result.Error = "HTTP client not available";
    return result;
  }
  if (aborted_) {
    result.Error = "aborted";
    return result;
  }

  curl_easy_reset(easy);
  TBodySink sink{&result.Body, req.MaxBody, req.RefuseLongerBody};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 15L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.ReadTimeoutMs));
  if (req.TotalTimeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.TotalTimeoutMs));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  if (req.Http10) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  if (req.FreshConnection) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!req.UserAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, req.UserAgent.c_str());
  const std::string bind = "host!" + req.BindAddress;
  if (!req.BindAddress.empty()) curl_easy_setopt(easy, CURLOPT_INTERFACE, bind.c_str());
  if (!req.Proxy.Server.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, req.Proxy.Server.c_str());
    if (req.Proxy.Port > 0) curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(req.Proxy.Port));
    if (req.Proxy.BasicAuthentication) {
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, req.Proxy.Username.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, req.Proxy.Password.c_str());
    }
  } else {
    // No proxy means none, whatever the environment of the process says.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }

  curl_slist* headers = nullptr;
  if (req.Post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.Body.data());
    if (!req.ContentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + req.ContentType).c_str());
    headers = curl_slist_append(headers, "Expect:");
  }
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  curl_multi_add_handle(multi, easy);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  Clock::time_point lastMove = started;
  curl_off_t lastUp = -1, lastDown = -1;
  bool timedOut = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
    if (aborted_) break;
    // A silence of ReadTimeoutMs in both directions ends the request, the
    // way a read time-out does.
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    const Clock::time_point now = Clock::now();
    if (up != lastUp || down != lastDown) {
      lastUp = up;
      lastDown = down;
      lastMove = now;
    } else if (now - lastMove >= std::chrono::milliseconds(req.ReadTimeoutMs)) {
      timedOut = true;
      break;
    }
    // libcurl keeps the total time-out too; ours also covers a step that
    // libcurl would only notice at its next event.
    if (req.TotalTimeoutMs > 0 && now - started >= std::chrono::milliseconds(req.TotalTimeoutMs)) {
      timedOut = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollStepMs, nullptr);
  }

  CURLcode code = CURLE_OK;
  bool done = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      code = msg->data.result;
      done = true;
    }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.Status);
  curl_multi_remove_handle(multi, easy);
  // Nothing of this call may be reached through the handle afterwards.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (headers) curl_slist_free_all(headers);

  if (sink.tooLong) {
    result.Error = "reply longer than " + std::to_string(req.MaxBody) + " bytes";
  } else if (!done) {
    result.Error = timedOut ? "Read timed out." : "aborted";
  } else if (code != CURLE_OK) {
    result.Error = errorText[0] ? errorText : curl_easy_strerror(code);
  } else if (result.Status >= 400) {
    result.Error = "HTTP status " + std::to_string(result.Status);
  } else {
    result.Ok = true;
  }
  return result;
}

}  // namespace vx
