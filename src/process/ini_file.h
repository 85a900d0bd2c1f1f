// Key-by-key access to an INI file (server.ini) that keeps every section,
// key and comment it does not touch, in their order.
//
// The file is read when the object opens it. Writes change that snapshot
// and are remembered; UpdateFile() (and the destructor, when something is
// pending) reads the file as it is on disk at that moment, applies only the
// remembered writes and deletions, and replaces the file atomically. So an
// object that was opened long ago (the start-up's) never undoes what another
// writer changed since (a server start rewriting the bind addresses, a query
// session saving the settings), and a crash during a save never leaves a
// half-written server.ini behind.
//
// Locking: one process-wide lock serialises every update of every file.
// A change that depends on what the file holds (read a key, then write
// another) holds FileLock() across opening, reading, writing and
// UpdateFile(), so nobody else's update falls in between. The lock is
// re-entrant, so UpdateFile() may be called with it held.
// Section and key names are matched without regard to case.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace vx {

class TIniFile {
 public:
  TIniFile();
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  // Opens `path`: an existing file is read; a missing one counts as empty
  // as long as it can be created. False when the file cannot be read or
  // created.
  bool Open(const std::string& path);
  const std::string& FileName() const { return path_; }

  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // Decimal, or hexadecimal with "$" or "0x"; anything else gives `def`.
  long long ReadInteger(const std::string& section, const std::string& key, long long def) const;
  // Any integer other than 0 is true; a text that is no integer gives `def`.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;
  bool KeyExists(const std::string& section, const std::string& key) const;

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, long long value);
  void WriteBool(const std::string& section, const std::string& key, bool value);
  void DeleteKey(const std::string& section, const std::string& key);

  // Writes this object's pending changes into the file as it is now (see
  // above); the snapshot then shows the file as written. False (and nothing
  // replaced) on failure. Nothing pending, or nothing that would change the
  // file, leaves the file untouched.
  bool UpdateFile();

  // The lock of a read-modify-write of server.ini (see above); hold it with
  // TLockGuard<TRecursiveMutex>.
  static TRecursiveMutex& FileLock();

 private:
  struct Change {
    std::string Section;
    std::string Key;
    std::optional<std::string> Value;  // none: delete the key
  };

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
  std::vector<Change> changes_;
};

// Parses an integer the way the configuration accepts it: optional sign,
// decimal digits, or hexadecimal after "$" or "0x". False for anything else
// or a value outside 64 bits.
bool ParseConfigInteger(const std::string& text, long long& out);

}  // namespace vx
