// The text side of the TCP query protocol: how a request line splits into a
// command word and parameters, how replies are written, how numbers are read
// and how the byte stream of a connection becomes lines. Pure functions and
// one small buffer class, used by the connection threads; nothing here
// touches a socket, a server or the storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Every line the server sends ends with these two bytes.
inline constexpr const char* kCRLF = "\r\n";
// Error texts are cut to this many characters after "ERROR, ".
constexpr size_t kQueryErrorTextMax = 29;
// A request line may not be longer than this; a longer one is answered with
// "error" and dropped whole, up to its end of line.
constexpr size_t kQueryMaxLine = 64 * 1024;

struct TQueryRequestLine {
  std::string Word;  // as typed; callers compare it without regard to case
  std::vector<std::string> Params;  // pieces between blanks; never empty ones
};

// The word is everything up to the first blank; the parameters are the
// pieces of the rest between blanks, runs of blanks counting as one.
TQueryRequestLine SplitRequestLine(std::string_view line);

// The parameters from index `from` on, joined with single blanks; empty when
// there are none.
std::string JoinParams(const std::vector<std::string>& params, size_t from);
// Each parameter from index `from` on followed by one blank (the text of
// "msg" and "msgu", which keeps its trailing blank).
std::string JoinParamsTrailing(const std::vector<std::string>& params, size_t from);

// "ERROR, " and the text cut to its first 29 characters, then CR LF.
std::string ErrorLine(std::string_view text);

// A decimal 32-bit integer with an optional sign and nothing else; none for
// anything else (empty, letters, blanks, out of range).
std::optional<int32_t> ParseQueryNumber(std::string_view text);

// True when `text` contains none of NUL, "/", "\\" and ".": only such a
// topic names a help file, so "help" can never leave its directory.
bool IsSafeHelpTopic(std::string_view text);

// The overview "help" prints without a topic, lines ending in CR LF,
// without the final "OK".
std::string HelpOverview();

// Collects the bytes of one connection into request lines. A line ends at
// LF; a CR right before the LF is dropped. A line that grows beyond
// kQueryMaxLine without its LF is reported once as overlong and the rest of
// it, up to and including its LF, is thrown away, so a flood of bytes never
// grows the buffer.
class TQueryLineReader {
 public:
  struct Item {
    bool Overlong = false;
    std::string Text;
  };

  void Feed(const char* data, size_t size);
  // The next complete line (or overlong report), if any.
  std::optional<Item> Next();

 private:
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no LF
  bool discarding_ = false;
};

}  // namespace vx
