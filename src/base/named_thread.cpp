#include "base/named_thread.h"

#include <limits.h>

#include <memory>
#include <system_error>
#include <utility>

namespace vx {

namespace {
constexpr size_t kMaxNameLength = 15;

void* RunThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, kMaxNameLength).c_str());
}

std::string ThreadName() {
  char buf[kMaxNameLength + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
}

std::string ServerThreadName(int64_t serverID, const std::string& role) {
  return "vx" + std::to_string(serverID) + "-" + role;
}

TNamedThread::~TNamedThread() { join(); }

TNamedThread::TNamedThread(TNamedThread&& other) noexcept
    : thread_(other.thread_), running_(std::exchange(other.running_, false)) {}

TNamedThread& TNamedThread::operator=(TNamedThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

void TNamedThread::Start(const std::string& name, size_t stackBytes, std::function<void()> fn) {
  join();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  if (stackBytes > 0) pthread_attr_setstacksize(&attr, stackBytes < minimum ? minimum : stackBytes);
  const std::string shortName = name.substr(0, kMaxNameLength);
  // Named twice: by the thread itself before it runs anything, and here as
  // soon as it exists, so that whoever reads /proc after Start returned
  // never sees it under its parent's name.
  auto arg = std::make_unique<std::function<void()>>([shortName, fn = std::move(fn)] {
    SetThreadName(shortName);
    fn();
  });
  const int rc = pthread_create(&thread_, &attr, &RunThread, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start thread " + shortName);
  arg.release();  // the thread owns it now
  pthread_setname_np(thread_, shortName.c_str());
  running_ = true;
}

void TNamedThread::join() {
  if (!running_) return;
  pthread_join(thread_, nullptr);
  running_ = false;
}

}  // namespace vx
