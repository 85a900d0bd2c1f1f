// Key-by-key access to an INI file (server.ini) that keeps every section,
// key and comment it does not touch, in their order.
//
// The file is read when the object opens it and written back by
// UpdateFile() (and by the destructor when something changed). Saves from
// different threads are serialised and each replaces the file atomically, so
// a crash during a save never leaves a half-written server.ini behind.
// Section and key names are matched without regard to case.
#pragma once

#include <memory>
#include <string>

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

  // Writes pending changes to disk; false (and nothing replaced) on failure.
  bool UpdateFile();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
  bool dirty_ = false;
};

// Parses an integer the way the configuration accepts it: optional sign,
// decimal digits, or hexadecimal after "$" or "0x". False for anything else
// or a value outside 64 bits.
bool ParseConfigInteger(const std::string& text, long long& out);

}  // namespace vx
