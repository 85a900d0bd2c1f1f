/*
 * Forwards each call to the request, its session or the front; nothing is sent from here, as
 * Redirect and SendPage only fill in the response.
 */
#include "web/front_page_request.h"

#include "web/web_interface.h"
#include "web/web_request.h"
#include "web/web_session.h"

namespace vx {

std::string TFrontPageRequest::Param(const std::string& name) const { return request_.Param(name); }

std::string TFrontPageRequest::SessionVar(const std::string& name) const {
  return request_.Session ? request_.Session->Get(name) : std::string();
}

void TFrontPageRequest::SetSessionVar(const std::string& name, const std::string& value) {
  if (request_.Session) request_.Session->Set(name, value);
}

// The front's cached look-up needs a session, so a request without one loads the settings
// directly.
ServerSettings TFrontPageRequest::GetServerSettings(int32_t serverID) {
  if (!request_.Session) return front_.LoadServerSettings(serverID);
  return front_.GetServerSettings(*request_.Session, serverID);
}

std::string TFrontPageRequest::CommandToken() const {
  return request_.Session ? request_.Session->CommandToken() : std::string();
}

// The file path is cleared because WriteResponse prefers a file to any body.
void TFrontPageRequest::Redirect(const std::string& location) {
  response_.Redirect(location);
  response_.FilePath.clear();
}

void TFrontPageRequest::SendPage(const std::string& contentType, const std::string& body) {
  // A list builder that missed its row template has answered with the
  // error box already: that redirect stays the answer.
  if (response_.Status != 302) response_.Status = 200;
  response_.ContentType = contentType;
  // After a redirect the body is still replaced, but status 302 stays.
  response_.Body = body;
  response_.FilePath.clear();
}

}  // namespace vx
