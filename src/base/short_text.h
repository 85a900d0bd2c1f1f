// TShortText: the fixed short string of the records (a player's nickname,
// an account's login name and password): a text that keeps at most N
// characters, cut on assignment and never refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vx {

// A text field that keeps at most N characters: longer texts are cut on
// assignment, never refused. Reads like a const std::string.
template <size_t N>
class TShortText {
 public:
  static constexpr size_t Capacity = N;

  TShortText() = default;
  explicit TShortText(std::string_view s) : text_(s.substr(0, N)) {}
  explicit TShortText(const char* s) : TShortText(std::string_view(s ? s : "")) {}
  explicit TShortText(const std::string& s) : TShortText(std::string_view(s)) {}
  TShortText& operator=(std::string_view s) {
    text_.assign(s.substr(0, N));
    return *this;
  }
  TShortText& operator=(const std::string& s) { return *this = std::string_view(s); }
  TShortText& operator=(const char* s) { return *this = std::string_view(s ? s : ""); }

  const std::string& str() const { return text_; }
  operator const std::string&() const { return text_; }
  operator std::string_view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }

  friend bool operator==(const TShortText& a, const TShortText& b) { return a.text_ == b.text_; }
  friend bool operator==(const TShortText& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

using TShortString29 = TShortText<29>;

}  // namespace vx
