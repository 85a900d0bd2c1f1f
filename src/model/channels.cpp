/*
 * Keeps one virtual server's channel tree in memory, at most two levels deep, and mirrors
 * registered channels and the players' channel privileges in the database. Most public methods
 * hand their work as a lambda to Guarded, which turns an exception into a log line and a neutral
 * result, while the Do... helpers let exceptions pass. The bodies need section_ and Guarded does
 * not take it, so it must be held before the call. While LoadChannels reads rows, loading_ keeps
 * DoSaveChannel from writing them back. Adding, deleting and updating trees leave affected ids in
 * ChangedIDs, which the next such call clears.
 */
#include "model/channels.h"

#include <string>
#include <unordered_map>

#include "base/byte_io.h"
#include "base/errors.h"
#include "base/result_codes.h"
#include "base/text.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/paths.h"
#include "storage/custom_storage.h"
#include "storage/script.h"

namespace vx {

namespace {

// At most this many channels are read from the database; the voice protocol
// refuses new channels a little above it.
constexpr size_t kMaxLoadedChannels = 1000;

bool IsRegisteredPlayer(const TClient& client) { return (client.PlayerPrivileges & ppRegistered) != 0; }

// Auto-operator means operator and auto-voice means voice wherever
// privileges are read.
uint16_t WithImpliedPrivileges(uint16_t privileges) {
  // Tests the stored "auto" bit and adds the live one, so cpAutoVoice alone comes back as
  // cpAutoVoice | cpVoice. Applying it twice changes nothing, which lets GetChannelAttribs run it
  // on cached values too.
  if (privileges & cpAutoOperator) privileges |= cpOperator;
  if (privileges & cpAutoVoice) privileges |= cpVoice;
  return privileges;
}

void SetHasPasswordFlag(TChannel& channel) {
  // The flag is derived from Password, so this has to run after every step that sets or cuts the
  // password.
  if (channel.Password.empty())
    channel.Flags &= static_cast<uint16_t>(~cfHasPassword);
  else
    channel.Flags |= cfHasPassword;
}

// The cast is needed because ~ works on int. With Flags 26 (cfModerated | cfHierarchical |
// cfDefault) and flags 24 (the last two), 2 remains, which is cfModerated.
void ClearFlags(TChannel& channel, uint16_t flags) { channel.Flags &= static_cast<uint16_t>(~flags); }

// A subchannel is stored exactly when its parent is: under a registered
// parent it is registered, under an unregistered one it is not. A stored
// row under a parent that has none would point nowhere and never load.
void TakeParentsRegistration(TChannel& sub, const TChannel& parent) {
  // Overrides whatever the caller chose for the subchannel. DoAddChannel relies on this running
  // before its IsRegistered() test, which decides whether a row is written.
  if (parent.IsRegistered())
    ClearFlags(sub, cfUnregistered);
  else
    sub.Flags |= cfUnregistered;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle, locking, logging

TChannels::TChannels(int32_t serverID, TCustomStorage* storage) : serverID_(serverID), storage_(storage) {}

// Takes section_ itself, unlike the methods that expect it held. Nothing may escape from a
// destructor, as that would end the process, hence the catch. The channels are owned by the list
// and freed here; the players listed in them are not.
TChannels::~TChannels() {
  try {
    TLockGuard<TRecursiveMutex> guard(section_);
    Channels.FreeAll();
  } catch (const std::exception& e) {
    LogException("Destroy", e);
  }
}

void TChannels::LogException(const char* operation, const std::exception& e) const {
  Log(LMTERROR, LMDALL, "CHANNEL",
      "SID: " + std::to_string(serverID_) + " " + operation + " Exception: " + DescribeException(e));
}

void TChannels::LogUnknownException(const char* operation) const {
  Log(LMTERROR, LMDALL, "CHANNEL",
      "SID: " + std::to_string(serverID_) + " " + operation + " Exception: Exception.unknown error");
}

// Runs body and returns its result, or logs and returns neutral when it throws. Changes made
// before the throw are not rolled back. R is deduced from neutral as well, which is why callers
// cast, for example, rcSubchannelNoPassword to int32_t: the enum type would not match a body that
// returns an id.
template <typename R, typename F>
R TChannels::Guarded(const char* operation, R neutral, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    LogException(operation, e);
  } catch (...) {
    // Reached for thrown objects that do not derive from std::exception, which carry no text to
    // log.
    LogUnknownException(operation);
  }
  return neutral;
}

// For bodies without a result: wraps body in one that returns a dummy 0, so the catch logic exists
// only in the value-returning overload.
template <typename F>
void TChannels::Guarded(const char* operation, F&& body) {
  Guarded<int>(operation, 0, [&]() REQUIRES(section_) {
    body();
    return 0;
  });
}

// Returns null when the record cannot be made. A caller may pass that null straight on, since
// DoAddChannel and AddChannelID answer it with rcBadArgument.
TChannelPtr TChannels::NewChannel() {
  try {
    return std::make_unique<TChannel>();
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "CHANNEL", std::string("NewChannel Exception: ") + DescribeException(e));
    return nullptr;
  }
}

// For a record still owned by its maker. One that was added belongs to the list and has to go
// through DeleteChannelTree instead.
void TChannels::FreeAndClearChannel(TChannelPtr& channel) {
  try {
    channel.reset();
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "CHANNEL", std::string("FreeAndClearChannel Exception: ") + DescribeException(e));
  }
}

