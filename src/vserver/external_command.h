// The external command block of a virtual server: how a TCP query or web
// thread hands work to the server's listener thread, so that every change to
// connected players and channels is made, and announced, on that one thread.
// A command is one struct per kind, with the fields that kind needs, held in
// the TExternalCommand variant; the listener runs it by std::visit.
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
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result_codes.h"
#include "base/thread_annotations.h"
#include "model/channel.h"
#include "transport/sync_event.h"

namespace vx {

// Kinds the listener understands; each command below keeps its number.
enum TExternalCommandKind : uint8_t {
  eckNone = 0,
  eckMoveClientToChannel = 3,
  eckKickPlayer = 4,
  eckKickPlayerSilent = 5,
  eckNotifyChangedServerProperties = 8,
  eckCheckServerOK = 9,
  eckSetUserPrivilege = 10,
  eckSetChannel = 11,
  eckKickPlayerFromChannel = 12,
  eckCreateChannel = 13,
  eckEditChannel = 14,
  eckDeleteChannel = 15,
};

// Result of kind 9 while the listener runs.
constexpr int32_t kCheckServerOKResult = 815;

// About `connectionID` in the commands that name a player: the session key
// of that player when the caller looked the player up; 0 when it did not.
// Player ids start at 1 again once a server is empty, so the id alone may
// name somebody who logged in after the caller looked; the listener acts
// only on the player with both.

// Moves a player into a channel, as an administrator: no permission,
// password or capacity checks.
struct TMoveClientToChannel {
  static constexpr TExternalCommandKind kKind = eckMoveClientToChannel;
  int32_t channelID = 0;
  int32_t playerID = 0;
};

// Kicks a player from the server, announced to the server administrators
// with the kicker's name and the reason, which the player is shown too.
struct TKickPlayer {
  static constexpr TExternalCommandKind kKind = eckKickPlayer;
  int32_t playerID = 0;
  uint32_t connectionID = 0;
  std::string reason;  // at most 255
  std::string kicker;  // at most 255
};

// Sends a player away without an announcement, as if it had left with
// `reason` as its text.
struct TKickPlayerSilent {
  static constexpr TExternalCommandKind kKind = eckKickPlayerSilent;
  int32_t playerID = 0;
  uint32_t connectionID = 0;
  std::string reason;  // at most 255
};

// The stored server settings and permissions changed: the listener reloads
// the permissions and tells every player.
struct TNotifyChangedServerProperties {
  static constexpr TExternalCommandKind kKind = eckNotifyChangedServerProperties;
};

// Liveness check: answered with kCheckServerOKResult.
struct TCheckServerOK {
  static constexpr TExternalCommandKind kKind = eckCheckServerOK;
};

// Gives a player exactly the privileges of `privileges` (a PlayerPrivileges
// bit set) among server admin, allowed to register and channel sticky.
struct TSetUserPrivilege {
  static constexpr TExternalCommandKind kKind = eckSetUserPrivilege;
  int32_t playerID = 0;
  uint32_t connectionID = 0;
  uint8_t privileges = 0;
};

// Makes a top-level channel "registered" or "unregistered" (any letter
// case; any other text is refused by the listener).
struct TSetChannel {
  static constexpr TExternalCommandKind kKind = eckSetChannel;
  int32_t channelID = 0;
  std::string registration;  // at most 255
};

// Kicks a player out of its channel into the default channel, announced as
// a voice kick from the channel with `reason`. The kicker is an
// administrator: a server admin (`kicker` names it in the log) that takes
// away the player's privileges in that channel as far as the server-admin
// group may revoke them, or with `allRights` (a superadmin) all of them.
struct TKickPlayerFromChannel {
  static constexpr TExternalCommandKind kKind = eckKickPlayerFromChannel;
  int32_t playerID = 0;
  uint32_t connectionID = 0;
  std::string reason;  // at most 255
  std::string kicker;  // at most 255
  bool allRights = false;
};

// The administrator who asks for a channel change (kinds 13 to 15). The
// listener checks its rights as the voice commands check a player's: it
// counts as a player with `privileges` (PlayerPrivileges bits) and no
// channel privileges, and the log names it by `name`. The notices name the
// server as the actor.
struct TChannelAdministrator {
  uint16_t privileges = 0;
  std::string name;  // at most 29
};

// Creates a channel as the voice command does, top level (`parentID` -1)
// or under a top-level channel. Texts are cut to what a channel keeps.
struct TCreateChannel {
  static constexpr TExternalCommandKind kKind = eckCreateChannel;
  TChannelAdministrator by;
  int32_t parentID = -1;
  uint16_t flags = 0;
  uint16_t codec = 0;
  uint16_t maxUsers = 0;
  std::string name;
  std::string topic;
  std::string description;
  std::string password;
};

// Changes what differs of a channel's values, each as its voice command
// does; a value left out stays. All rights are checked before the first
// change. `flags` holds the wanted moderated, subchannels and default bits
// (kEditableChannelFlags); the others stay as they are.
struct TEditChannel {
  static constexpr TExternalCommandKind kKind = eckEditChannel;
  TChannelAdministrator by;
  int32_t channelID = 0;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<std::string> description;
  std::optional<std::string> password;  // "" removes it
  std::optional<uint16_t> maxUsers;
  std::optional<uint16_t> flags;
  std::optional<uint16_t> codec;
};
// The channel flags TEditChannel sets: moderated, hierarchical, default.
constexpr uint16_t kEditableChannelFlags = cfModerated | cfHierarchical | cfDefault;

// Destroys a channel and its subchannels as the voice command does.
struct TDeleteChannel {
  static constexpr TExternalCommandKind kKind = eckDeleteChannel;
  TChannelAdministrator by;
  int32_t channelID = 0;
};

using TExternalCommand =
    std::variant<TMoveClientToChannel, TKickPlayer, TKickPlayerSilent, TNotifyChangedServerProperties, TCheckServerOK,
                 TSetUserPrivilege, TSetChannel, TKickPlayerFromChannel, TCreateChannel, TEditChannel, TDeleteChannel>;

// The kind number of a command.
TExternalCommandKind KindOf(const TExternalCommand& command);

class TExternalCommandBlock {
 public:
  // Commands that may wait for the listener at once; a listener that does
  // not answer at all must not collect an endless queue.
  static constexpr size_t kMaxPending = 32;

