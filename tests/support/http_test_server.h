// Runs a test's cpp-httplib server on a thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace vxtest {

// Starts the accept loop of a bound server and returns once it runs.
// httplib's stop() does nothing to a server whose loop has not started yet,
// so a test that ends at once would otherwise join a thread that then
// accepts for ever.
inline std::thread ListenInBackground(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace vxtest