// ---------------------------------------------------------------------------
// Adding channels

TResultCode TChannels::CheckParent(const TChannel& channel) const {
  // -1 marks a top-level channel, which needs no parent. For the others the checks below keep the
  // tree at two levels: if channel 7 lies under 4, a new channel with ParentID 7 gets
  // rcParentIsSubchannel.
  if (channel.ParentID == -1) return rcOK;
  const TChannel* parent = Channels.Find(channel.ParentID);
  if (!parent) return rcParentChannelMissing;
  if (parent->ParentID != -1) return rcParentIsSubchannel;
  if ((parent->Flags & cfHierarchical) == 0) return rcChannelNotHierarchical;
  return rcOK;
}

// Scans the whole list, subchannels included, and returns the first channel with the flag, or
// null. Callers have to handle null, for instance before recovery has run.
TChannel* TChannels::FindDefault() const {
  for (size_t i = 0; i < Channels.Count(); ++i)
    if (Channels.Item(i)->Flags & cfDefault) return Channels.Item(i);
  return nullptr;
}

// Keeps at most one default channel. Both add methods call it before Channels.Add, while the new
// record is not yet in the list, so FindDefault can only find the old holder. Called afterwards,
// it might find the new channel first and leave the old flag in place. Only the record in memory
// changes here; its id goes to ChangedIDs.
void TChannels::MoveDefaultFlag(const TChannel& newDefault) {
  if ((newDefault.Flags & cfDefault) == 0) return;
  TChannel* old = FindDefault();
  if (!old || old == &newDefault) return;
  ClearFlags(*old, cfDefault);
  ChangedIDs.push_back(old->ID);
}

// Returns the new channel's id, or the result code of the first check that fails. The checks come
// before any change to the tree, and a refused record is freed with the pointer that was passed
// in.
int32_t TChannels::DoAddChannel(TChannelPtr channel) {
  ChangedIDs.clear();
  if (!channel) return rcBadArgument;
  TChannel& c = *channel;
  if (c.ParentID != -1 && !c.Password.empty()) return rcSubchannelNoPassword;
  // An empty name is refused with the same code as a taken one. Names need to differ only among
  // channels with the same parent, so two parents may each have a subchannel called "Talk".
  if (c.Name.empty() || FindByName(c.Name, c.ParentID, true)) return rcChannelExists;
  if (TResultCode refusal = CheckParent(c); refusal != rcOK) return refusal;

  // CheckParent has just found the parent, so the result of Find can be used without a null test.
  if (c.ParentID != -1) {
    const TChannel& parent = *Channels.Find(c.ParentID);
    // Moderation is only added here: under an unmoderated parent a subchannel keeps the
    // cfModerated flag it came with.
    if (parent.Flags & cfModerated) c.Flags |= cfModerated;
    ClearFlags(c, cfDefault | cfHierarchical);
    c.Codec = parent.Codec;
    TakeParentsRegistration(c, parent);
  }
  c.Password = CutText(c.Password, kChannelPasswordMax);
  SetHasPasswordFlag(c);

  c.Created = Now();
  // LastID never goes back; ids that AddChannelID took are skipped so that
  // every channel keeps a key of its own.
  do ++lastID_;
  while (Channels.Exists(lastID_));
  // With lastID_ at 5 and id 6 already taken by AddChannelID, the loop passes 6 and the new
  // channel becomes 7. Refused channels use up no id, because the checks come first.
  c.ID = lastID_;

  // Store first: a channel whose row could not be written is not added, and
  // the current default keeps its flag.
  if (c.IsRegistered()) DoSaveChannel(c);
  MoveDefaultFlag(c);
  // The list takes the bare pointer first and the unique_ptr lets go only afterwards, so the
  // record is still freed if Add throws.
  Channels.Add(channel.get(), c.ID);
  return channel.release()->ID;
}

int32_t TChannels::AddChannel(TChannelPtr channel) {
  return Guarded("AddChannel", static_cast<int32_t>(rcSubchannelNoPassword),
                 [&]() REQUIRES(section_) { return DoAddChannel(std::move(channel)); });
}

