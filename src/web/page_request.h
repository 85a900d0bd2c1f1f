// TPageRequest: what the page templates, the message boxes and the web
// commands see of one HTTP request. The HTTP front implements it over its
// library's request, response and session; tests implement it with plain
// maps. Nothing below this interface knows the HTTP library.
//
// One object serves one request on that request's thread. Session variables
// are shared with the session's other requests, so the front guards them
// with the session's lock inside each call.
#pragma once

#include <cstdint>
#include <string>

#include "web/server_settings.h"

namespace vx {

class TPageRequest {
 public:
  virtual ~TPageRequest() = default;

  // ---- the request ----
  // A parameter of the query string or of the url-encoded form body, found
  // by name without regard to letter case; the empty text when absent.
  virtual std::string Param(const std::string& name) const = 0;

  // ---- the session ----
  // A session variable, found without regard to letter case; the empty text
  // when absent.
  virtual std::string SessionVar(const std::string& name) const = 0;
  // Sets a session variable; the empty text removes it.
  virtual void SetSessionVar(const std::string& name, const std::string& value) = 0;
  // A server's settings through the session's settings cache (re-read from
  // the database after 20 s or when a command marked the cache stale). A
  // server that does not exist gives the zero record. May throw.
  virtual ServerSettings GetServerSettings(int32_t serverID) = 0;
  // The session's command token, which every form and command link of a
  // page carries; empty without a session.
  virtual std::string CommandToken() const { return {}; }

  // ---- the answer ----
  // Status 302 with this "Location" and connection close.
  virtual void Redirect(const std::string& location) = 0;
  // The body with its content type and length. A redirect set earlier keeps
  // its status and "Location" (a page whose list template was missing goes
  // out as the error box's redirect).
  virtual void SendPage(const std::string& contentType, const std::string& body) = 0;
};

}  // namespace vx
