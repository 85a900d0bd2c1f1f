#include "process/log_reader.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace vx {

bool ReadLogBackwards(const std::string& path, const std::function<bool(const std::string&)>& keep) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff pos = in.tellg();
  std::string line;  // gathered backwards
  auto flush = [&]() {
    std::string l(line.rbegin(), line.rend());
    line.clear();
    const bool blank = std::all_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    return blank || keep(l);
  };
  std::vector<char> chunk(64 * 1024);
  while (pos > 0) {
    const std::streamoff size = std::min<std::streamoff>(pos, static_cast<std::streamoff>(chunk.size()));
    pos -= size;
    in.seekg(pos);
    in.read(chunk.data(), size);
    if (in.gcount() != size) return true;
    for (std::streamoff i = size - 1; i >= 0; --i) {
      const char c = chunk[static_cast<size_t>(i)];
      if (c == '\r') continue;
      if (c == '\n') {
        if (!flush()) return true;
      } else {
        line += c;
      }
    }
  }
  flush();
  return true;
}

}  // namespace vx