// Adds a channel under an id chosen by the caller, which must be positive and free. In contrast to
// DoAddChannel it does not compare names, does not pass on the parent's moderation, leaves lastID_
// alone and writes no row; a caller who wants the channel stored has to save it.
int32_t TChannels::AddChannelID(TChannelPtr channel) {
  return Guarded("AddChannelID", static_cast<int32_t>(rcSubchannelNoPassword), [&]() REQUIRES(section_) -> int32_t {
    ChangedIDs.clear();
    if (!channel || channel->ID <= 0) return rcBadArgument;
    TChannel& c = *channel;
    if (c.ParentID != -1 && !c.Password.empty()) return rcSubchannelNoPassword;
    if (Channels.Exists(c.ID)) return rcChannelExists;
    if (TResultCode refusal = CheckParent(c); refusal != rcOK) return refusal;
    if (c.ParentID != -1) {
      const TChannel& parent = *Channels.Find(c.ParentID);
      // Only cfHierarchical goes; cfDefault stays, so here a subchannel can become the default
      // channel. DeleteChannelTree checks for that case.
      ClearFlags(c, cfHierarchical);
      c.Codec = parent.Codec;
      TakeParentsRegistration(c, parent);
    }
    c.Password = CutText(c.Password, kChannelPasswordMax);
    SetHasPasswordFlag(c);
    MoveDefaultFlag(c);
    c.Created = Now();
    Channels.Add(channel.get(), c.ID);
    return channel.release()->ID;
  });
}

// Flags holds only cfDefault, so the channel counts as registered, and with DBID 0 DoAddChannel
// inserts a new row for it unless loading_ is set or there is no storage. Without cfHierarchical
// it takes no subchannels.
int32_t TChannels::DoCreateDefaultChannel() {
  TChannelPtr c = std::make_unique<TChannel>();
  c->Flags = cfDefault;
  c->Codec = DefaultCodec;
  c->ParentID = -1;
  c->Name = "Default";
  c->Topic = "Default";
  c->Description = "Default Channel";
  c->MaxUsers = 32000;
  c->Order = 0;
  c->DBID = 0;
  c->DBParentID = -1;
  return DoAddChannel(std::move(c));
}

int32_t TChannels::CreateDefaultChannel() {
  return Guarded("CreateDefaultChannel", -1, [&]() REQUIRES(section_) { return DoCreateDefaultChannel(); });
}

// ---------------------------------------------------------------------------
// Loading

bool TChannels::LoadChannels() {
  // Resets loading_ on every way out, exceptions included. If it stayed set, DoSaveChannel would
  // silently skip all later saves.
  struct LoadingFlag {
    bool& flag;
    explicit LoadingFlag(bool& f) : flag(f) { flag = true; }
    ~LoadingFlag() { flag = false; }
  };
  bool loaded = false;
  try {
    LoadingFlag loading(loading_);
    LoadRows();
    loaded = true;
  } catch (const std::exception& e) {
    LogException("LoadChannels", e);
  }
  // Whatever was loaded before a failure stays.
  if (loaded && !FindDefault()) {
    try {
      RecoverDefaultChannel();
    } catch (const std::exception& e) {
      LogException("LoadChannels", e);
    }
  }
  // Reports whether there are channels, not whether the load went through: a load that broke off
  // after 10 channels still returns true.
  return Channels.Count() > 0;
}

void TChannels::RecoverDefaultChannel() {
  // Players who ask for no channel, or for one they may not enter, land in
  // the default channel; without one every such login would fail. The first
  // top-level channel takes the flag and is stored with it, or, when none
  // was loaded, a default channel is made as on an empty database.
  TChannel* first = nullptr;
  // The extra !first condition ends the search at the first match in list order.
  for (size_t i = 0; i < Channels.Count() && !first; ++i)
    if (Channels.Item(i)->ParentID == -1) first = Channels.Item(i);
  // No top-level channel also means no subchannels, since those need a loaded parent. The name
  // "Default" is therefore free and the add is not refused for it.
  if (!first) {
    DoCreateDefaultChannel();
    Log(LMTWARNING, LMDALL, "CHANNEL",
        "SID: " + std::to_string(serverID_) + " no default channel stored, a new default channel was made");
    return;
  }
  first->Flags |= cfDefault;
  // A channel that came from a row has its DBID, so this rewrites that row instead of inserting
  // another.
  DoSaveChannel(*first);
  Log(LMTWARNING, LMDALL, "CHANNEL",
      "SID: " + std::to_string(serverID_) + " no default channel stored, channel \"" + first->Name +
          "\" is the default channel now");
}

