/*
 * Gives tests temporary folders, file helpers, free ports, polling and a child process to run a
 * server binary in. ServerProcess sends the child's output to files in its folder, which Stdout
 * and Stderr read back. Running() reaps the child and records its status; WaitExit and Stop build
 * on it through WaitUntil.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace vxtest {

std::string SourceDir() { return VX_SOURCE_DIR; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vxtest-XXXXXX").string();
  // mkdtemp replaces the six X in place, so the string holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as empty text, without an exception.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) { return fs::exists(path); }

void CopyDir(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

static int FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then tells which one.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  close(fd);
  return ntohs(a.sin_port);
}

int FreeUdpPort() { return FreePort(SOCK_DGRAM); }
int FreeTcpPort() { return FreePort(SOCK_STREAM); }

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the clock, so even a zero timeout checks the condition once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServerProcess::ServerProcess(const std::string& binary, const std::string& dir,
                             const std::vector<std::string>& args)
    : dir_(dir) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child works in its folder, so a relative binary path is resolved from there.
    if (chdir(dir.c_str()) != 0) _exit(126);
    FILE* out = freopen((dir + "/stdout.txt").c_str(), "w", stdout);
    FILE* err = freopen((dir + "/stderr.txt").c_str(), "w", stderr);
    (void)out;
    (void)err;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (Running()) Stop(SIGKILL);
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Death by signal is reported as 128 plus its number, as shells do: SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

int ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (!WaitUntil([&] { return !Running(); }, timeout)) {
    // On timeout the child is killed and reaped, and -1 is returned in place of its status.
    kill(pid_, SIGKILL);
    WaitUntil([&] { return !Running(); }, std::chrono::seconds(10));
    return -1;
  }
  return status_;
}

int ServerProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  // A child that has already ended gets no signal; its recorded status is returned.
  if (!Running()) return status_;
  kill(pid_, sig);
  return WaitExit(timeout);
}

std::string ServerProcess::Stdout() const { return ReadFile(dir_ + "/stdout.txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_ + "/stderr.txt"); }

}  // namespace vxtest
