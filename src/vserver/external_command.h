// The external command block of a virtual server: how a TCP query or web
// thread hands work to the server's listener thread, so that every change to
// connected players and channels is made, and announced, on that one thread.
//
// Caller side: take the server's ServerLock, Post() kind and arguments, wake
// the packet buffer, WaitDone() for the listener, read Result. Listener side:
// on event 4, Take() the pending command, run it, Finish() with its result.
// The fields are guarded by the block's own mutex, so a caller that timed out
// and a listener still working on its command never touch them at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "transport/sync_event.h"

namespace vx {

// Kinds the listener understands.
enum TExternalCommandKind : uint8_t {
  eckNone = 0,
  eckMoveClientToChannel = 3,
  eckKickPlayer = 4,
  eckKickPlayerSilent = 5,
  eckNotifyChangedServerProperties = 8,
  eckCheckServerOK = 9,
  eckSetUserPrivilege = 10,
  eckSetChannel = 11,
};

// Result of kind 9 while the listener runs.
constexpr int32_t kCheckServerOKResult = 815;
// Result before the operation has set one.
constexpr int32_t kExternalCommandPending = -10;

struct TExternalCommand {
  uint8_t Kind = eckNone;
  std::string Text1;  // at most 255
  std::string Text2;  // at most 255
  int32_t Int1 = 0;
  int32_t Int2 = 0;
  uint8_t Privilege = 0;  // a PlayerPrivileges bit set
};

class TExternalCommandBlock {
 public:
  // Caller: places a command (texts cut to 255) and clears the result.
  void Post(const TExternalCommand& command);
  // Caller: waits up to `ms` for the listener; false on time-out.
  bool WaitDone(int64_t ms) { return SendEvent.WaitFor(ms) == TWindowsEvent::wrSignaled; }
  int32_t Result() const;

  // Listener: the pending command (kind 0 when none), leaving the kind
  // cleared so it runs once; the result is pending (-10) meanwhile.
  TExternalCommand Take();
  bool HasPending() const;
  // Listener: stores the result and wakes the caller.
  void Finish(int32_t result);

  TWindowsEvent SendEvent;

 private:
  mutable std::mutex mutex_;
  TExternalCommand command_;
  int32_t result_ = kExternalCommandPending;
};

}  // namespace vx