void TChannels::LoadRows() {
  if (!storage_) {
    loading_ = false;
    DoCreateDefaultChannel();
    return;
  }
  // The storage lock stays held until every row is in the tree.
  TScript script(*storage_, "read_channels.sql");
  TStorageContainerPtr rows = script.BindInt(":iServerID", serverID_).Open();
  // A null result is taken as "no channels stored". The default channel is then saved through a
  // second TScript while this one still holds the storage lock, which works only because the same
  // thread may take that lock again.
  if (!rows) {
    loading_ = false;  // the new default channel is written to the database
    DoCreateDefaultChannel();
    return;
  }

  // Pass 1: top-level channels, in row order. A later default row takes the
  // flag from an earlier one (AddChannel moves it).
  for (int i = 0; i < rows->RecordCount() && Channels.Count() < kMaxLoadedChannels; ++i) {
    // The limit counts channels in the tree, not rows read, so refused rows do not use it up.
    const TStorageRow& row = rows->Row(static_cast<size_t>(i));
    if (row.FieldByName("i_channel_parent_id").AsInteger() != -1) continue;
    TChannelPtr c = std::make_unique<TChannel>();
    c->Created = row.FieldByName("dt_channel_created").AsDateTime();
    // Trimmed before it is cut, so a password of blanks only counts as none and cfHasPassword
    // stays clear.
    c->Password = CutText(Trim(row.FieldByName("s_channel_password").AsString()), kChannelPasswordMax);
    // The casts keep the low 16 bits: a stored 70000 becomes 4464, and -1 becomes 65535.
    c->MaxUsers = static_cast<uint16_t>(row.FieldByName("i_channel_maxusers").AsInteger());
    c->Order = static_cast<uint16_t>(row.FieldByName("i_channel_order").AsInteger());
    c->Description = row.FieldByName("s_channel_description").AsString();
    c->Topic = row.FieldByName("s_channel_topic").AsString();
    c->Name = CutText(row.FieldByName("s_channel_name").AsString(), kChannelNameMax);
    c->ParentID = -1;
    c->Codec = static_cast<uint16_t>(row.FieldByName("i_channel_codec").AsInteger());
    // Links the record to its row. DoSaveChannel treats 0 as "not stored" and would insert a
    // duplicate at the next save.
    c->DBID = row.FieldByName("i_channel_id").AsInteger();
    c->DBParentID = -1;
    // Starting from 0 leaves cfUnregistered clear: a channel that has a row is registered.
    c->Flags = 0;
    if (row.FieldByName("b_channel_flag_moderated").AsBoolean()) c->Flags |= cfModerated;
    if (row.FieldByName("b_channel_flag_hierarchical").AsBoolean()) c->Flags |= cfHierarchical;
    if (row.FieldByName("b_channel_flag_default").AsBoolean()) c->Flags |= cfDefault;
    SetHasPasswordFlag(*c);
    DoAddChannel(std::move(c));  // a refused row (duplicate name) is dropped
  }

  // Pass 2: subchannels whose parent row is in the result and was loaded.
  // They take everything that makes up a channel's behaviour from the parent;
  // their own flag, codec and password columns are not used.
  std::unordered_map<int32_t, int> rowByDBID;
  // Walks backwards so that, should an id occur twice, the earliest row is the last one written to
  // the map and wins.
  for (int i = rows->RecordCount() - 1; i >= 0; --i)
    rowByDBID[rows->Row(static_cast<size_t>(i)).FieldByName("i_channel_id").AsInteger()] = i;
  // Shares the limit with pass 1: if 1000 top-level channels were loaded, no subchannel is.
  for (int i = 0; i < rows->RecordCount() && Channels.Count() < kMaxLoadedChannels; ++i) {
    const TStorageRow& row = rows->Row(static_cast<size_t>(i));
    const int32_t parentDBID = row.FieldByName("i_channel_parent_id").AsInteger();
    // Skips the top-level rows (-1) of pass 1 and any row with 0, which is never a valid row id.
    if (parentDBID <= 0) continue;
    auto parentRow = rowByDBID.find(parentDBID);
    if (parentRow == rowByDBID.end()) continue;
    // The parent was loaded under its name cut like pass 1 cuts it.
    const std::string parentName = CutText(
        rows->Row(static_cast<size_t>(parentRow->second)).FieldByName("s_channel_name").AsString(), kChannelNameMax);
    // Found by name, because runtime ids are handed out anew at each load. If row 9 "lobby" was
    // refused as a duplicate of row 5 "Lobby", the subchannels of row 9 end up under the channel
    // of row 5, and DBParentID below becomes 5.
    const TChannel* parent = FindByName(parentName, -1, false);
    if (!parent) continue;
    TChannelPtr c = std::make_unique<TChannel>();
    c->Created = row.FieldByName("dt_channel_created").AsDateTime();
    c->Order = static_cast<uint16_t>(row.FieldByName("i_channel_order").AsInteger());
    c->Description = row.FieldByName("s_channel_description").AsString();
    c->Topic = row.FieldByName("s_channel_topic").AsString();
    c->Name = row.FieldByName("s_channel_name").AsString();
    c->MaxUsers = static_cast<uint16_t>(row.FieldByName("i_channel_maxusers").AsInteger());
    c->DBID = row.FieldByName("i_channel_id").AsInteger();
    c->DBParentID = parent->DBID;
    c->ParentID = parent->ID;
    c->Codec = parent->Codec;
    // Copies all the parent's bits. DoAddChannel then clears cfDefault and cfHierarchical, so the
    // parent keeps the default flag, and drops cfHasPassword because Password is empty.
    c->Flags = parent->Flags;
    DoAddChannel(std::move(c));
  }
}

// ---------------------------------------------------------------------------
// Lookups

TChannel* TChannels::FindByName(std::string_view name, int32_t parentID, bool minusOneIsTopLevel) const {
  for (size_t i = 0; i < Channels.Count(); ++i) {
    TChannel* c = Channels.Item(i);
    if (!EqualsNoCase(c->Name, name)) continue;  // names compare without regard to case
    // With minusOneIsTopLevel false, a parentID of -1 means "anywhere" and the first match at
    // either level is returned. With true, -1 is compared like any other parent and finds
    // top-level channels only.
    if (parentID == -1 && !minusOneIsTopLevel) return c;
    if (c->ParentID == parentID) return c;
  }
  return nullptr;
}

