/*
 * Maps a file name to a content type through one extension map, filled by the constructor and only
 * read by TypeOf. Keys are lowered on both sides, which makes the lookup independent of case.
 */
#include "web/mime_table.h"

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "web/web_front_text.h"

namespace vx {

TMimeTable::TMimeTable(const std::string& systemTable) {
  byExtension_ = {
      {"html", "text/html"},       {"htm", "text/html"},          {"css", "text/css"},
      {"js", "text/javascript"},   {"txt", "text/plain"},         {"xml", "text/xml"},
      {"json", "application/json"}, {"png", "image/png"},         {"gif", "image/gif"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},        {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},    {"webp", "image/webp"},        {"bmp", "image/bmp"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"pdf", "application/pdf"},  {"zip", "application/zip"},    {"wav", "audio/wav"},
  };
  // If the file cannot be opened, the first getline fails and the built-in types stand alone.
  std::ifstream in(systemTable);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A line holds a type and then its extensions, separated by white space. Since emplace keeps
    // an existing key, the first type given for an extension wins.
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) byExtension_.emplace(Lower(ext), type);
  }
}

std::string TMimeTable::TypeOf(const std::string& fileName) const {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  // The dot must follow the last slash: "v1.2/readme" has no extension, while "a.tar.gz" is looked
  // up as "gz".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    auto it = byExtension_.find(Lower(fileName.substr(dot + 1)));
    if (it != byExtension_.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace vx
