#include "session/login_checker.h"

#include <deque>
#include <thread>
#include <utility>

#include "base/named_thread.h"
#include "storage/passwords.h"

namespace vx {

// The threads that run the password checks of every virtual server. Made on
// first use and kept for the life of the process; idle between checks.
class TPasswordCheckPool {
 public:
  struct TJob {
    TLoginChecker* Owner = nullptr;
    uint64_t Ticket = 0;
    std::string LoginName;
    std::string Password;
  };

  static TPasswordCheckPool& Shared() {
    static TPasswordCheckPool pool;
    return pool;
  }

  int Threads() const { return static_cast<int>(threads_.size()); }

  void Push(TJob job) EXCLUDES(mutex_) {
    {
      TLockGuard<TMutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // Drops the owner's jobs not yet begun; how many.
  size_t Drop(const TLoginChecker* owner) EXCLUDES(mutex_) {
    TLockGuard<TMutex> lock(mutex_);
    size_t dropped = 0;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->Owner == owner) {
        it = jobs_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    return dropped;
  }

  ~TPasswordCheckPool() {
    {
      TLockGuard<TMutex> lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  TPasswordCheckPool() {
    // As many threads as checks may run at once: one more would only wait
    // for a turn, holding its job from a thread that could run it.
    const int n = PasswordCheckBound();
    threads_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] {
      SetThreadName("vx-pwcheck");
      Run();
    });
  }

  void Run() EXCLUDES(mutex_) {
    for (;;) {
      TJob job;
      {
        TUniqueLock<TMutex> lock(mutex_);
        wake_.wait(lock, [&]() REQUIRES(mutex_) { return closing_ || !jobs_.empty(); });
        if (closing_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job counts in its owner's pending_, so the owner stays until
      // RunCheck is through with it.
      job.Owner->RunCheck(job.Ticket, job.LoginName, job.Password);
    }
  }

  TMutex mutex_;
  TConditionVariable wake_;
  std::deque<TJob> jobs_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

TLoginChecker::TLoginChecker(TVerifier verifier, std::function<void()> notify, THook beforeCheck)
    : verifier_(std::move(verifier)), notify_(std::move(notify)), beforeCheck_(std::move(beforeCheck)) {}

TLoginChecker::~TLoginChecker() { Stop(); }

int TLoginChecker::PoolThreads() { return TPasswordCheckPool::Shared().Threads(); }

void TLoginChecker::Start() {
  TPasswordCheckPool::Shared();
  TLockGuard<TMutex> lock(mutex_);
  if (!stopping_) started_ = true;
}

bool TLoginChecker::Submit(uint64_t ticket, std::string loginName, std::string password) {
  {
    TLockGuard<TMutex> lock(mutex_);
    if (stopping_ || !started_) return false;
    ++pending_;
  }
  TPasswordCheckPool::Shared().Push({this, ticket, std::move(loginName), std::move(password)});
  return true;
}

std::vector<TLoginChecker::TResult> TLoginChecker::TakeResults() {
  TLockGuard<TMutex> lock(mutex_);
  std::vector<TResult> out;
  out.swap(results_);
  return out;
}

void TLoginChecker::RequestStop() {
  bool hadJobs = false;
  {
    TLockGuard<TMutex> lock(mutex_);
    stopping_ = true;
    hadJobs = pending_ > 0;
  }
  // A Submit that counted its job before stopping_ was set may push it only
  // after this drop; the pool thread that takes it then skips it.
  if (hadJobs) DoneOne(TPasswordCheckPool::Shared().Drop(this));
}

void TLoginChecker::Stop() {
  RequestStop();
  TUniqueLock<TMutex> lock(mutex_);
  idle_.wait(lock, [&]() REQUIRES(mutex_) { return pending_ == 0; });
}

void TLoginChecker::DoneOne(size_t count) {
  if (count == 0) return;
  // Notified under the lock: once it is released a Stop may return and the
  // checker be gone.
  TLockGuard<TMutex> lock(mutex_);
  pending_ -= count;
  idle_.notify_all();
}

void TLoginChecker::RunCheck(uint64_t ticket, const std::string& loginName, const std::string& password) {
  bool skip = false;
  {
    TLockGuard<TMutex> lock(mutex_);
    skip = stopping_;
  }
  if (!skip) {
    TResult result;
    result.Ticket = ticket;
    try {
      if (beforeCheck_) beforeCheck_(loginName);
      result.Account = verifier_(loginName, password, result.StorageFailed);
    } catch (...) {
      // The verifier catches and logs its own storage failures; a check that
      // fails in any other way matches no account.
      result.Account.reset();
    }
    bool keep = false;
    {
      TLockGuard<TMutex> lock(mutex_);
      // A stopping server finishes no login: the result goes unread.
      keep = !stopping_;
      if (keep) results_.push_back(std::move(result));
    }
    if (keep) notify_();
  }
  // Last: once pending_ reaches zero a Stop may return and the checker go.
  DoneOne(1);
}

}  // namespace vx