// The channel stays owned by the list, so the pointer is good only until that channel is deleted.
// The same goes for the other lookups that return a pointer.
TChannel* TChannels::GetChannel(int32_t id) {
  return Guarded("GetChannel", static_cast<TChannel*>(nullptr), [&]() REQUIRES(section_) { return Channels.Find(id); });
}

TChannel* TChannels::GetChannelByName(std::string_view name, int32_t parentID) {
  return Guarded("GetChannelByName", static_cast<TChannel*>(nullptr),
                 [&]() REQUIRES(section_) { return FindByName(name, parentID, false); });
}

TChannel* TChannels::ExistsChannelName(std::string_view name, int32_t parentID) {
  return Guarded("ExistsChannelName", static_cast<TChannel*>(nullptr),
                 [&]() REQUIRES(section_) { return FindByName(name, parentID, true); });
}

int32_t TChannels::GetDefaultChannel() {
  return Guarded("GetDefaultChannel", -1, [&]() REQUIRES(section_) {
    const TChannel* c = FindDefault();
    return c ? c->ID : -1;
  });
}

TChannel* TChannels::GetDefaultChannelAsPointer() {
  return Guarded("GetDefaultChannelAsPointer", static_cast<TChannel*>(nullptr),
                 [&]() REQUIRES(section_) { return FindDefault(); });
}

// Changes the record in memory only; no row is written.
void TChannels::SetDefaultChannelMaxUsers(uint16_t count) {
  Guarded("SetDefaultChannelMaxUsers", [&]() REQUIRES(section_) {
    if (TChannel* c = FindDefault()) c->MaxUsers = count;
  });
}

// Null for an unknown id and also for a top-level channel, which has no parent. GetTopChannelId
// differs here: it returns a top-level channel's own id.
TChannel* TChannels::GetMainChannel(int32_t id) {
  return Guarded("GetMainChannel", static_cast<TChannel*>(nullptr), [&]() REQUIRES(section_) -> TChannel* {
    const TChannel* c = Channels.Find(id);
    if (!c || c->ParentID == -1) return nullptr;
    return Channels.Find(c->ParentID);
  });
}

int32_t TChannels::GetTopChannelId(int32_t id) {
  return Guarded("GetTopChannelId", -1, [&]() REQUIRES(section_) {
    const TChannel* c = Channels.Find(id);
    if (!c) return -1;
    return c->ParentID == -1 ? c->ID : c->ParentID;
  });
}

bool TChannels::SameChannelTree(int32_t id1, int32_t id2) {
  return Guarded("SameChannelTree", false, [&]() REQUIRES(section_) {
    // Without this test two unknown ids would both give -1 below and count as the same tree. With
    // 7 under 4, ids 4 and 7 both give 4, so the answer is true.
    if (!Channels.Exists(id1) || !Channels.Exists(id2)) return false;
    return GetTopChannelId(id1) == GetTopChannelId(id2);
  });
}

bool TChannels::HasSubChannels(const TChannel* channel) {
  return Guarded("HasSubChannels", false, [&]() REQUIRES(section_) {
    if (!channel) return false;
    for (size_t i = 0; i < Channels.Count(); ++i)
      if (Channels.Item(i)->ParentID == channel->ID) return true;
    return false;
  });
}

// ---------------------------------------------------------------------------
// Deleting and updating trees

void TChannels::RemoveAndFree(int32_t id) { std::unique_ptr<TChannel> gone(Channels.Remove(id)); }

// Both default-channel checks finish before anything is removed, so a refusal leaves the tree
// whole. Subchannels go first and the parent last; if a step throws midway, no subchannel is left
// without its parent. ChangedIDs lists the ids in that order.
TResultCode TChannels::DeleteChannelTree(int32_t id) {
  return Guarded("DeleteChannelTree", rcChannelIdMissing, [&]() REQUIRES(section_) -> TResultCode {
    ChangedIDs.clear();
    TChannel* channel = Channels.Find(id);
    if (!channel) return rcChannelIdMissing;
    if (channel->Flags & cfDefault) return rcDefaultChannelUndeletable;
    if (channel->ParentID == -1) {
      // A subchannel may carry the default flag when an external command
      // added it so; the tree must not take the default channel with it.
      for (size_t i = 0; i < Channels.Count(); ++i) {
        const TChannel* c = Channels.Item(i);
        if (c->ParentID == id && (c->Flags & cfDefault)) return rcDefaultChannelUndeletable;
      }
      // Counts down because items are removed on the way: where the list closes the gap, counting
      // up would skip the item that moves into place i.
      for (size_t i = Channels.Count(); i-- > 0;) {
        TChannel* sub = Channels.Item(i);
        if (sub->ParentID != id) continue;
        ChangedIDs.push_back(sub->ID);
        DoRemoveChannelFromDB(*sub);
        RemoveAndFree(sub->ID);
      }
    }
    ChangedIDs.push_back(id);
    DoRemoveChannelFromDB(*channel);
    RemoveAndFree(id);
    return rcOK;
  });
}

