#include "weblist/address_detector.h"

#include "base/named_thread.h"
#include "process/log.h"
#include "process/settings.h"
#include "weblist/web_check.h"

namespace vx {

std::unique_ptr<TAddressDetector> AddressDetector;

namespace {

std::string JoinAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "none";
  std::string out;
  for (const std::string& a : addresses) out += (out.empty() ? "" : ", ") + a;
  return out;
}

}  // namespace

TWebCheckSettings CurrentWebCheckSettings() {
  const std::string host = Settings.WebListHost;
  TWebCheckSettings s;
  s.Enabled = Settings.ExternalIPDetection && !host.empty();
  s.URL = host.empty() ? std::string() : WebCheckURL(host);
  return s;
}

TAddressDetector::TAddressDetector(TResultHandler onResult) : onResult_(std::move(onResult)) {}

TAddressDetector::~TAddressDetector() {
  // Abort has to come before the join: it cuts the request short, where a plain join could last
  // until the time-out.
  http_.Abort();
  if (worker_.joinable()) worker_.join();
}

bool TAddressDetector::DetectAddresses(const TWebCheckSettings& settings) {
  TLockGuard<TMutex> l(mutex_);
  settings_ = settings;
  if (checking_) return false;
  // The previous worker has finished its work; only its thread is left.
  if (worker_.joinable()) worker_.join();
  checking_ = true;
  worker_ = std::thread(&TAddressDetector::Run, this, settings);
  return true;
}

bool TAddressDetector::Checking() const {
  TLockGuard<TMutex> l(mutex_);
  return checking_;
}

std::optional<TDetectedAddresses> TAddressDetector::LastResult() const {
  TLockGuard<TMutex> l(mutex_);
  return last_;
}

bool TAddressDetector::WaitIdle(std::chrono::milliseconds timeout) const {
  TUniqueLock<TMutex> l(mutex_);
  return idle_.wait_for(l, timeout, [&]() REQUIRES(mutex_) { return !checking_; });
}

void TAddressDetector::Run(TWebCheckSettings settings) {
  SetThreadName("vx-extaddr");
  TWebCheck check;
  check.Enabled = settings.Enabled;
  check.URL = settings.URL;
  std::optional<TDetectedAddresses> result;
  check.OnSuccess = [&](TWebCheck&, const std::vector<std::string>* lines) {
    TDetectedAddresses r;
    r.Local = LocalAddresses();
    // Whether the external address is shown follows the settings as they
    // are now, refreshed perhaps while the request ran.
    bool enabled;
    {
      TLockGuard<TMutex> l(mutex_);
      enabled = settings_.Enabled;
    }
    if (enabled && lines) {
      // Only a well-formed address is kept; any other value of the "IP"
      // line (control bytes, a page of text) counts as a failed check, so
      // no byte of it reaches the log or the menu. A reply without the
      // line shows an empty address, as before.
      const std::string value = WebCheckValue(*lines, "IP");
      r.External = ParseAddress(value);
      if (!value.empty() && r.External.empty())
        r.Failed = true;
      else
        r.HasExternal = true;
    }
    result = std::move(r);
  };
  check.OnError = [&](TWebCheck&) {
    TDetectedAddresses r;
    r.Local = LocalAddresses();
    r.Failed = true;
    result = std::move(r);
  };
  check.Execute(http_);
  if (result) {
    {
      TLockGuard<TMutex> l(mutex_);
      last_ = result;
    }
    if (onResult_) onResult_(*result);
  }
  // The check is forgotten only after its handler ran, so a new request
  // from inside the handler refreshes settings instead of starting a second
  // check.
  {
    TLockGuard<TMutex> l(mutex_);
    checking_ = false;
  }
  idle_.notify_all();
}

void LogDetectedAddresses(const TDetectedAddresses& r) {
  std::string line = "local ip: " + JoinAddresses(r.Local);
  if (r.Failed) {
    Log(LMTERROR, LMDALL, "frmMain", "unable to detect external ip");
  } else if (r.HasExternal) {
    line += "; external ip: " + (r.External.empty() ? std::string("none in the reply") : r.External);
  }
  Log(LMTALL, LMDINFO, "frmMain", line);
}

}  // namespace vx
