#include "web/web_request.h"

#include "base/text.h"
#include "web/web_front_text.h"

namespace vx {

// A parameter sent with an empty value cannot be told from one that is absent.
std::string TWebRequest::Param(std::string_view name) const {
  for (const auto& [n, v] : Params)
    if (EqualsNoCase(n, name)) return v;
  return {};
}

std::string TWebRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers)
    if (EqualsNoCase(n, name)) return v;
  return {};
}

const char* HttpReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string DefaultHttpBody(int status) {
  return "<HTML><BODY><B>" + std::to_string(status) + " " + HttpReasonPhrase(status) + "</B></BODY></HTML>";
}

}  // namespace vx