// Pushes the parent's flags down to its subchannels. A parent with 14 (cfModerated | cfHasPassword
// | cfHierarchical) gives each of them 2, cfModerated. Every subchannel is entered in ChangedIDs,
// whether or not its flags were different before.
void TChannels::UpdateSubChannels(TChannel* channel) {
  Guarded("UpdateSubChannels", [&]() REQUIRES(section_) {
    ChangedIDs.clear();
    if (!channel) return;
    const TChannel& parent = *channel;
    for (size_t i = 0; i < Channels.Count(); ++i) {
      TChannel& sub = *Channels.Item(i);
      if (sub.ParentID != parent.ID || &sub == &parent) continue;
      // A subchannel never has a password, so it never shows one either.
      sub.Flags = parent.Flags & static_cast<uint16_t>(~(cfHierarchical | cfDefault | cfHasPassword));
      sub.Password.clear();
      ChangedIDs.push_back(sub.ID);
      // A subchannel of a registered parent gets or rewrites its row, which
      // then points at the parent's row as it is now; one whose parent is no
      // longer registered loses it.
      if (parent.IsRegistered()) DoSaveChannel(sub);
      // Also resets the subchannel's DBID, so registering the parent again later inserts a fresh
      // row.
      if (!parent.IsRegistered()) DoRemoveChannelFromDB(sub);
      // True only for a parent that is both registered and unmoderated. It comes after the save,
      // because a subchannel stored just now has its DBID only from then on.
      if ((parent.Flags & (cfModerated | cfUnregistered)) == 0) DoRemoveModeratedAttribs(sub);
    }
  });
}

// ---------------------------------------------------------------------------
// Database rows of channels

void TChannels::DoSaveChannel(TChannel& c) {
  // During loading the data has just come from the database, so DoAddChannel's save must do
  // nothing; without storage there is nowhere to write.
  if (loading_ || !storage_) return;
  TScript script(*storage_);
  // DBID decides between insert and update. It is remembered here because the insert sets DBID
  // further down.
  const bool insert = c.DBID == 0;
  const TChannel* parent = c.ParentID != -1 ? Channels.Find(c.ParentID) : nullptr;
  // The row points at the parent's row as it is now, also when it is
  // rewritten, so that a subchannel stored before its parent was
  // (re)registered is found again at load.
  if (parent) c.DBParentID = parent->DBID;
  if (insert) {
    script.Load("new_channel.sql");
    script.BindDateTime(":dtCreated", c.Created);
  } else {
    script.Load("edit_channel.sql");
    script.BindInt(":iChannelID", c.DBID);
  }
  script.BindInt(":iParentID", c.ParentID == -1 ? -1 : c.DBParentID)
      .BindInt(":iServerID", serverID_)
      .BindText(":sPassword", c.Password)
      .BindText(":sName", c.Name)
      .BindText(":sTopic", c.Topic)
      .BindText(":sDescription", c.Description)
      .BindInt(":iMaxUsers", c.MaxUsers)
      .BindInt(":iOrder", c.Order)
      .BindInt(":iCodec", c.Codec);
  // Done before the flags are bound, so a subchannel's row is never marked hierarchical or
  // default. The record in memory changes along with it.
  if (c.ParentID != -1) {
    ClearFlags(c, cfHierarchical | cfDefault | cfHasPassword);
    c.Password.clear();
  }
  script.BindBool(":bModerated", (c.Flags & cfModerated) != 0)
      .BindBool(":bHierarchical", (c.Flags & cfHierarchical) != 0)
      .BindBool(":bDefault", (c.Flags & cfDefault) != 0);
  // A missing script runs nothing; then there is no new row id to read.
  if (script.Exec() && insert) {
    c.DBID = static_cast<int32_t>(script.LastInsertID());
    if (parent) c.DBParentID = parent->DBID;
  }
}

void TChannels::SaveChannel(TChannel* channel) {
  Guarded("SaveChannel", [&]() REQUIRES(section_) {
    if (channel) DoSaveChannel(*channel);
  });
}

void TChannels::DoRemoveChannelFromDB(TChannel& c) {
  if (c.DBID <= 0 || !storage_) return;
  TScript script(*storage_, "delete_channel.sql");
  script.BindInt(":iServerID", serverID_).BindInt(":iChannelID", c.DBID).Exec();
  // Marks the channel as not stored: a second removal does nothing and the next save inserts. If
  // Exec throws, the id is kept.
  c.DBID = 0;
}

void TChannels::RemoveChannelFromDB(TChannel* channel) {
  Guarded("RemoveChannelFromDB", [&]() REQUIRES(section_) {
    if (channel) DoRemoveChannelFromDB(*channel);
  });
}

void TChannels::DoRemoveModeratedAttribs(TChannel& c) {
  // Only registered channels with a row have stored privileges to remove.
  if (!c.IsRegistered() || c.DBID <= 0 || !storage_) return;
  TScript script(*storage_, "remove_moderatedattribs.sql");
  script.BindInt(":iServerID", serverID_).BindInt(":iChannelID", c.DBID).Exec();
}

