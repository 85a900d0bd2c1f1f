// TChannel: one channel of a virtual server's channel tree.
//
// A record belongs to the TChannels object that holds it in its list (or,
// before it is added, to whoever made it with TChannels::NewChannel). It has
// no lock of its own: the owning TChannels' lock guards every field, the
// privilege cache and the player list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/datetime.h"
#include "base/multi_list.h"
#include "model/client.h"

namespace vx {

// Bits of TChannel::Flags (the query prints them as "c_fU" ... "c_fD").
enum : uint16_t {
  cfUnregistered = 1,  // lives only while the process runs
  cfModerated = 2,     // only admins, operators and voiced players speak
  cfHasPassword = 4,   // derived: set exactly when Password is not empty
  cfHierarchical = 8,  // may have subchannels; never on a subchannel
  cfDefault = 16,      // where players land who ask for no channel
};

// The channel privileges that survive a reconnect; operator and voice last
// only while the player stays connected.
constexpr uint16_t kStoredChannelPrivileges = cpChannelAdmin | cpAutoOperator | cpAutoVoice;

// Longest channel name, password, topic and description; longer texts are
// cut, at creation and by every later change.
constexpr size_t kChannelNameMax = 29;
constexpr size_t kChannelPasswordMax = 29;
constexpr size_t kChannelTopicMax = 256;
constexpr size_t kChannelDescriptionMax = 4096;
// Order of a new channel whose creator may not choose one: after the others.
constexpr uint16_t kDefaultChannelOrder = 3200;

// One cached privilege set of a player in a channel (the channel privilege
// bits of client.h), keyed by PlayerID in TChannel::PlayerAttribs.
struct TChannelAttrib {
  uint16_t Privileges = 0;
  int32_t PlayerID = 0;
};

struct TChannel {
  TChannel() : PlayerAttribs(512), Players(32) {}
  // Frees the cached privilege entries; the player records in Players belong
  // to the player registry and are left alone.
  ~TChannel() {
    PlayerAttribs.FreeAll();
    Players.Clear();
  }
  TChannel(const TChannel&) = delete;
  TChannel& operator=(const TChannel&) = delete;

  bool IsRegistered() const { return (Flags & cfUnregistered) == 0; }
  bool IsTopLevel() const { return ParentID == -1; }

  int32_t ID = 0;
  uint16_t Flags = 0;
  uint16_t Codec = 0;
  int32_t ParentID = 0;  // -1 for a top-level channel
  uint16_t Order = 0;
  uint16_t MaxUsers = 0;
  std::string Name;
  std::string Topic;
  std::string Description;
  std::string Password;  // at most kChannelPasswordMax; empty = none
  TDateTime Created = 0;
  int32_t DBID = 0;        // row id in vx2_channels; 0 = not stored
  int32_t DBParentID = 0;  // -1 for a top-level channel
  // Owned entries, created on first use and freed with the channel.
  TMultiList<TChannelAttrib> PlayerAttribs;
  // Players now in the channel; not owned.
  TMultiList<TClient> Players;
};

using TChannelPtr = std::unique_ptr<TChannel>;

}  // namespace vx