  // Caller: queues a command (texts cut to 255, a channel's texts to what a
  // channel keeps) and returns its ticket; 0 when the queue is full, in
  // which case nothing was queued.
  uint64_t Post(const TExternalCommand& command) EXCLUDES(mutex_);
  // Caller: waits up to `ms` for the result of the command with `ticket`.
  // On time-out the command is left to the listener, its result will be
  // dropped, and rcTimedOut is returned.
  int32_t WaitResult(uint64_t ticket, int64_t ms) EXCLUDES(mutex_);

  // Listener: the oldest pending command and its ticket; false when none.
  bool Take(TExternalCommand& command, uint64_t& ticket) EXCLUDES(mutex_);
  bool HasPending() const EXCLUDES(mutex_);
  // Listener: the result of the command with `ticket`; wakes its caller if
  // it still waits, otherwise the result is dropped.
  void Finish(uint64_t ticket, int32_t result) EXCLUDES(mutex_);

  // Set by the listener each time it finishes a command.
  TWindowsEvent SendEvent;

 private:
  // A leaf lock: guards the queue and the waiting caller's state, never held
  // while waiting on SendEvent.
  mutable TMutex mutex_;
  std::deque<std::pair<uint64_t, TExternalCommand>> pending_ GUARDED_BY(mutex_);
  uint64_t lastTicket_ GUARDED_BY(mutex_) = 0;
  // The ticket whose caller waits (0: nobody waits), and its result once
  // the listener finished it.
  uint64_t waiting_ GUARDED_BY(mutex_) = 0;
  bool finished_ GUARDED_BY(mutex_) = false;
  int32_t result_ GUARDED_BY(mutex_) = rcTimedOut;
};

}  // namespace vx
