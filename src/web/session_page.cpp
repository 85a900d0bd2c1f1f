// The session page: what a logged-in administrator's session holds, a form
// to add a variable of a new name, and a link that ends the session.
#include <sodium.h>

#include "base/errors.h"
#include "base/text.h"
#include "process/log.h"
#include "web/web_front_text.h"
#include "web/web_interface.h"

namespace vx {

namespace {

// The page names the session by a digest of its id, never by the id
// itself: the id is the session's key and stays in its HttpOnly cookie.
std::string SessionReference(const std::string& id) {
  unsigned char digest[8];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(id.data()), id.size(), nullptr,
                     0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool IsReserved(const std::string& name) {
  for (const std::string& r : TWebInterface::ReservedSessionVariables())
    if (EqualsNoCase(r, name)) return true;
  return false;
}

}  // namespace

void TWebInterface::ServeVirtualFolder(TWebRequest& request, TWebResponse& response) {
  using webtext::EscapeHtml;
  response.Status = 200;
  response.ContentType = "text/HTML";
  std::string body = "<html><head><title>Virtual folder</title></head><body>";
  try {
    if (!request.Session) {
      body += "No session";
    } else if (EqualsNoCase(request.Param("action"), "close")) {
      EndSession(request);
      body += "Session cleared<br><a href=\"/sessions\">Back</a>";
    } else {
      TWebSession& session = *request.Session;
      const std::string paramName = request.Param("ParamName");
      if (!paramName.empty() && !IsReserved(paramName)) session.Set(paramName, request.Param("Param"));
      std::string raw;
      for (const auto& [name, value] : session.Variables()) {
        if (EqualsNoCase(name, "password")) continue;
        raw += EscapeHtml(name) + "=" + EscapeHtml(value) + "\n";
      }
      const std::string self = EscapeHtml(request.Path);
      body += "<h1>Session informations</h1><table border=\"1\">";
      body += "<tr><td>SessionID</td><td>" + SessionReference(session.ID()) + "</td></tr>";
      body += "<tr><td>Number of page requested during this session</td><td>" + EscapeHtml(session.Get("NumViews")) +
              "</td></tr>";
      body += "<tr><td>Session data (raw)</td><td><pre>" + raw + "</pre></td></tr></table>";
      body += "<p>Tools:</p><form method=\"post\" action=\"" + self +
              "\"><fieldset><legend>Add new parameter</legend>"
              "Name: <input type=\"text\" name=\"ParamName\"> Value: <input type=\"text\" name=\"Param\"> "
              "<input type=\"submit\" value=\"Add new parameter\"></fieldset></form>";
      body += "<p>Other:</p><a href=\"" + self + "?action=close\">Close current session</a>";
    }
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "WEBINTERFACE", "ServeVirtualFolder Exception: " + DescribeException(e));
  }
  body += "</body></html>";
  response.Body = body;
}

}  // namespace vx
