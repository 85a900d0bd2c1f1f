// The password check of a registered voice login runs beside the listener:
// a virtual server in the test's own process, on a real SQLite file and a
// free loopback port, whose check a gate holds in flight until the test
// opens it. Real clients drive it over UDP.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <dirent.h>

#include "client/voice_client.h"
#include "in_process_server.h"
#include "session/listener.h"
#include "session/login_checker.h"
#include "storage/account.h"
#include "storage/record_operations.h"
#include "test_support.h"

using namespace std::chrono_literals;
using vx::client::LoginOptions;
using vx::client::LoginResult;
using vx::client::VoiceClient;

namespace vx {
namespace {

// Holds every password check that reaches it until opened; counts arrivals.
class TCheckGate {
 public:
  void Pass(const std::string&) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Bounded wait for the n-th check to arrive.
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return arrived_ >= n; });
  }
  int Arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

class LoginCheckThreaded : public InProcessServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer([this](TServerObject& s) {
      auto listener = std::make_unique<TVXUDPListener>(s);
      listener->SetLoginCheckHook([this](const std::string& name) { gate.Pass(name); });
      return listener;
    }));
    TAccount account;
    account.LoginName = "rex";
    account.Password = "rexpw";
    ASSERT_EQ(DBAddUser(*db, server->ServerID, &account), 0);
  }
  void TearDown() override {
    gate.Open();  // a test that failed midway leaves no check held
    clients.clear();
    InProcessServer::TearDown();
  }

  VoiceClient& NewClient() {
    vx::client::ClientOptions o;
    o.port = static_cast<uint16_t>(port);
    clients.push_back(std::make_unique<VoiceClient>(o));
    return *clients.back();
  }
  static LoginOptions Anonymous(const std::string& nick) {
    LoginOptions o;
    o.request.nickname = nick;
    return o;
  }
  static LoginOptions Registered(const std::string& nick, const std::string& password) {
    LoginOptions o;
    o.request.nickname = nick;
    o.request.loginKind = 2;
    o.request.loginName = "rex";
    o.request.password = password;
    o.timeout = 30s;  // the gate decides when the reply comes
    return o;
  }
  // A login on its own thread, as the gate keeps it waiting.
  std::future<LoginResult> LoginLater(VoiceClient& c, LoginOptions o) {
    return std::async(std::launch::async, [&c, o] { return c.Login(o); });
  }
  // A voice packet from `from` reaches `to`.
  static bool VoiceArrives(VoiceClient& from, VoiceClient& to, uint8_t tag) {
    from.SendVoice(vx::kVoiceChannel, 5, {7, 7, tag});
    for (;;) {
      std::optional<vx::client::ReceivedVoice> v = to.WaitVoice(10s);
      if (!v) return false;
      if (!v->payload.empty() && v->payload.back() == tag) return true;
    }
  }

  TCheckGate gate;
  std::vector<std::unique_ptr<VoiceClient>> clients;
};

TEST_F(LoginCheckThreaded, VoiceFlowsWhileARegisteredLoginIsCheckedAndTheLoginThenCompletes) {
  VoiceClient& anna = NewClient();
  VoiceClient& ben = NewClient();
  ASSERT_TRUE(anna.Login(Anonymous("Anna")).Accepted());
  ASSERT_TRUE(ben.Login(Anonymous("Ben")).Accepted());

  VoiceClient& rex = NewClient();
  std::future<LoginResult> login = LoginLater(rex, Registered("Rex", "rexpw"));
  ASSERT_TRUE(gate.WaitArrived(1));
  // The check is held: the listener still relays voice, both ways, and
  // answers commands.
  EXPECT_TRUE(VoiceArrives(anna, ben, 1));
  EXPECT_TRUE(VoiceArrives(ben, anna, 2));
  EXPECT_EQ(login.wait_for(0s), std::future_status::timeout);

  gate.Open();
  const LoginResult r = login.get();
  ASSERT_TRUE(r.Accepted());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.players.size(), 3u);  // the list that ends the login holds everyone
  EXPECT_TRUE(VoiceArrives(anna, rex, 3));
  EXPECT_TRUE(VoiceArrives(rex, ben, 4));
  EXPECT_EQ(gate.Arrived(), 1);
}

