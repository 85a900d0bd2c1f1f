// Text helpers of the web front alone (case folding and trimming are the
// shared ones of base/text.h). Kept in a namespace of their own so they never
// meet a helper of the same name elsewhere in the process.
#pragma once

#include <string>
#include <string_view>

namespace vx::webtext {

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
