// TFrontPageRequest: the view that the page engine, the message boxes and
// the web commands have of one request (TPageRequest), built by the web
// front over what it holds for that request: the parameters of the
// TWebRequest, the variables and the settings cache of its session, and the
// TWebResponse being built.
//
// One object serves one request on that request's thread and lives no
// longer than the request. Session variables are shared with the session's
// other requests; each accessor takes the session's lock inside, so callers
// that change several variables that belong together hold
// TWebSession::Mutex() around the whole change.
#pragma once

#include <string>

#include "web/page_request.h"

namespace vx {

class TWebInterface;
struct TWebRequest;
struct TWebResponse;

class TFrontPageRequest : public TPageRequest {
 public:
  // All three must outlive the object.
  TFrontPageRequest(TWebInterface& front, TWebRequest& request, TWebResponse& response)
      : front_(front), request_(request), response_(response) {}

  std::string Param(const std::string& name) const override;
  // A request whose session was ended meanwhile reads every variable as
  // empty and drops changes.
  std::string SessionVar(const std::string& name) const override;
  void SetSessionVar(const std::string& name, const std::string& value) override;
  // Through the front's per-session cache (re-read after 20 s or when a
  // command marked it stale).
  ServerSettings GetServerSettings(int32_t serverID) override;
  std::string CommandToken() const override;
  void Redirect(const std::string& location) override;
  void SendPage(const std::string& contentType, const std::string& body) override;

 private:
  TWebInterface& front_;
  TWebRequest& request_;
  TWebResponse& response_;
};

}  // namespace vx