// Logins from the address of a login being checked wait behind it: they are
// answered after it, in the order they came, and a resend of the request
// being checked starts no second check. A wrong password is still counted
// and refused as before.
TEST_F(LoginCheckThreaded, LoginsFromTheSameAddressKeepTheirOrderBehindACheck) {
  VoiceClient& anna = NewClient();
  ASSERT_TRUE(anna.Login(Anonymous("Anna")).Accepted());

  VoiceClient& rex = NewClient();
  VoiceClient& guest = NewClient();
  VoiceClient& wrong = NewClient();
  std::future<LoginResult> rexLogin = LoginLater(rex, Registered("Rex", "rexpw"));
  ASSERT_TRUE(gate.WaitArrived(1));
  // The same request again, as a client that heard nothing resends it.
  rex.SendRaw([] {
    vx::LoginRequest q;
    q.nickname = "Rex";
    q.loginKind = 2;
    q.loginName = "rex";
    q.password = "rexpw";
    PacketPtr p = vx::BuildLoginRequest(q, 1);
    return Bytes(p->Data(), p->Data() + p->Size());
  }());
  std::future<LoginResult> guestLogin = LoginLater(guest, Anonymous("Guest"));
  EXPECT_EQ(guestLogin.wait_for(300ms), std::future_status::timeout);  // it waits behind the check
  gate.Open();
  const LoginResult rexResult = rexLogin.get();
  const LoginResult guestResult = guestLogin.get();
  ASSERT_TRUE(rexResult.Accepted());
  ASSERT_TRUE(guestResult.Accepted());
  // Player ids are handed out as logins finish: Rex's came first.
  EXPECT_LT(rexResult.reply.playerID, guestResult.reply.playerID);
  EXPECT_EQ(gate.Arrived(), 1);  // the resend started no check of its own

  // Now a wrong password: refused with -21 and the account's owner stays in.
  const LoginResult refused = wrong.Login(Registered("Rex2", "nope"));
  ASSERT_TRUE(refused.replied);
  EXPECT_EQ(refused.reply.result, -21);
  EXPECT_TRUE(VoiceArrives(rex, guest, 5));
  EXPECT_TRUE(VoiceArrives(anna, rex, 6));
}

// A registered login of a name without an account is checked against the
// dummy hash on the checker, as a wrong password is checked against the
// account's: refused alike, at the cost of one verification each.
TEST_F(LoginCheckThreaded, AnUnknownNameCostsTheSameCheckAsAWrongPassword) {
  gate.Open();
  PreparePasswordChecks();
  struct Case {
    const char* loginName;
    const char* password;
    uint64_t dummy;
  } cases[] = {{"rex", "wrong", 0}, {"nobody", "wrong", 1}};
  for (const Case& c : cases) {
    VoiceClient& client = NewClient();
    LoginOptions o = Registered("Try", c.password);
    o.request.loginName = c.loginName;
    const uint64_t verifications = PasswordVerificationsMade();
    const uint64_t dummy = DummyPasswordVerificationsMade();
    const LoginResult r = client.Login(o);
    ASSERT_TRUE(r.replied) << c.loginName;
    EXPECT_EQ(r.reply.result, -21) << c.loginName;
    EXPECT_EQ(PasswordVerificationsMade() - verifications, 1u) << c.loginName;
    EXPECT_EQ(DummyPasswordVerificationsMade() - dummy, c.dummy) << c.loginName;
  }
}

// Two logins of one account, the second sent while the first is checked:
// the second is decided once the first is in, and finds the account in use.
TEST_F(LoginCheckThreaded, TheSameAccountLoggingInTwiceMeanwhileIsRefusedAsInUse) {
  VoiceClient& first = NewClient();
  VoiceClient& second = NewClient();
  std::future<LoginResult> a = LoginLater(first, Registered("First", "rexpw"));
  ASSERT_TRUE(gate.WaitArrived(1));
  std::future<LoginResult> b = LoginLater(second, Registered("Second", "rexpw"));
  gate.Open();
  const LoginResult ra = a.get();
  const LoginResult rb = b.get();
  ASSERT_TRUE(ra.replied);
  ASSERT_TRUE(rb.replied);
  EXPECT_EQ(ra.reply.result, 1);
  EXPECT_EQ(rb.reply.result, -7);
}

// Stopping the server while a check is held: the stop waits for the check,
// the login goes unanswered, nothing crashes or leaks (sanitizers).
TEST_F(LoginCheckThreaded, StoppingTheServerWhileACheckIsInFlightIsClean) {
  VoiceClient& anna = NewClient();
  ASSERT_TRUE(anna.Login(Anonymous("Anna")).Accepted());
  VoiceClient& rex = NewClient();
  LoginOptions o = Registered("Rex", "rexpw");
  o.timeout = 3s;
  std::future<LoginResult> login = LoginLater(rex, o);
  ASSERT_TRUE(gate.WaitArrived(1));

  std::future<void> stop = std::async(std::launch::async, [&] { server->Stop(); });
  ASSERT_TRUE(vxtest::WaitUntil([&] { return server->Stopping(); }, 20s));
  gate.Open();
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready);
  stop.get();
  EXPECT_FALSE(login.get().replied);
  EXPECT_EQ(gate.Arrived(), 1);
}

