// TLoginChecker: the thread of a virtual server that checks the passwords of
// registered voice logins.
//
// A password check is a deliberately slow hash (a tenth of a second and
// more). The listener holds the registry and channel locks for every event,
// so a check on its thread would stop voice for every player of the server
// meanwhile. Instead the listener hands each check here (Submit) and goes on
// with other events; this thread runs the check, keeps the result and calls
// the notify function (which wakes the listener through the packet buffer),
// and the listener takes the results (TakeResults) and finishes the logins.
//
// The check touches the storage only (through its scripts and the storage
// lock), never the registry or the channel tree, and takes no lock of the
// listener's.
//
// Locking: mutex_ guards the job queue, the results and stopping_; the check
// itself and the notify call run outside it. Stop lets the check in progress
// finish, drops the jobs not yet begun and joins: after Stop no notify call
// is made any more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/client.h"

namespace vx {

class TLoginChecker {
 public:
  // The check: the account of that login name and password as a new record,
  // or nullptr when none matches (or on error, which it logs itself and
  // reports through `storageFailed`).
  using TVerifier =
      std::function<TClientPtr(const std::string& loginName, const std::string& password, bool& storageFailed)>;
  // Runs on this thread before each check (tests hold a check here).
  using THook = std::function<void(const std::string& loginName)>;

  struct TResult {
    uint64_t Ticket = 0;
    TClientPtr Account;  // nullptr: no account matched
    // The database could not be asked: no account, but no wrong password
    // either (the login is refused without counting as a failed one).
    bool StorageFailed = false;
  };

  TLoginChecker(TVerifier verifier, std::function<void()> notify, THook beforeCheck = nullptr);
  ~TLoginChecker();
  TLoginChecker(const TLoginChecker&) = delete;
  TLoginChecker& operator=(const TLoginChecker&) = delete;

  // Starts the thread on the first call.
  void Start();
  // Queues a check; false once stopping (nothing will answer it).
  bool Submit(uint64_t ticket, std::string loginName, std::string password);
  // Every result so far, oldest first.
  std::vector<TResult> TakeResults();
  // No new checks from now on; the one in progress still finishes.
  void RequestStop();
  // RequestStop, then waits for the check in progress and joins.
  void Stop();

 private:
  struct TJob {
    uint64_t Ticket = 0;
    std::string LoginName;
    std::string Password;
  };
  void Run();

  const TVerifier verifier_;
  const std::function<void()> notify_;
  const THook beforeCheck_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TJob> jobs_;
  std::vector<TResult> results_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vx
