// TChannels: the channel tree of one virtual server.
//
// Holds the server's channels (top-level channels and one level of
// subchannels below channels marked cfHierarchical), hands out their run-time
// ids, keeps per channel the players in it and the cache of their channel
// privileges, and reads and writes the rows of vx2_channels and
// vx2_channel_privileges through the storage scripts.
//
// TChannels never sends anything to clients. An operation that changes
// several channels (AddChannel, AddChannelID, DeleteChannelTree,
// UpdateSubChannels) lists the ids it touched in ChangedIDs; the caller reads
// them afterwards, still under the lock, and sends one notification per id.
//
// Locking: Section guards everything here: the list, every channel record,
// their privilege caches and player lists, LastID and ChangedIDs. Like the
// player registry, operations do NOT take it themselves: the caller holds it
// (TChannelsLock) across every use, registry lock first, and the operations
// say so with REQUIRES, which the thread-safety build checks. The listener
// holds both locks for the whole handling of an event; query and web threads
// take them the same way. Holding the lock across several calls is what
// keeps a record pointer valid and ChangedIDs meaningful. Section is
// re-entrant because threads that hold it call helpers that take it again;
// within one function the lock is taken once. Inside Section only the
// storage lock (and the log's) is ever taken; never call into TChannels
// while holding the storage lock.
//
// Failures: every public operation catches, logs one line
// "SID: <id> <operation> Exception: <class>.<message>" in category "CHANNEL"
// and returns its neutral value (nullptr, -1, false, 0 privileges;
// rcSubchannelNoPassword for the two add operations, rcChannelIdMissing for
// DeleteChannelTree).
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "base/multi_list.h"
#include "base/result_codes.h"
#include "base/thread_annotations.h"
#include "model/channel.h"
#include "model/client.h"
#include "model/clients.h"

namespace vx {

class TCustomStorage;

class TChannels {
 public:
  // `storage` is shared with the rest of the virtual server and must outlive
  // this object; nullptr means "no database" (nothing is read or written).
  TChannels(int32_t serverID, TCustomStorage* storage);
  // Frees every channel with its privilege entries.
  ~TChannels();
  TChannels(const TChannels&) = delete;
  TChannels& operator=(const TChannels&) = delete;

  // A new zero-filled record; nullptr (logged) on failure.
  static TChannelPtr NewChannel();
  // Frees the record and leaves `channel` empty. The channel must hold no
  // players (they are not touched).
  static void FreeAndClearChannel(TChannelPtr& channel);

  // Adds a new channel under the next free id and, when it is registered,
  // stores it. A subchannel is registered exactly when its parent is. Takes
  // the record in every case: on refusal it is freed.
  // Returns the id or a refusal (a negative TResultCode):
  // rcSubchannelNoPassword for a password on a subchannel (also any
  // failure), rcChannelExists for an empty or taken name,
  // rcParentChannelMissing, rcParentIsSubchannel, rcChannelNotHierarchical.
  int32_t AddChannel(TChannelPtr channel) REQUIRES(section_);
  // Adds a channel under the id already in the record (external commands).
  // Never writes the database. rcBadArgument for an id <= 0,
  // rcChannelExists for a used id, and the parent refusals of AddChannel.
  int32_t AddChannelID(TChannelPtr channel) REQUIRES(section_);
  // Adds the built-in "Default" channel; returns AddChannel's result.
  int32_t CreateDefaultChannel() REQUIRES(section_);
  // Reads the registered channels (at most 1000) from the database; an empty
  // table gets a new default channel, and a stored tree without a default
  // channel gives the flag to its first top-level channel (stored so). True
  // when any channel exists after.
  bool LoadChannels() REQUIRES(section_);