// The number of threads of this process.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The checkers of several servers share one pool: checks of different
// servers run at the same time (up to the pool's size), each result goes
// back to its own checker, and a checker adds no thread.
TEST(LoginCheckPool, CheckersOfManyServersShareOneBoundedPool) {
  const int poolThreads = TLoginChecker::PoolThreads();
  EXPECT_EQ(poolThreads, PasswordCheckBound());
  const int threadsBefore = ThreadCount();
  TCheckGate gate;
  constexpr int kServers = 6;
  std::atomic<int> notified[kServers] = {};
  std::vector<std::unique_ptr<TLoginChecker>> checkers;
  for (int i = 0; i < kServers; ++i) {
    checkers.push_back(std::make_unique<TLoginChecker>(
        [i](const std::string& name, const std::string& password, bool&) -> TClientPtr {
          if (password != "pw") return nullptr;
          TClientPtr c = NewClient();
          c->LoginName = name;
          c->DBID = i;
          return c;
        },
        [&notified, i] { ++notified[i]; }, [&gate](const std::string& name) { gate.Pass(name); }));
    checkers.back()->Start();
  }
  EXPECT_EQ(ThreadCount(), threadsBefore);
  for (int i = 0; i < kServers; ++i)
    ASSERT_TRUE(checkers[i]->Submit(100 + i, "user" + std::to_string(i), i % 2 ? "pw" : "wrong"));
  // As many checks as the pool has threads are in the gate at once.
  ASSERT_TRUE(gate.WaitArrived(std::min(poolThreads, kServers)));
  EXPECT_LE(gate.Arrived(), poolThreads);
  gate.Open();
  for (int i = 0; i < kServers; ++i) {
    ASSERT_TRUE(vxtest::WaitUntil([&] { return notified[i] > 0; }, 20s)) << i;
    const std::vector<TLoginChecker::TResult> results = checkers[i]->TakeResults();
    ASSERT_EQ(results.size(), 1u) << i;
    EXPECT_EQ(results[0].Ticket, static_cast<uint64_t>(100 + i));
    if (i % 2) {
      ASSERT_TRUE(results[0].Account);
      EXPECT_EQ(results[0].Account->DBID, i);
    } else {
      EXPECT_FALSE(results[0].Account);
    }
  }
  // A stopped checker takes no more checks; the others go on.
  checkers[0]->Stop();
  EXPECT_FALSE(checkers[0]->Submit(1, "late", "pw"));
  ASSERT_TRUE(checkers[1]->Submit(2, "later", "pw"));
  ASSERT_TRUE(vxtest::WaitUntil([&] { return notified[1] > 1; }, 20s));
  EXPECT_EQ(checkers[1]->TakeResults().size(), 1u);
  checkers.clear();
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// Stopping a checker whose checks wait in the pool's queue behind held ones
// drops them unanswered and returns once its running check ends.
TEST(LoginCheckPool, StoppingDropsQueuedChecksAndWaitsForTheRunningOnes) {
  const int poolThreads = TLoginChecker::PoolThreads();
  TCheckGate gate;
  std::atomic<int> checked{0};
  std::atomic<int> notified{0};
  auto checker = std::make_unique<TLoginChecker>(
      [&](const std::string&, const std::string&, bool&) -> TClientPtr {
        ++checked;
        return nullptr;
      },
      [&] { ++notified; }, [&gate](const std::string& name) { gate.Pass(name); });
  checker->Start();
  for (int i = 0; i < poolThreads + 5; ++i) ASSERT_TRUE(checker->Submit(i + 1, "u", "p"));
  ASSERT_TRUE(gate.WaitArrived(poolThreads));
  std::future<void> stop = std::async(std::launch::async, [&] { checker->Stop(); });
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout);  // the held checks still run
  gate.Open();
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(gate.Arrived(), poolThreads);  // the queued ones never began
  EXPECT_EQ(notified, 0);                  // a stopping checker wakes nobody
  EXPECT_TRUE(checker->TakeResults().empty());
  checker.reset();
}

}  // namespace
}  // namespace vx