void TChannels::RemoveModeratedAttribs(TChannel* channel) {
  Guarded("RemoveModeratedAttribs", [&]() REQUIRES(section_) {
    if (channel) DoRemoveModeratedAttribs(*channel);
  });
}

void TChannels::ClearModeratedChannelAttribs(TChannel* channel) {
  Guarded("ClearModeratedChannelAttribs", [&]() REQUIRES(section_) {
    if (!channel) return;
    std::vector<TChannel*> tree{channel};
    for (size_t i = 0; i < Channels.Count(); ++i)
      if (Channels.Item(i)->ParentID == channel->ID && Channels.Item(i) != channel) tree.push_back(Channels.Item(i));
    for (TChannel* c : tree) {
      DoRemoveModeratedAttribs(*c);
      // The cached entries are trimmed as well, since GetChannelAttribs prefers them to the
      // database. An entry that drops to 0 stays and still counts as an answer.
      for (size_t i = 0; i < c->PlayerAttribs.Count(); ++i) c->PlayerAttribs.Item(i)->Privileges &= cpChannelAdmin;
    }
  });
}

// ---------------------------------------------------------------------------
// Players in channels

void TChannels::ClientJoinedChannel(TChannel* channel, TClient* client) {
  Guarded("ClientJoinedChannel", [&]() REQUIRES(section_) {
    // Entries are keyed by PlayerID, so a repeated join leaves the existing one as it is.
    if (channel && client && !channel->Players.Exists(client->PlayerID)) channel->Players.Add(client, client->PlayerID);
  });
}

void TChannels::ClientLeftChannel(TChannel* channel, TClient* client) {
  Guarded("ClientLeftChannel", [&]() REQUIRES(section_) {
    if (channel && client && channel->Players.Exists(client->PlayerID)) channel->Players.Remove(client->PlayerID);
  });
}

// Players holds bare pointers, so a player has to be taken out of every list before the record is
// freed.
void TChannels::ClearChannelClientLists(int32_t playerID) {
  Guarded("ClearChannelClientLists", [&]() REQUIRES(section_) {
    for (size_t i = 0; i < Channels.Count(); ++i) {
      TChannel* c = Channels.Item(i);
      if (c->Players.Exists(playerID)) c->Players.Remove(playerID);
    }
  });
}

// ---------------------------------------------------------------------------
// Channel privileges

uint16_t TChannels::GetChannelAttribs(TChannel* channel, const TClient* client) {
  return Guarded("GetChannelAttribs", static_cast<uint16_t>(0), [&]() REQUIRES(section_) -> uint16_t {
    if (!channel || !client) return 0;
    uint16_t privileges = 0;
    // A cached entry wins over the database, even when it holds 0. Guests and unregistered
    // channels have no stored privileges, so for them a miss gives 0 without a query.
    if (const TChannelAttrib* cached = channel->PlayerAttribs.Find(client->PlayerID)) {
      privileges = cached->Privileges;
    } else if (IsRegisteredPlayer(*client) && channel->IsRegistered()) {
      privileges = DoReadChannelPrivilege(*channel, *client);
      // A result of 0 is not cached, so a registered player without privileges is looked up again
      // on each call.
      if (privileges != 0) {
        privileges = WithImpliedPrivileges(privileges);
        auto entry = std::make_unique<TChannelAttrib>(TChannelAttrib{privileges, client->PlayerID});
        channel->PlayerAttribs.Add(entry.get(), client->PlayerID);
        entry.release();
      }
    }
    // Needed for cached entries too: SetChannelAttribs stores the client's bits as they are,
    // without the implied ones.
    return WithImpliedPrivileges(privileges);
  });
}

// Takes the new set from client->ChannelPrivileges, so the caller has to fill that in first. It
// replaces the cached entry, or makes one even for 0, and then writes through to the database
// where both sides have a row.
void TChannels::SetChannelAttribs(TChannel* channel, const TClient* client) {
  Guarded("SetChannelAttribs", [&]() REQUIRES(section_) {
    if (!channel || !client) return;
    if (TChannelAttrib* cached = channel->PlayerAttribs.Find(client->PlayerID)) {
      cached->Privileges = client->ChannelPrivileges;
    } else {
      auto entry = std::make_unique<TChannelAttrib>(TChannelAttrib{client->ChannelPrivileges, client->PlayerID});
      channel->PlayerAttribs.Add(entry.get(), client->PlayerID);
      entry.release();
    }
    if (IsRegisteredPlayer(*client) && channel->IsRegistered() && channel->DBID > 0 && client->DBID > 0)
      DoWriteChannelPrivilege(*channel, client->DBID, client->ChannelPrivileges);
  });
}

