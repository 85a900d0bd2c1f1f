// A TCP query connection for the end-to-end tests, and a started server with
// the query interface on a free port. Replies are read line by line with a
// bounded wait; a reply ends at "OK", an "ERROR, " line, the single line
// "error", a lockout text or the end of the connection.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "server_fixture.h"

namespace vxtest {

class QueryConnection {
 public:
  // `sourceIP`: the loopback address the connection comes from (the
  // kernel's choice when empty), for the rules that count per address.
  explicit QueryConnection(int port, bool readGreeting = true, const std::string& sourceIP = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!sourceIP.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, sourceIP.c_str(), &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ADD_FAILURE() << "bind " << sourceIP;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connected_ && readGreeting) greeting = ReadLine();
  }
  ~QueryConnection() { ::close(fd_); }
  QueryConnection(const QueryConnection&) = delete;
  QueryConnection& operator=(const QueryConnection&) = delete;

  bool Connected() const { return connected_; }
  // How long one read waits for the next bytes (10 s unless changed).
  void SetReadTimeout(std::chrono::seconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // One line with its CR LF; the bytes so far (possibly empty) when the
  // connection ends or nothing arrives within the socket's time-out.
  std::string ReadLine() {
    while (true) {
      const size_t lf = buffer_.find("\r\n");
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf + 2);
        buffer_.erase(0, lf + 2);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0;
        std::string rest;
        rest.swap(buffer_);
        return rest;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends `line` and returns the whole reply, CR LF included.
  std::string Command(const std::string& line) {
    Send(line + "\n");
    return ReadReply();
  }

  std::string ReadReply() {
    std::string reply;
    while (true) {
      const std::string l = ReadLine();
      reply += l;
      if (l.empty() || l.size() < 2 || l.substr(l.size() - 2) != "\r\n") return reply;
      if (l == "OK\r\n" || l == "error\r\n" || l.rfind("ERROR, ", 0) == 0 ||
          l.rfind("Your password failed", 0) == 0 || l.rfind("You are still banned", 0) == 0)
        return reply;
    }
  }

  // True when the server closes the connection (bounded by the time-out).
  bool WaitClosed() {
    while (!closed_) {
      char buf[256];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) closed_ = true;
      if (n < 0) return false;
      if (n > 0) buffer_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Bytes received but not yet read as lines.
  const std::string& Pending() const { return buffer_; }

  std::string greeting;

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

inline ServerConfig QueryServerConfig(int port, Backend backend = Backend::SQLite) {
  ServerConfig c;
  c.backend = backend;
  c.iniText = "[Main Config]\nTCPQueryPort=" + std::to_string(port) + "\nHTTPServer Enabled=0\n";
  c.extraArgs = {"-tcpquerydocs=" + SourceDir() + "/tcpquerydocs"};
  return c;
}

// A started server (default server on UDP 8767 inside the test's own network
// namespace) with the query on a free TCP port.
class QueryTest : public ::testing::Test {
 protected:
  // `iniMore`: lines added to the end of server.ini.
  explicit QueryTest(Backend backend = Backend::SQLite, const std::string& iniMore = "")
      : port(FreeTcpPort()), server([&] {
          ServerConfig c = QueryServerConfig(port, backend);
          c.iniText += iniMore;
          return c;
        }()) {}
  void SetUp() override { ASSERT_TRUE(server.Start()) << server.LogText(); }

  std::unique_ptr<QueryConnection> Connect() {
    auto c = std::make_unique<QueryConnection>(port);
    EXPECT_EQ(c->greeting, "[VX]\r\n");
    return c;
  }
  // Logged in as super administrator with the default server selected.
  std::unique_ptr<QueryConnection> Super() {
    auto c = Connect();
    EXPECT_EQ(c->Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
    EXPECT_EQ(c->Command("sel 8767"), "OK\r\n");
    return c;
  }
  // Logged in as the default server's administrator.
  std::unique_ptr<QueryConnection> Admin() {
    auto c = Connect();
    EXPECT_EQ(c->Command("sel 8767"), "OK\r\n");
    EXPECT_EQ(c->Command("login admin " + server.AdminPassword()), "OK\r\n");
    return c;
  }

  int port;
  TestServer server;
};

// The same on each backend (instantiated in query_test.cpp for every file
// of this program).
class QueryBackendTest : public QueryTest, public ::testing::WithParamInterface<Backend> {
 protected:
  QueryBackendTest() : QueryTest(GetParam()) {}
  void SetUp() override {
    VX_SKIP_WITHOUT_MARIADB(GetParam());
    QueryTest::SetUp();
  }
};

}  // namespace vxtest
