// The external command block of a virtual server: how a TCP query or web
// thread hands work to the server's listener thread, so that every change to
// connected players and channels is made, and announced, on that one thread.
//
// Caller side (RunExternalCommand, under the server's ServerLock): Post()
// the command, which hands back a ticket, wake the packet buffer, then
// WaitResult() for that ticket. Listener side: on beExternal, Take() each
// pending command with its ticket, run it, Finish() it with the ticket and
// its result, which sets SendEvent.
//
// Why tickets: a caller gives up after its wait (5000 ms for the query), but
// the listener may be busy with that command and finish it later, or not
// have reached it yet. Such a command still runs when the listener gets to
// it, in the order posted; its result is dropped, because the caller that
// posted it is gone and a later caller must only ever read the result of
// its own command. Commands that wait meanwhile queue up behind it.
//
// Locking: the block's own mutex guards the queue, the ticket being waited
// for and its result, so a caller that timed out and a listener still
// working on its command never touch them at once. The ServerLock around
// the caller side keeps at most one caller waiting at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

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
// Result before the operation has set one, and of a command whose caller
// stopped waiting for it.
constexpr int32_t kExternalCommandPending = -10;

struct TExternalCommand {
  uint8_t Kind = eckNone;
  std::string Text1;  // at most 255
  std::string Text2;  // at most 255
  int32_t Int1 = 0;
  int32_t Int2 = 0;
  uint8_t Privilege = 0;  // a PlayerPrivileges bit set
  // The session key of the player named by Int1 when the caller looked the
  // player up; 0 when it did not. Player ids start at 1 again once a server
  // is empty, so the id alone may name somebody who logged in after the
  // caller looked; the listener acts only on the player with both.
  uint32_t ConnectionID = 0;
};

class TExternalCommandBlock {
 public:
  // Commands that may wait for the listener at once; a listener that does
  // not answer at all must not collect an endless queue.
  static constexpr size_t kMaxPending = 32;

  // Caller: queues a command (texts cut to 255) and returns its ticket; 0
  // when the queue is full, in which case nothing was queued.
  uint64_t Post(const TExternalCommand& command);
  // Caller: waits up to `ms` for the result of the command with `ticket`.
  // On time-out the command is left to the listener, its result will be
  // dropped, and kExternalCommandPending is returned.
  int32_t WaitResult(uint64_t ticket, int64_t ms);

  // Listener: the oldest pending command and its ticket; false when none.
  bool Take(TExternalCommand& command, uint64_t& ticket);
  bool HasPending() const;
  // Listener: the result of the command with `ticket`; wakes its caller if
  // it still waits, otherwise the result is dropped.
  void Finish(uint64_t ticket, int32_t result);

  // Set by the listener each time it finishes a command.
  TWindowsEvent SendEvent;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<uint64_t, TExternalCommand>> pending_;
  uint64_t lastTicket_ = 0;
  // The ticket whose caller waits (0: nobody waits), and its result once
  // the listener finished it.
  uint64_t waiting_ = 0;
  bool finished_ = false;
  int32_t result_ = kExternalCommandPending;
};

}  // namespace vx
