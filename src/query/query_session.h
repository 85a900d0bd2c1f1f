// The state of one query connection's session: its login, the server it
// selected and what "lc" shows of it. Used only on the connection's own
// thread, except the view, which the connection publishes under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/client.h"

namespace vx {

class TServerObject;

// What "lc" shows of a session; copied by the owning thread after each
// command under the connection's mutex.
struct TQuerySessionView {
  bool LoggedIn = false;
  std::string LoginName;
  int32_t SessionServerID = 0;
  bool SuperAdmin = false;
  bool ServerAdmin = false;
  std::string LastCommand;
};

// The server a session selected, kept between commands only as a key (its
// address and the id it had when it was selected). Nothing reads through it:
// each command turns it back into a server with TTCPQuery::ResolveSelection,
// under the server list's lock, which drops it once that server is gone.
struct TQuerySelection {
  const TServerObject* Server = nullptr;
  int32_t ID = 0;
};

struct TQuerySession {
  TQuerySelection Selection;
  TClientPtr Login;  // none = not logged in
  int32_t SessionServerID = 0;
  std::string LastCommand;  // at most 255
  // The running servers, renewed under the server list's lock by each
  // command that acts on servers; valid only while that command runs.
  std::vector<TServerObject*> Servers;

  // Selects a server (or none); the caller holds the server list's lock.
  void Select(const TServerObject* server);
  bool HasSelection() const { return Selection.Server != nullptr; }
  bool IsSuper() const { return Login && (Login->PlayerPrivileges & ppSuperServerAdmin); }
  bool IsServerAdmin() const { return Login && (Login->PlayerPrivileges & ppServerAdmin); }
};

}  // namespace vx
