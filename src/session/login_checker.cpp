#include "session/login_checker.h"

#include <utility>

namespace vx {

TLoginChecker::TLoginChecker(TVerifier verifier, std::function<void()> notify, THook beforeCheck)
    : verifier_(std::move(verifier)), notify_(std::move(notify)), beforeCheck_(std::move(beforeCheck)) {}

TLoginChecker::~TLoginChecker() { Stop(); }

void TLoginChecker::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

bool TLoginChecker::Submit(uint64_t ticket, std::string loginName, std::string password) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !thread_.joinable()) return false;
    jobs_.push_back(TJob{ticket, std::move(loginName), std::move(password)});
  }
  wake_.notify_one();
  return true;
}

std::vector<TLoginChecker::TResult> TLoginChecker::TakeResults() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TResult> out;
  out.swap(results_);
  return out;
}

void TLoginChecker::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_one();
}

void TLoginChecker::Stop() {
  RequestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TLoginChecker::Run() {
  for (;;) {
    TJob job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    TResult result;
    result.Ticket = job.Ticket;
    try {
      if (beforeCheck_) beforeCheck_(job.LoginName);
      result.Account = verifier_(job.LoginName, job.Password, result.StorageFailed);
    } catch (...) {
      // The verifier catches and logs its own storage failures; a check that
      // fails in any other way matches no account.
      result.Account.reset();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A stopping server finishes no login: the result goes unread.
      if (stopping_) return;
      results_.push_back(std::move(result));
    }
    notify_();
  }
}

}  // namespace vx
