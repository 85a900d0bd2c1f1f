// Text helpers shared by every subsystem. Texts are byte strings in no
// particular encoding; these helpers look at single bytes only.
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

}  // namespace vx