  // Lookups return records owned by this object; valid while Lock is held
  // and the channel is not deleted.
  TChannel* GetChannel(int32_t id) REQUIRES(section_);
  // First channel whose name equals `name` without regard to letter case and
  // whose ParentID is `parentID`; -1 accepts any parent.
  TChannel* GetChannelByName(std::string_view name, int32_t parentID) REQUIRES(section_);
  // As GetChannelByName, but -1 accepts only top-level channels.
  TChannel* ExistsChannelName(std::string_view name, int32_t parentID) REQUIRES(section_);
  // Id of the first channel with cfDefault, or -1.
  int32_t GetDefaultChannel() REQUIRES(section_);
  TChannel* GetDefaultChannelAsPointer() REQUIRES(section_);
  void SetDefaultChannelMaxUsers(uint16_t count) REQUIRES(section_);
  // The parent of channel `id`; nullptr for a top-level or unknown channel.
  TChannel* GetMainChannel(int32_t id) REQUIRES(section_);
  // `id` when top-level, its parent's id when a subchannel, -1 when unknown.
  int32_t GetTopChannelId(int32_t id) REQUIRES(section_);
  // Both channels exist and share their top-level channel.
  bool SameChannelTree(int32_t id1, int32_t id2) REQUIRES(section_);
  bool HasSubChannels(const TChannel* channel) REQUIRES(section_);

  // Deletes a channel, a top-level one with all its subchannels (listed in
  // ChangedIDs before the channel), from the list and the database. Does not
  // look at players: callers refuse a non-empty tree first. rcOK, or
  // rcChannelIdMissing for an unknown id, rcDefaultChannelUndeletable when
  // the tree holds the default channel.
  TResultCode DeleteChannelTree(int32_t id) REQUIRES(section_);
  // Pushes a top-level channel's flags down to its subchannels and stores or
  // removes them as the parent now is registered or not; ChangedIDs lists
  // the subchannels.
  void UpdateSubChannels(TChannel* channel) REQUIRES(section_);

  // Writes the channel's row (insert when DBID is 0, else update); nothing
  // while loading.
  void SaveChannel(TChannel* channel) REQUIRES(section_);
  // Deletes the channel's row (and its privilege rows) and sets DBID to 0.
  void RemoveChannelFromDB(TChannel* channel) REQUIRES(section_);
  // Clears the stored auto-operator and auto-voice flags of the channel.
  void RemoveModeratedAttribs(TChannel* channel) REQUIRES(section_);
  // For the channel and its subchannels: RemoveModeratedAttribs, then keeps
  // only channel admin in every cached privilege entry.
  void ClearModeratedChannelAttribs(TChannel* channel) REQUIRES(section_);

  // The channel's player list (records owned by the registry).
  void ClientJoinedChannel(TChannel* channel, TClient* client) REQUIRES(section_);
  void ClientLeftChannel(TChannel* channel, TClient* client) REQUIRES(section_);
  void ClearChannelClientLists(int32_t playerID) REQUIRES(section_);

  // The player's privileges in the channel: the cached entry, else (for a
  // registered player in a registered channel) the stored row, which is then
  // cached. Auto-operator reads as operator too, auto-voice as voice.
  uint16_t GetChannelAttribs(TChannel* channel, const TClient* client) REQUIRES(section_);
  // Caches the player's ChannelPrivileges for the channel and stores them
  // when both player and channel are registered.
  void SetChannelAttribs(TChannel* channel, const TClient* client) REQUIRES(section_);
  void ClearChannelAttribs(int32_t playerID) REQUIRES(section_);
  // The stored privileges (channel admin, auto-operator, auto-voice) of a
  // registered player; 0 when none or either side is not stored.
  uint16_t ReadChannelPrivilege(const TChannel* channel, const TClient* client) REQUIRES(section_);
  // Stores channel admin, auto-operator and auto-voice of account
  // `accountID`; removes the row when none of them is set.
  void WriteChannelPrivilege(const TChannel* channel, int32_t accountID, uint16_t privileges) REQUIRES(section_);
  // Stores the cached privileges of a registered player in every registered
  // channel.
  void UpdatePlayerChannelAttribs(const TClient* client) REQUIRES(section_);
  // Stores the cached privileges of every connected registered player of a
  // registered channel. REQUIRES: the caller holds `clients`' lock (taken
  // before this object's lock).
  void UpdateChannelAttribs(TChannel* channel, TClients& clients) REQUIRES(section_, clients.Section());