// Frees the player's entries in all channels, as an entry left behind would apply to whoever had
// the same PlayerID next. Stored rows are not touched.
void TChannels::ClearChannelAttribs(int32_t playerID) {
  Guarded("ClearChannelAttribs", [&]() REQUIRES(section_) {
    for (size_t i = 0; i < Channels.Count(); ++i) {
      TChannel* c = Channels.Item(i);
      if (c->PlayerAttribs.Exists(playerID)) std::unique_ptr<TChannelAttrib> gone(c->PlayerAttribs.Remove(playerID));
    }
  });
}

// Yields at most the three stored bits; operator and voice are added later by
// WithImpliedPrivileges. No row, no storage or an id of 0 all give 0.
uint16_t TChannels::DoReadChannelPrivilege(const TChannel& channel, const TClient& client) {
  if (channel.DBID <= 0 || client.DBID <= 0 || !storage_) return 0;
  TScript script(*storage_, "read_channel_privilege.sql");
  script.BindInt(":iServerID", serverID_).BindInt(":iClientID", client.DBID).BindInt(":iChannelID", channel.DBID);
  return script
      .First([](const TStorageRow& row) {
        uint16_t privileges = 0;
        if (row.FieldByName("b_cp_flag_admin").AsBoolean()) privileges |= cpChannelAdmin;
        if (row.FieldByName("b_cp_flag_autoop").AsBoolean()) privileges |= cpAutoOperator;
        if (row.FieldByName("b_cp_flag_autovoice").AsBoolean()) privileges |= cpAutoVoice;
        return privileges;
      })
      .value_or(0);
}

uint16_t TChannels::ReadChannelPrivilege(const TChannel* channel, const TClient* client) {
  return Guarded("ReadChannelPrivilege", static_cast<uint16_t>(0), [&]() REQUIRES(section_) -> uint16_t {
    return channel && client ? DoReadChannelPrivilege(*channel, *client) : 0;
  });
}

void TChannels::DoWriteChannelPrivilege(const TChannel& channel, int32_t accountID, uint16_t privileges) {
  if (channel.DBID <= 0 || !storage_) return;
  // One hold of the lock from the look-up to the write.
  TScript script(*storage_);
  const auto key = [&] {
    script.BindInt(":iServerID", serverID_).BindInt(":iClientID", accountID).BindInt(":iChannelID", channel.DBID);
  };
  // Decides between writing and deleting: a player with only cpOperator | cpVoice has nothing
  // worth storing, so an existing row is removed.
  if (privileges & kStoredChannelPrivileges) {
    script.Load("read_channel_privilege.sql");
    key();
    // Only the presence of a row matters, to choose between update and insert. key() is run again
    // after each Load so that every script gets its own three ids.
    const bool exists = script.Open() != nullptr;
    script.Load(exists ? "edit_channel_privilege.sql" : "new_channel_privilege.sql");
    key();
    script.BindBool(":bAdmin", (privileges & cpChannelAdmin) != 0)
        .BindBool(":bAutoOP", (privileges & cpAutoOperator) != 0)
        .BindBool(":bAutoVoice", (privileges & cpAutoVoice) != 0);
  } else {
    script.Load("delete_channel_privilege.sql");
    key();
  }
  script.Exec();
}

void TChannels::WriteChannelPrivilege(const TChannel* channel, int32_t accountID, uint16_t privileges) {
  Guarded("WriteChannelPrivilege", [&]() REQUIRES(section_) {
    if (channel) DoWriteChannelPrivilege(*channel, accountID, privileges);
  });
}

// Writes one player's cached privileges in all registered channels. Channels without an entry are
// left out, so their stored rows stay, while an entry without stored bits deletes its row.
void TChannels::UpdatePlayerChannelAttribs(const TClient* client) {
  Guarded("UpdatePlayerChannelAttribs", [&]() REQUIRES(section_) {
    if (!client || !IsRegisteredPlayer(*client)) return;
    for (size_t i = 0; i < Channels.Count(); ++i) {
      const TChannel* c = Channels.Item(i);
      if (!c->IsRegistered()) continue;
      if (const TChannelAttrib* entry = c->PlayerAttribs.Find(client->PlayerID))
        DoWriteChannelPrivilege(*c, client->DBID, entry->Privileges);
    }
  });
}

// The counterpart of UpdatePlayerChannelAttribs: one channel, all players in its cache.
void TChannels::UpdateChannelAttribs(TChannel* channel, TClients& clients) {
  // Written out rather than through Guarded: the body also needs the
  // registry's lock, which Guarded's callable cannot name.
  try {
    if (!channel || !channel->IsRegistered()) return;
    for (size_t i = 0; i < channel->PlayerAttribs.Count(); ++i) {
      const TChannelAttrib* entry = channel->PlayerAttribs.Item(i);
      // The cache knows only the PlayerID, while the row needs the account's DBID, so the client
      // is fetched from the registry. Entries of players no longer found there are skipped.
      const TClient* client = clients.GetClient(entry->PlayerID);
      if (client && IsRegisteredPlayer(*client)) DoWriteChannelPrivilege(*channel, client->DBID, entry->Privileges);
    }
  } catch (const std::exception& e) {
    LogException("UpdateChannelAttribs", e);
  } catch (...) {
    LogUnknownException("UpdateChannelAttribs");
  }
}

}  // namespace vx
