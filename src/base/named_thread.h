// Threads that say who they are, with stacks sized for what they run.
//
// A process hosting thousands of virtual servers runs several threads per
// server; `top -H`, `perf` and a debugger tell them apart only by name, so
// every thread names itself for its role and, where it belongs to one, its
// server ("vx12-listen", "vx12-send", "vx12-udp0", "vx-query"). The kernel
// keeps 15 characters of a name; longer ones are cut.
//
// TNamedThread starts a thread with its name and its stack size set before
// it runs (std::thread cannot size a stack). The default stack of 8 MiB is
// address space most of these threads never touch, and thousands of them
// add up in the map of the process.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vx {

// Names the calling thread; cut to 15 characters.
void SetThreadName(const std::string& name);
// The calling thread's name.
std::string ThreadName();
// "vx<serverID>-<role>", the name of a thread of one virtual server.
std::string ServerThreadName(int64_t serverID, const std::string& role);

// Stack sizes of the server's own threads: the socket readers and the
// sender run a short loop; the listener runs the protocol handlers, the
// storage and the log. Builds with sanitizers get more, their frames are
// larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif
constexpr size_t kSmallStack = 256 * 1024 * kStackScale;
constexpr size_t kListenerStack = 1024 * 1024 * kStackScale;

class TNamedThread {
 public:
  TNamedThread() = default;
  // Joins a thread that is still running.
  ~TNamedThread();
  TNamedThread(const TNamedThread&) = delete;
  TNamedThread& operator=(const TNamedThread&) = delete;
  TNamedThread(TNamedThread&& other) noexcept;
  TNamedThread& operator=(TNamedThread&& other) noexcept;

  // Starts `fn` on a new thread named `name` with a stack of `stackBytes`
  // (0: the system default). Throws std::system_error when the system gives
  // no thread, as std::thread does.
  void Start(const std::string& name, size_t stackBytes, std::function<void()> fn);
  bool joinable() const { return running_; }
  void join();

 private:
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace vx
