// Small text helpers of the web front: case folding of byte strings (ASCII
// only, the rest of the bytes unchanged), comparisons without regard to case
// and trimming. Kept in a namespace of their own so they never meet a helper
// of the same name elsewhere in the process.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace vx::webtext {

inline std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

inline std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

inline std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// "&" first, then "<", ">" and the double quote: a value shown in a page is
// always text, never markup.
inline std::string EscapeHtml(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&#34;"; break;
      default: r += c;
    }
  }
  return r;
}

}  // namespace vx::webtext
