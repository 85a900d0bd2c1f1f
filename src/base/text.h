// Text helpers shared by every subsystem. Texts are byte strings in no
// particular encoding; these helpers look at single bytes only, and letter
// case folds for the ASCII letters alone (every other byte stays as it is),
// so a comparison never depends on the process locale.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// A text without what surrounds it: every byte up to and including the
// blank (control characters, tabs, line breaks, blanks) goes at both ends.
// This is what "trimmed" means wherever a text is trimmed: a nickname made
// only of control characters is as empty as one made of blanks, and a
// vertical tab in front of a forbidden name does not hide it.
inline std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

constexpr char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LowerChar(c);
  return r;
}

inline std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpperChar(c);
  return r;
}

constexpr bool EqualsNoCase(char a, char b) { return LowerChar(a) == LowerChar(b); }

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!EqualsNoCase(a[i], b[i])) return false;
  return true;
}

inline bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Whether `set` holds `c` in either letter case.
inline bool ContainsNoCase(std::string_view set, char c) {
  for (char s : set)
    if (EqualsNoCase(s, c)) return true;
  return false;
}

}  // namespace vx
