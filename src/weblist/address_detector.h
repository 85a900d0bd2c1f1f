// TAddressDetector: the machine's addresses for the operator, the local ones
// and the external one as the web list host sees it.
//
// A check runs on a worker thread of its own (TWebCheck, up to its 5000 ms
// time-out) so that whoever asks stays responsive. At most one check is in
// flight: asking again meanwhile only refreshes the settings the running
// check finishes with. The detector keeps the last result; the result
// handler runs on the worker thread once per finished check, so a user
// interface hands it to its own thread before touching any widget.
// Destroying the detector aborts a check in flight without calling the
// handler. Everything here is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "weblist/http_client.h"

namespace vx {

struct TDetectedAddresses {
  std::vector<std::string> Local;  // LocalAddresses() when the check finished
  bool Failed = false;             // the request failed or its address was malformed
  // Detection is on and the host answered: the external address is shown,
  // `External` being the reply's "IP" value in canonical form (empty when
  // it had none).
  bool HasExternal = false;
  std::string External;
};

struct TWebCheckSettings {
  bool Enabled = true;  // false: no request, only the local addresses
  std::string URL;
};

// The check as the process settings ask for it: on when external address
// detection is on and a web list host is configured.
TWebCheckSettings CurrentWebCheckSettings();

class TAddressDetector {
 public:
  using TResultHandler = std::function<void(const TDetectedAddresses&)>;

  explicit TAddressDetector(TResultHandler onResult = {});
  ~TAddressDetector();
  TAddressDetector(const TAddressDetector&) = delete;
  TAddressDetector& operator=(const TAddressDetector&) = delete;

  // Starts a check and returns true; while one runs, only refreshes its
  // settings and returns false.
  bool DetectAddresses(const TWebCheckSettings& settings) EXCLUDES(mutex_);
  bool Checking() const EXCLUDES(mutex_);
  // The result of the last finished check; none before the first.
  std::optional<TDetectedAddresses> LastResult() const EXCLUDES(mutex_);
  // Waits until no check is in flight; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const EXCLUDES(mutex_);

 private:
  void Run(TWebCheckSettings settings) EXCLUDES(mutex_);

  const TResultHandler onResult_;
  mutable TMutex mutex_;
  mutable TConditionVariable idle_;
  TWebCheckSettings settings_ GUARDED_BY(mutex_);
  bool checking_ GUARDED_BY(mutex_) = false;
  std::optional<TDetectedAddresses> last_ GUARDED_BY(mutex_);
  THttpClient http_;                        // used by the worker only; Abort from any thread
  std::thread worker_;                      // started and joined under the owner's calls
};

// The start-up's log line of a result: the local addresses with the external
// one; a failed check logs "unable to detect external ip" as an error first.
void LogDetectedAddresses(const TDetectedAddresses& result);

// The process's detector, owned by the front end (created after the start-up,
// destroyed before the shut-down); null when none runs.
extern std::unique_ptr<TAddressDetector> AddressDetector;

}  // namespace vx
