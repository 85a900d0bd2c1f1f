// TLoginChecker: the password checks of one virtual server's registered
// voice logins, run on the password-check pool that all virtual servers of
// the process share.
//
// A password check is a deliberately slow hash (a tenth of a second and
// more). The listener holds the registry and channel locks for every event,
// so a check on its thread would stop voice for every player of the server
// meanwhile. Instead the listener hands each check here (Submit) and goes on
// with other events; a pool thread runs the check, keeps the result with its
// server's checker and calls that checker's notify function (which wakes the
// listener through the packet buffer), and the listener takes the results
// (TakeResults) and finishes the logins.
//
// The pool has as many threads as password checks may run at once in the
// process (PasswordCheckBound): checks of one server, or of many, run side by
// side up to that number, in the order they were submitted, and a server
// adds no thread of its own. Results come back as checks end, so two checks
// may finish in another order than they began; the listener keeps a later
// login from the same address behind the check of the earlier one.
//
// The check touches the storage only (through its scripts and the storage
// lock), never the registry or the channel tree, and takes no lock of the
// listener's.
//
// Locking: the pool's lock guards its job queue; each checker's mutex_ guards
// its results, stopping_ and pending_ (its jobs queued or running). Neither
// is held inside the other, and the check and the notify call run outside
// both. Stop drops the jobs not yet begun and waits for the ones running:
// after Stop no notify call is made any more and the pool holds no pointer
// to the checker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "model/client.h"

namespace vx {

class TLoginChecker {
 public:
  // The check: the account of that login name and password as a new record,
  // or nullptr when none matches (or on error, which it logs itself and
  // reports through `storageFailed`).
  using TVerifier =
      std::function<TClientPtr(const std::string& loginName, const std::string& password, bool& storageFailed)>;
  // Runs on the pool's thread before each check (tests hold a check here).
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

  // Takes checks from now on (and starts the shared pool if it is not yet).
  void Start() EXCLUDES(mutex_);
  // Queues a check; false before Start and once stopping (nothing will
  // answer it).
  bool Submit(uint64_t ticket, std::string loginName, std::string password) EXCLUDES(mutex_);
  // Every result so far, in the order the checks ended.
  std::vector<TResult> TakeResults() EXCLUDES(mutex_);
  // No new checks from now on; the ones running still finish.
  void RequestStop() EXCLUDES(mutex_);
  // RequestStop, then waits for the checks running.
  void Stop() EXCLUDES(mutex_);

  // The number of threads of the shared pool (tests).
  static int PoolThreads();

 private:
  friend class TPasswordCheckPool;
  // On a pool thread: runs one check of this checker (counted in pending_).
  void RunCheck(uint64_t ticket, const std::string& loginName, const std::string& password) EXCLUDES(mutex_);
  void DoneOne(size_t count) EXCLUDES(mutex_);

  const TVerifier verifier_;
  const std::function<void()> notify_;
  const THook beforeCheck_;
  TMutex mutex_;
  TConditionVariable idle_;
  std::vector<TResult> results_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  size_t pending_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vx
