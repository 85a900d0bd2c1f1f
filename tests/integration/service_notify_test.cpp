// The notices the server sends to a service manager (systemd, Type=notify):
// the test plays the manager with a datagram socket of its own, named to the
// server in NOTIFY_SOCKET as systemd names its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "process/service_notify.h"
#include "server_fixture.h"

namespace {

using vxtest::ServerConfig;
using vxtest::TestServer;

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bound_ = fd_ >= 0 && path.size() < sizeof a.sun_path &&
             bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool Bound() const { return bound_; }

  // The next notice, or "" when none comes within `timeout`.
  std::string Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Starts `server` with NOTIFY_SOCKET naming `socketPath`; only the child
// sees the variable.
bool StartNotifying(TestServer& server, const std::string& socketPath) {
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  const bool started = server.Start();
  unsetenv("NOTIFY_SOCKET");
  return started;
}

bool HasLine(const std::string& notice, const std::string& line) {
  return ("\n" + notice + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST(ServiceNotify, ReadyOnceStartedAndStoppingWhenTheShutdownBegins) {
  if (!vx::ServiceNotificationsBuiltIn()) GTEST_SKIP() << "built without libsystemd: no notices to check";
  TestServer server;
  NotifySocket manager(server.Path("notify"));
  ASSERT_TRUE(manager.Bound());
  ASSERT_TRUE(StartNotifying(server, server.Path("notify"))) << server.LogText();

  const std::string ready = manager.Receive(std::chrono::seconds(30));
  EXPECT_TRUE(HasLine(ready, "READY=1")) << ready;

  ASSERT_EQ(server.Stop(), 0);
  // Next comes the stopping notice, not a second ready.
  const std::string stopping = manager.Receive(std::chrono::seconds(5));
  EXPECT_TRUE(HasLine(stopping, "STOPPING=1")) << stopping;
  EXPECT_NE(server.LogText().find("Server shutdown finished"), std::string::npos);
}

TEST(ServiceNotify, AFailedStartUpNeverReportsReady) {
  // The configuration path names a folder: the start-up ends with status 1.
  vxtest::TempDir folder;
  ServerConfig config;
  config.extraArgs = {"-ini=" + folder.Path()};
  TestServer server(config);
  NotifySocket manager(server.Path("notify"));
  ASSERT_TRUE(manager.Bound());
  EXPECT_FALSE(StartNotifying(server, server.Path("notify")));
  EXPECT_NE(server.LogText().find("unable to open server config file"), std::string::npos) << server.LogText();
  EXPECT_EQ(server.Stop(), 1);
  // The process has ended: whatever it sent is queued already.
  EXPECT_EQ(manager.Receive(std::chrono::milliseconds(0)), "");
}

}  // namespace