  void Lock() ACQUIRE(section_) { section_.Lock(); }
  void Unlock() RELEASE(section_) { section_.Unlock(); }
  // Some thread holds the lock (a snapshot, for diagnostics and tests).
  bool Locked() const { return section_.Locked(); }
  // The lock itself, for REQUIRES on the functions of other classes that run
  // with it held.
  TRecursiveMutex& Section() RETURN_CAPABILITY(section_) { return section_; }

  int32_t ServerID() const { return serverID_; }
  int32_t LastID() const REQUIRES(section_) { return lastID_; }
  bool Loading() const REQUIRES(section_) { return loading_; }

  // Channel records keyed by ID, in insertion order; owned (freed in the
  // destructor). Read under Lock.
  TMultiList<TChannel> Channels GUARDED_BY(section_){16};
  // Ids of the channels touched by the last AddChannel, AddChannelID,
  // DeleteChannelTree or UpdateSubChannels. Read under Lock.
  std::vector<int32_t> ChangedIDs GUARDED_BY(section_);
  // Codec of the default channel that CreateDefaultChannel makes; set by the
  // virtual server right after construction.
  uint16_t DefaultCodec = 0;

 private:
  // Internal steps: run under Section, throw on failure.
  int32_t DoAddChannel(TChannelPtr channel) REQUIRES(section_);
  int32_t DoCreateDefaultChannel() REQUIRES(section_);
  TResultCode CheckParent(const TChannel& channel) const REQUIRES(section_);
  void MoveDefaultFlag(const TChannel& newDefault) REQUIRES(section_);
  // `parentID` -1 means any parent, or only top-level channels when
  // `minusOneIsTopLevel`.
  TChannel* FindByName(std::string_view name, int32_t parentID, bool minusOneIsTopLevel) const REQUIRES(section_);
  TChannel* FindDefault() const REQUIRES(section_);
  void DoSaveChannel(TChannel& channel) REQUIRES(section_);
  void DoRemoveChannelFromDB(TChannel& channel) REQUIRES(section_);
  void DoRemoveModeratedAttribs(TChannel& channel) REQUIRES(section_);
  uint16_t DoReadChannelPrivilege(const TChannel& channel, const TClient& client) REQUIRES(section_);
  void DoWriteChannelPrivilege(const TChannel& channel, int32_t accountID, uint16_t privileges) REQUIRES(section_);
  void RemoveAndFree(int32_t id) REQUIRES(section_);
  void LoadRows() REQUIRES(section_);
  // After a load that found no default channel.
  void RecoverDefaultChannel() REQUIRES(section_);

  void LogException(const char* operation, const std::exception& e) const;
  void LogUnknownException(const char* operation) const;
  // Runs `body` (the caller holds Section); logs any exception with `operation` and then
  // returns `neutral`.
  template <typename R, typename F>
  R Guarded(const char* operation, R neutral, F&& body) REQUIRES(section_);
  template <typename F>
  void Guarded(const char* operation, F&& body) REQUIRES(section_);

  const int32_t serverID_;
  TCustomStorage* const storage_;
  TRecursiveMutex section_;
  int32_t lastID_ GUARDED_BY(section_) = 0;
  bool loading_ GUARDED_BY(section_) = false;
};

// Holds a TChannels lock for a scope.
class SCOPED_CAPABILITY TChannelsLock {
 public:
  explicit TChannelsLock(TChannels& channels) ACQUIRE(channels.Section()) : channels_(channels) { channels_.Lock(); }
  ~TChannelsLock() RELEASE() { channels_.Unlock(); }
  TChannelsLock(const TChannelsLock&) = delete;
  TChannelsLock& operator=(const TChannelsLock&) = delete;

 private:
  TChannels& channels_;
};

}  // namespace vx
