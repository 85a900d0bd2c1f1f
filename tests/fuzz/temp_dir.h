// A temporary directory for a fuzz target's files, removed at exit. It is
// made in /dev/shm where that is writable: the ini writer and SQLite sync
// every write, which on a disk would cost more than the input's handling.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vxfuzz {

class TTempDir {
 public:
  TTempDir() {
    std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/vxfuzz-XXXXXX");
    if (!mkdtemp(pattern.data())) abort();
    path_ = pattern;
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vxfuzz
