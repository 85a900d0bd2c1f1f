#include "process/ini_file.h"

// Texts are byte strings: no character-set conversion.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"

namespace vx {
namespace {
TRecursiveMutex& FileMutex() {
  static TRecursiveMutex m;
  return m;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file `path` finally names, following symbolic links one by one (the
// last may dangle: a missing target is created there). False on a loop or
// an unreadable link.
bool ResolveLinks(const std::string& path, std::string& out) {
  out = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = readlink(out.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) return false;
    link.resize(static_cast<size_t>(n));
    out = link.front() == '/' ? link : DirectoryOf(out) + "/" + link;
  }
  errno = ELOOP;
  return false;
}

// Replaces `target` by a file holding `text`, atomically: the text goes to a
// temporary file of a name no other process can take (mkostemp opens it with
// O_EXCL) in the target's own folder, so the rename never crosses a file
// system, and is renamed over the target. The new file keeps the old one's
// access rights and, where this process may, its owner: the file may hold
// the database password, and an administrator who made it readable by the
// server's user only keeps it that way.
bool ReplaceFile(const std::string& target, const std::string& text, const struct stat* old) {
  std::string tmp = target + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  if (old) {
    // Only root may give a file away, and some file systems keep no owners:
    // a refused chown leaves the new file this process's own, which is what
    // a save by any other means would give. The mode must take.
    [[maybe_unused]] const int chowned = fchown(fd, old->st_uid, old->st_gid);
    ok = fchmod(fd, old->st_mode & 07777) == 0;
  }
  // A file that vanished meanwhile comes back readable by its owner only
  // (mkostemp's mode): it may hold the database password.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), target.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}
}  // namespace

struct TIniFile::Impl {
  CSimpleIniA ini{false, false, false};
  Impl() { ini.SetSpaces(false); }
};

TIniFile::TIniFile() : impl_(std::make_unique<Impl>()) {}

// A failed save goes unreported here, so a caller that needs the result calls UpdateFile() itself.
TIniFile::~TIniFile() {
  if (!changes_.empty()) UpdateFile();
}

TRecursiveMutex& TIniFile::FileLock() { return FileMutex(); }

bool TIniFile::Open(const std::string& path) {
  path_ = path;
  impl_->ini.Reset();
  // Changes still pending from an earlier path are dropped, not saved.
  changes_.clear();
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    return impl_->ini.LoadFile(path.c_str()) >= 0;
  }
  // A missing file is fine as long as we may create it later.
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return false;
  std::fclose(f);
  return true;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  const char* v = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
  return v ? std::string(v) : def;
}

// "-$1F" sets neg, switches to base 16 and gives 1 * 16 + 15 = 31, so out becomes -31. A lone
// sign, "$" or "0x" leaves no digits and is refused. out is written only on success.
bool ParseConfigInteger(const std::string& raw, long long& out) {
  std::string s = Trim(raw);
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16, ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16, i += 2;
  }
  if (i >= s.size()) return false;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests v * base + d against the unsigned maximum before computing it, since a wrapped result
    // would look valid. "$FFFFFFFFFFFFFFFF" still passes here and is refused by the INT64_MAX test
    // below.
    if (v > (~0ULL - d) / base) return false;
    v = v * base + d;
  }
  if (v > static_cast<unsigned long long>(INT64_MAX)) return false;
  out = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

long long TIniFile::ReadInteger(const std::string& section, const std::string& key, long long def) const {
  long long v;
  // A missing key arrives as an empty text, which does not parse, and so gives def.
  return ParseConfigInteger(ReadString(section, key, ""), v) ? v : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool TIniFile::KeyExists(const std::string& section, const std::string& key) const {
  return impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr) != nullptr;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  impl_->ini.SetValue(section.c_str(), key.c_str(), value.c_str());
  changes_.push_back({section, key, value});
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, long long value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
  impl_->ini.Delete(section.c_str(), key.c_str());
  // Remembered even when the snapshot lacks the key: another writer may
  // have added it to the file since.
  changes_.push_back({section, key, std::nullopt});
}

bool TIniFile::UpdateFile() {
  if (path_.empty()) return false;
  TLockGuard<TRecursiveMutex> lock(FileLock());
  if (changes_.empty()) return true;

  // The file as it is now, not as it was when this object opened it. A
  // server.ini that is a symbolic link is rewritten where the link points,
  // so the link stays and the real file gets the change.
  std::string target;
  if (!ResolveLinks(path_, target)) return false;
  CSimpleIniA current(false, false, false);
  current.SetSpaces(false);
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && (S_ISDIR(st.st_mode) || current.LoadFile(target.c_str()) < 0)) return false;
  std::string before;
  if (current.Save(before) < 0) return false;
  for (const Change& c : changes_) {
    if (c.Value)
      current.SetValue(c.Section.c_str(), c.Key.c_str(), c.Value->c_str());
    else
      current.Delete(c.Section.c_str(), c.Key.c_str());
  }
  std::string text;
  if (current.Save(text) < 0) return false;

  if (!exists || text != before) {
    if (!ReplaceFile(target, text, exists ? &st : nullptr)) return false;
  }
  changes_.clear();
  impl_->ini.Reset();
  impl_->ini.LoadData(text);
  return true;
}

}  // namespace vx
