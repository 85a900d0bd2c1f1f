// The vocabulary of the voice protocol, shared by the server, the client
// library, the load generator and the tests: the number of every command and
// control type, the sizes and field offsets of the fixed-layout packets, and
// one builder and one parser for each packet kind.
//
// Every payload is written with ByteWriter and read with ByteReader
// (base/byte_io.h); the 24-byte command header and the control and voice
// headers are written by the packet constructors of transport/packet.h.
// Builders take plain values (this layer knows no player or channel record);
// parsers never read past the datagram: a short or malformed packet yields
// std::nullopt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "transport/paced_list.h"
#include "transport/packet.h"

namespace vx {

// ---- command types ------------------------------------------------------------

enum : uint16_t {
  // Login, after the control-packet request and reply.
  kCmdLoginStep3 = 5,  // client: channel choice, ends the login
  kCmdChannelList = 6,
  kCmdPlayerList = 7,
  kCmdLoginEnd = 8,

  // Notifications from the server.
  kCmdPlayerEnteredScope = 100,
  kCmdPlayerLeftScope = 101,
  kCmdPlayerKickedFromChannel = 102,
  kCmdPlayerSwitchedChannel = 103,
  kCmdPlayerFlagsChanged = 104,
  kCmdPlayerRequestedVoice = 105,
  kCmdPlayerChannelPrivilegeChanged = 106,
  kCmdPlayerPrivilegeChanged = 107,
  kCmdPlayersInSwitchedChannel = 108,
  kCmdPlayerMovedToChannel = 109,
  kCmdChannelCreated = 110,
  kCmdChannelNameChanged = 111,
  kCmdChannelTopicChanged = 112,
  kCmdChannelPropertiesChanged = 113,
  kCmdChannelDescriptionChanged = 114,
  kCmdChannelDestroyed = 115,
  kCmdChannelMaxUsersChanged = 116,
  kCmdChannelOrderChanged = 117,
  kCmdTextMessage = 130,
  kCmdServerPropertiesChanged = 140,

  // Requests from the client, and the replies that are not notifications.
  kCmdChannelCreate = 201,
  kCmdChannelChangePassword = 203,
  kCmdChannelPasswordChanged = 204,  // reply to 203
  kCmdChannelChangeProperties = 205,
  kCmdChannelChangeName = 206,
  kCmdChannelChangeTopic = 207,
  kCmdChannelChangeDescription = 208,
  kCmdChannelDestroy = 209,
  kCmdChannelChangeMaxUsers = 210,
  kCmdChannelChangeOrder = 212,
  kCmdPlayerQuit = 300,
  kCmdPlayerKick = 301,
  kCmdPlayerKickFromChannel = 302,
  kCmdPlayerChannelSwitch = 303,
  kCmdPlayerChangeFlags = 304,
  kCmdPlayerRequestVoice = 305,
  kCmdPlayerChangeChannelPrivilege = 306,
  kCmdPlayerChangePrivilege = 307,
  kCmdPlayerRegister = 308,
  kCmdPlayerAdminRegister = 310,
  kCmdPlayerAdminRegistered = 311,  // reply to 310
  kCmdPlayerMute = 320,
  kCmdPlayerMuted = 321,  // reply to 320
  kCmdPlayerBanAddress = 324,
  kCmdPlayerBanPlayer = 325,
  kCmdPlayerUnbanAddress = 326,
  kCmdPlayerMove = 330,
  kCmdPlayerSetUploadBandwidth = 340,
  kCmdConnectionInfoRequest = 400,
  kCmdConnectionInfo = 404,  // reply to 400
  kCmdServerInfoRequest = 405,
  kCmdServerInfo = 406,  // reply to 405
  kCmdBanListRequest = 410,
  kCmdBanList = 411,  // reply to 410
  kCmdSendText = 430,
};

// An error reply carries the negative result code, as 16 bits, as its type.
constexpr uint16_t ErrorReplyType(int32_t code) { return static_cast<uint16_t>(code); }

// ---- sizes ----------------------------------------------------------------------

constexpr size_t kLoginRequestBytes = 180;  // control type 3, whole datagram
constexpr size_t kLoginReplyBytes = 436;    // control type 4, whole datagram
constexpr size_t kLoginStep3Bytes = 120;    // command 5, header included
constexpr size_t kPlayerEntryBytes = 44;
constexpr size_t kPlayerListSlots = 10;
constexpr size_t kPlayerListBytes = kCommandHeaderSize + 4 + kPlayerListSlots * kPlayerEntryBytes;  // 468
// A channel list packet is closed once its entries pass this size; the next
// entries go into another packet of the same type.
constexpr size_t kChannelListFillBytes = 472;
constexpr size_t kLoginEndBytes = kCommandHeaderSize + 256;
constexpr size_t kErrorReplyBytes = kCommandHeaderSize + 6;
constexpr size_t kPlayerLeftScopeBytes = kCommandHeaderSize + 40;
constexpr size_t kTextMessageFixedBytes = kCommandHeaderSize + 35;  // the text follows
constexpr size_t kServerPropertiesBytes = kCommandHeaderSize + 366;
constexpr size_t kConnectionInfoBytes = kCommandHeaderSize + 140;
constexpr size_t kServerInfoBytes = kCommandHeaderSize + 76;
// Fragment sizes: kMaxUnfragmentedCommand and kFragmentPayload (packet.h).
// Capacities of the fixed short strings.
constexpr size_t kNameCapacity = 29;
constexpr size_t kLongTextCapacity = 255;
// Permission bytes of the six user groups, 11 each, in group order.
constexpr size_t kPermissionBytes = 66;

// ---- field offsets of the fixed-layout packets (from the datagram start) --------

// Login request (control type 3).
constexpr size_t kLoginReqClientInfo1 = 20;
constexpr size_t kLoginReqClientInfo2 = 50;
constexpr size_t kLoginReqGuestNaming = 88;
constexpr size_t kLoginReqKind = 89;
constexpr size_t kLoginReqLoginName = 90;
constexpr size_t kLoginReqPassword = 120;
constexpr size_t kLoginReqNickname = 150;
// Login reply (control type 4).
constexpr size_t kLoginReplyServerName = 20;
// Every command payload starts right after the header.
constexpr size_t kOffPayload = kCommandHeaderSize;
// Error reply.
constexpr size_t kErrorRequestType = 24;
// Channel and player lists: the entries, after the u32 count.
constexpr size_t kListEntries = 28;

// ---- small enumerations ------------------------------------------------------------

// Voice target kinds (byte 2 of both voice classes).
enum : uint8_t { kVoiceChannel = 0, kVoiceWhisper = 1, kVoiceParentChannel = 2 };
// Whisper target types.
enum : uint8_t { kWhisperToChannel = 0, kWhisperToPlayer = 1 };
// Text message kinds (commands 430 and 130).
enum : uint8_t { kTextToAll = 0, kTextToChannel = 1, kTextToPlayer = 2 };
// Login kinds of the login request.
enum : uint8_t { kLoginKindAnonymous = 1, kLoginKindRegistered = 2 };
// Value of a text message the server itself sends.
constexpr uint32_t kServerTextValue = 255;

// Reasons of the left-scope notification.
constexpr uint16_t kLeftReasonLeft = 1;
constexpr uint16_t kLeftReasonKicked = 2;
constexpr uint16_t kLeftReasonMovedOut = 6;

// Actions and indexes of the privilege notifications (106 and 107).
enum : uint8_t {
  kPrivilegeGrant = 0,
  kPrivilegeConsequence = 1,
  kPrivilegeRevoke = 2,
  kPrivilegeUnmoderated = 3,  // removed: the channel stopped being moderated
};
// Channel privileges (106).
enum : uint8_t {
  kPrivilegeIndexChannelAdmin = 0,
  kPrivilegeIndexOperator = 1,
  kPrivilegeIndexVoice = 2,
  kPrivilegeIndexAutoOperator = 3,
  kPrivilegeIndexAutoVoice = 4,
};
// Player privileges (107).
enum : uint8_t {
  kPrivilegeIndexServerAdmin = 0,
  kPrivilegeIndexAllowRegistration = 1,
  kPrivilegeIndexRegistered = 2,
  kPrivilegeIndexSticky = 4,
};

// Ids a server-side command is addressed with (header connection and player).
struct CommandTo {
  uint32_t connectionID = 0;
  uint32_t playerID = 0;
};

// ---- login ------------------------------------------------------------------------

struct LoginRequest {
  std::string clientInfo1 = "Voxtrel client";
  std::string clientInfo2 = "Linux";
  std::array<uint16_t, 4> version{2, 0, 28, 0};
  // Non-zero: the server makes the nickname unique (Anna -> Anna1).
  uint8_t guestNaming = 0;
  // kLoginKindAnonymous, or kLoginKindRegistered (loginName/password name an account).
  uint8_t loginKind = kLoginKindAnonymous;
  std::string loginName;
  // Account password (registered kind) or the server password (anonymous).
  std::string password;
  std::string nickname;
};

// The 180-byte control type-3 request, ids zero, control sequence as given,
// checksum set.  `size` other than 180 pads or cuts the datagram (the server
// answers a request of the wrong size with -5; tests use this).
PacketPtr BuildLoginRequest(const LoginRequest& req, uint32_t controlSequence, size_t size = kLoginRequestBytes);

// The request as the server reads it: nullopt unless the datagram is a
// control type-3 packet of exactly 180 bytes.  `textsFit` is false when a
// length byte claims more than its 29 characters (the texts are clamped).
struct ReceivedLoginRequest {
  LoginRequest request;
  bool textsFit = true;
};
std::optional<ReceivedLoginRequest> ParseLoginRequest(const TPacketMemoryStream& p);

struct LoginReply {
  int32_t result = 0;  // 1 accepted, negative refused
  std::string serverName;
  std::string platformTag;
  std::array<uint16_t, 4> serverVersion{};
  uint32_t codecMask = 0;
  uint16_t serverFlags = 0;
  std::array<uint8_t, kPermissionBytes> permissions{};  // six sets of 11 bytes, group order
  uint32_t maxUsers = 0;
  uint32_t connectionID = 0;
  uint32_t playerID = 0;
  std::string text;  // welcome message, or why the login was refused
  uint32_t headerPlayerID = 0;
  uint32_t controlSequence = 0;
};

// The 436-byte control type-4 reply, connection id zero in the header; the
// sender numbers it and sets its checksum.  A refusal leaves the server
// fields (name to maximum users) at their zero defaults.
PacketPtr BuildLoginReply(const LoginReply& r);
// Parses a control type-4 packet of 436 bytes or more; nullopt otherwise.
std::optional<LoginReply> ParseLoginReply(const TPacketMemoryStream& p);

struct LoginStep3 {
  uint8_t mode = 0;  // 1 makes the server end the login
  std::string channel;
  std::string subchannel;
  std::string channelPassword;
  int32_t uploadBandwidth = 0;  // kbit/s, 0 unlimited
};

// Payload (96 bytes, after the 24-byte header) of the join request.
Bytes LoginStep3Payload(const LoginStep3& s);
// The join request as delivered; nullopt unless it is exactly 120 bytes.
std::optional<LoginStep3> ParseLoginStep3(const Bytes& packet);

struct LoginEnd {
  std::string gfxUrl;
  std::string ispLinkUrl;  // written only when not empty
};
PacketPtr BuildLoginEnd(const CommandTo& to, const LoginEnd& e);
std::optional<LoginEnd> ParseLoginEnd(const Bytes& packet);  // type 8

// ---- lists ----------------------------------------------------------------------------

// The 44-byte player entry of every player list.
struct PlayerEntry {
  uint32_t playerID = 0;
  uint32_t channelID = 0;
  uint16_t channelPrivileges = 0;
  uint16_t playerPrivileges = 0;
  uint16_t playerFlags = 0;
  std::string nickname;
};
PlayerEntry ReadPlayerEntry(ByteReader& r);  // throws EShortRead
void WritePlayerEntry(ByteWriter& w, const PlayerEntry& e);

struct ChannelEntry {
  uint32_t id = 0;
  uint16_t flags = 0;
  uint16_t codec = 0;
  int32_t parentID = -1;
  uint16_t order = 0;
  uint16_t maxUsers = 0;
  std::string name;
  std::string topic;
  std::string description;
};
// Zero-terminated strings of the channel entries; a string missing its
// terminator ends at the end of the packet.
ChannelEntry ReadChannelEntry(ByteReader& r);  // throws EShortRead
void WriteChannelEntry(ByteWriter& w, const ChannelEntry& e);

// The channel list (type 6): as many packets as the entries need, each
// closed once it passes kChannelListFillBytes; none for no channels.
std::vector<PacketPtr> BuildChannelList(const CommandTo& to, const std::vector<ChannelEntry>& channels);
// A player list, type 7 (login) or 108 (players of a newly entered tree):
// packets of kPlayerListBytes with up to ten entries each, unused slots zero;
// none for no players.
std::vector<PacketPtr> BuildPlayerList(uint16_t type, const CommandTo& to, const std::vector<PlayerEntry>& players);

// The payloads of the channel list's packets (BuildChannelList's, without
// the header).
std::vector<Bytes> ChannelListPayloads(const std::vector<ChannelEntry>& channels);
// The channel list for `to` built as its window drains, from payloads
// shared by every login that sends the same list.
TPacedListPtr PacedChannelList(const CommandTo& to, std::shared_ptr<const std::vector<Bytes>> payloads);

// The players a login's player list is made from, each as it was when a
// login asked for the list, with the scope it was in (the id of its top
// channel, or kNoScope), in the order of the list. Entries are kept in
// chunks of kChunkEntries that the lists share: a list made by Share holds
// the chunks as they were, and an entry that changes afterwards goes into a
// copy of its chunk. A burst of logins thus holds one copy of the entries
// and, per login, the chunk table and the chunks that changed since the
// previous one (players still logging in change when they join a channel),
// rather than a built list each. Appending past what any list reads writes
// in place: no list reads it, so no lock is needed.
class TPlayerListSnapshot {
 public:
  static constexpr int64_t kNoScope = INT64_MIN;
  static constexpr size_t kChunkEntries = 32;
  struct TChunk {
    std::array<uint8_t, kChunkEntries * kPlayerEntryBytes> entries{};
    std::array<int64_t, kChunkEntries> scopes{};
  };
  using TChunks = std::vector<std::shared_ptr<const TChunk>>;

  size_t Size() const { return size_; }
  // Entry i is `e` in `scope`.
  bool Holds(size_t i, const PlayerEntry& e, int64_t scope) const;
  // Makes entry i (at most Size(); Size() appends) `e` in `scope`.
  void Set(size_t i, const PlayerEntry& e, int64_t scope);
  // Keeps the first n entries.
  void Truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  // The chunks of the first Size() entries, for a list to read.
  TChunks Share();

 private:
  std::vector<std::shared_ptr<TChunk>> chunks_;
  size_t size_ = 0;
  // Entries below this may be read by a list: written only in a copy.
  size_t shared_ = 0;
};

// BuildPlayerList's packets for the first `count` entries of `chunks` (from
// TPlayerListSnapshot::Share) that are in `scope` (all of them without one),
// built as the window of `to` drains. REQUIRES: count <= the Size() shared.
TPacedListPtr PacedPlayerList(uint16_t type, const CommandTo& to, TPlayerListSnapshot::TChunks chunks, size_t count,
                              std::optional<int64_t> scope);

// Command packets as delivered (whole datagram or reassembled fragments,
// header included).  Each parser checks the type and the size.
std::optional<std::vector<ChannelEntry>> ParseChannelList(const Bytes& packet);  // type 6
std::optional<std::vector<PlayerEntry>> ParsePlayerList(const Bytes& packet);    // types 7 and 108

// ---- player notifications ---------------------------------------------------------------

PacketPtr BuildPlayerEnteredScope(const CommandTo& to, const PlayerEntry& e);  // 100
std::optional<PlayerEntry> ParsePlayerEnteredScope(const Bytes& packet);

struct PlayerLeftScope {
  uint32_t playerID = 0;
  uint16_t reason = 0;  // kLeftReason...
  uint32_t actorID = 0;
  std::string text;
};
PacketPtr BuildPlayerLeftScope(const CommandTo& to, const PlayerLeftScope& n);  // 101
std::optional<PlayerLeftScope> ParsePlayerLeftScope(const Bytes& packet);

// 102: the player was sent to `newChannelID` (the default channel).
PacketPtr BuildPlayerKickedFromChannel(const CommandTo& to, uint32_t playerID, uint32_t oldChannelID,
                                       uint32_t newChannelID, uint16_t channelPrivileges, std::string_view reason);
// 103
PacketPtr BuildPlayerSwitchedChannel(const CommandTo& to, uint32_t playerID, uint32_t oldChannelID,
                                     uint32_t newChannelID, uint16_t channelPrivileges);
// 104
PacketPtr BuildPlayerFlagsChanged(const CommandTo& to, uint32_t playerID, uint16_t flags);
// 105
PacketPtr BuildPlayerRequestedVoice(const CommandTo& to, uint32_t playerID, std::string_view message);
// 106 (channel privileges) or 107 (player privileges).
PacketPtr BuildPrivilegeChanged(uint16_t type, const CommandTo& to, uint32_t playerID, uint8_t action, uint8_t index,
                                uint32_t actorID);
// 109
PacketPtr BuildPlayerMovedToChannel(const CommandTo& to, uint32_t playerID, uint32_t oldChannelID,
                                    uint32_t newChannelID, uint32_t actorID, uint16_t channelPrivileges);

// What 102, 103 and 109 say about a player changing channel; the actor is
// only in 109, the reason only in 102.
struct PlayerChannelChange {
  uint32_t playerID = 0;
  uint32_t oldChannelID = 0;
  uint32_t newChannelID = 0;
  uint32_t actorID = 0;
  uint16_t channelPrivileges = 0;
  std::string reason;
};
std::optional<PlayerChannelChange> ParsePlayerChannelChange(const Bytes& packet);  // 102, 103, 109

struct PlayerFlags {
  uint32_t playerID = 0;
  uint16_t flags = 0;
};
std::optional<PlayerFlags> ParsePlayerFlagsChanged(const Bytes& packet);  // 104

struct VoiceRequest {
  uint32_t playerID = 0;
  std::string message;
};
std::optional<VoiceRequest> ParsePlayerRequestedVoice(const Bytes& packet);  // 105

struct PrivilegeChange {
  uint32_t playerID = 0;
  uint8_t action = 0;
  uint8_t index = 0;
  uint32_t actorID = 0;
};
std::optional<PrivilegeChange> ParsePrivilegeChanged(const Bytes& packet);  // 106, 107

// ---- channel notifications ----------------------------------------------------------------

PacketPtr BuildChannelCreated(const CommandTo& to, uint32_t actorID, const ChannelEntry& c);  // 110
// 111, 112 and 114: the channel, the actor, the new text.
PacketPtr BuildChannelTextChanged(uint16_t type, const CommandTo& to, uint32_t channelID, uint32_t actorID,
                                  std::string_view text);
// 113
PacketPtr BuildChannelPropertiesChanged(const CommandTo& to, uint32_t channelID, uint16_t flags, uint16_t codec,
                                        uint32_t actorID);
// 115: the channel id travels as 16 bits.
PacketPtr BuildChannelDestroyed(const CommandTo& to, uint32_t channelID, uint32_t actorID);
// 116 and 117: the channel, the new value, the actor.
PacketPtr BuildChannelValueChanged(uint16_t type, const CommandTo& to, uint32_t channelID, uint16_t value,
                                   uint32_t actorID);

struct ChannelCreated {
  uint32_t actorID = 0;
  ChannelEntry channel;
};
std::optional<ChannelCreated> ParseChannelCreated(const Bytes& packet);  // 110

// What 111 to 117 say about a channel: the fields that the type carries are
// set, the others stay zero (the id of 115 is only 16 bits wide).
struct ChannelChange {
  uint32_t channelID = 0;
  uint32_t actorID = 0;
  std::string text;    // 111, 112, 114
  uint16_t flags = 0;  // 113
  uint16_t codec = 0;  // 113
  uint16_t value = 0;  // 116 (maximum users), 117 (order)
};
std::optional<ChannelChange> ParseChannelChange(const Bytes& packet);  // 111 to 117

// ---- texts ------------------------------------------------------------------------------------

struct TextMessage {
  uint32_t value = 0;
  uint8_t kind = 0;
  std::string sender;
  std::string text;
};
PacketPtr BuildTextMessage(const CommandTo& to, const TextMessage& m);  // 130
std::optional<TextMessage> ParseTextMessage(const Bytes& packet);

// ---- client requests ---------------------------------------------------------------------------
//
// What a client asks of the server once it is logged in: one struct per
// request layout, its builder (the payload after the 24-byte header, which
// the client's link writes) and its parser. The parsers read the way the
// server always has: fixed fields strictly (a payload cut short inside them
// throws EShortRead, before anything happens), texts leniently (ReadString:
// one left out at the end reads as empty), and bytes past the last field are
// ignored.
// Cutting texts to the lengths the server keeps is the handlers' business.
// Requests without a payload (300 quit, 405 server info, 410 ban list) have
// neither.

// 201: a new channel. Four bytes before the flags are not interpreted.
struct ChannelCreateRequest {
  uint16_t flags = 0;
  uint16_t codec = 0;
  int32_t parentID = -1;  // -1: a top-level channel
  uint16_t order = 0;
  uint16_t maxUsers = 0;
  std::string name;
  std::string topic;
  std::string description;
  std::string password;
};
Bytes BuildChannelCreateRequest(const ChannelCreateRequest& c);
ChannelCreateRequest ParseChannelCreateRequest(ByteReader& r);

// 203: the channel's new password, a short string (empty clears it).
struct ChannelPasswordRequest {
  uint32_t channelID = 0;
  std::string password;
};
Bytes BuildChannelPasswordRequest(const ChannelPasswordRequest& c);
ChannelPasswordRequest ParseChannelPasswordRequest(ByteReader& r);

// 205: the channel's new flags and codec.
struct ChannelPropertiesRequest {
  uint32_t channelID = 0;
  uint16_t flags = 0;
  uint16_t codec = 0;
};
Bytes BuildChannelPropertiesRequest(const ChannelPropertiesRequest& c);
ChannelPropertiesRequest ParseChannelPropertiesRequest(ByteReader& r);

// 206 (name), 207 (topic) and 208 (description): the channel and its new
// text, zero-terminated.
struct ChannelTextRequest {
  uint32_t channelID = 0;
  std::string text;
};
Bytes BuildChannelTextRequest(const ChannelTextRequest& c);
ChannelTextRequest ParseChannelTextRequest(ByteReader& r);

// 209: the channel to destroy.
struct ChannelDestroyRequest {
  uint32_t channelID = 0;
};
Bytes BuildChannelDestroyRequest(const ChannelDestroyRequest& c);
ChannelDestroyRequest ParseChannelDestroyRequest(ByteReader& r);

// 210 (maximum users) and 212 (order): the channel and its new value.
struct ChannelValueRequest {
  uint32_t channelID = 0;
  uint16_t value = 0;
};
Bytes BuildChannelValueRequest(const ChannelValueRequest& c);
ChannelValueRequest ParseChannelValueRequest(ByteReader& r);

// 301 (from the server) and 302 (from its channel): the player and why, a
// short string.
struct PlayerKickRequest {
  uint32_t playerID = 0;
  std::string reason;
};
Bytes BuildPlayerKickRequest(const PlayerKickRequest& k);
PlayerKickRequest ParsePlayerKickRequest(ByteReader& r);

// 303: the channel to switch to and its password, a short string (a 58-byte
// command).
struct ChannelSwitchRequest {
  uint32_t channelID = 0;
  std::string password;
};
Bytes BuildChannelSwitchRequest(const ChannelSwitchRequest& s);
ChannelSwitchRequest ParseChannelSwitchRequest(ByteReader& r);

// 304: the player's own new flags.
struct PlayerFlagsRequest {
  uint16_t flags = 0;
};
Bytes BuildPlayerFlagsRequest(const PlayerFlagsRequest& f);
PlayerFlagsRequest ParsePlayerFlagsRequest(ByteReader& r);

// 305: asking for voice in a moderated channel, with a short message.
struct RequestVoiceRequest {
  std::string message;
};
Bytes BuildRequestVoiceRequest(const RequestVoiceRequest& v);
RequestVoiceRequest ParseRequestVoiceRequest(ByteReader& r);

// 306 (a channel privilege) and 307 (a player privilege): the target, the
// action (kPrivilegeGrant or kPrivilegeRevoke) and the privilege's index.
struct PrivilegeChangeRequest {
  uint32_t playerID = 0;
  uint8_t action = 0;
  uint8_t index = 0;
};
Bytes BuildPrivilegeChangeRequest(const PrivilegeChangeRequest& c);
PrivilegeChangeRequest ParsePrivilegeChangeRequest(ByteReader& r);

// 308 (the player registers itself) and 310 (an admin registers an
// account, with or without server admin): two short strings, and for 310 a
// byte more.
struct PlayerRegisterRequest {
  std::string loginName;
  std::string password;
};
Bytes BuildPlayerRegisterRequest(const PlayerRegisterRequest& p);
PlayerRegisterRequest ParsePlayerRegisterRequest(ByteReader& r);

struct AdminRegisterRequest {
  std::string loginName;
  std::string password;
  bool serverAdmin = false;
};
Bytes BuildAdminRegisterRequest(const AdminRegisterRequest& a);
AdminRegisterRequest ParseAdminRegisterRequest(ByteReader& r);

// 320: mute (non-zero) or unmute a player for the asker alone.
struct PlayerMuteRequest {
  uint32_t playerID = 0;
  uint8_t mute = 0;
};
Bytes BuildPlayerMuteRequest(const PlayerMuteRequest& m);
PlayerMuteRequest ParsePlayerMuteRequest(ByteReader& r);

// 324: ban an address pattern for some minutes (0: for good); 326: lift the
// ban of an address. The address is zero-terminated.
struct BanAddressRequest {
  uint16_t minutes = 0;
  std::string address;
};
Bytes BuildBanAddressRequest(const BanAddressRequest& b);
BanAddressRequest ParseBanAddressRequest(ByteReader& r);

struct UnbanAddressRequest {
  std::string address;
};
Bytes BuildUnbanAddressRequest(const UnbanAddressRequest& u);
UnbanAddressRequest ParseUnbanAddressRequest(ByteReader& r);

// 325: ban a player's address and send the player away, with a short
// reason.
struct BanPlayerRequest {
  uint32_t playerID = 0;
  uint16_t minutes = 0;
  std::string reason;
};
Bytes BuildBanPlayerRequest(const BanPlayerRequest& b);
BanPlayerRequest ParseBanPlayerRequest(ByteReader& r);

// 330: move a player into a channel.
struct PlayerMoveRequest {
  uint32_t playerID = 0;
  uint32_t channelID = 0;
};
Bytes BuildPlayerMoveRequest(const PlayerMoveRequest& m);
PlayerMoveRequest ParsePlayerMoveRequest(ByteReader& r);

// 340: the player's upload bandwidth, kbit/s (0 unlimited).
struct UploadBandwidthRequest {
  int32_t kbit = 0;
};
Bytes BuildUploadBandwidthRequest(const UploadBandwidthRequest& u);
UploadBandwidthRequest ParseUploadBandwidthRequest(ByteReader& r);

// 400: the connection statistics of a player.
struct ConnectionInfoRequest {
  uint32_t playerID = 0;
};
Bytes BuildConnectionInfoRequest(const ConnectionInfoRequest& c);
ConnectionInfoRequest ParseConnectionInfoRequest(ByteReader& r);

// 430: a text to all (target unused), a channel or a player; the value comes
// back in the message (130) the recipients get.
struct SendTextRequest {
  uint32_t value = 0;
  uint8_t kind = kTextToAll;  // kTextTo...
  uint32_t target = 0;
  std::string text;
};
Bytes BuildSendTextRequest(const SendTextRequest& t);
SendTextRequest ParseSendTextRequest(ByteReader& r);

// ---- error replies and plain replies --------------------------------------------------------

// An error reply: the type is the negative result code as 16 bits, u16 at 24
// the request's command number, u32 at 26 its sequence; the "wrong channel
// password" variant adds the channel id at 30.
struct ErrorReply {
  int16_t code = 0;
  uint16_t requestType = 0;
  uint32_t requestSequence = 0;
  std::optional<uint32_t> channelID;
};
PacketPtr BuildErrorReply(const CommandTo& to, int32_t code, uint16_t requestType, uint32_t requestSequence,
                          std::optional<uint32_t> channelID = std::nullopt);
bool IsErrorReply(const Bytes& packet);
std::optional<ErrorReply> ParseErrorReply(const Bytes& packet);

// 204: the channel password was changed (a zero u32).
PacketPtr BuildChannelPasswordChanged(const CommandTo& to);
// 311: the account was registered (no payload).
PacketPtr BuildPlayerAdminRegistered(const CommandTo& to);
// 321: the player is now muted (1) or not (0) for the asker.
PacketPtr BuildPlayerMuted(const CommandTo& to, uint32_t playerID, bool muted);

struct MuteReply {
  uint32_t playerID = 0;
  bool muted = false;
};
std::optional<MuteReply> ParsePlayerMuted(const Bytes& packet);  // 321

// ---- server and connection information ------------------------------------------------------

// 140: what a logged-in player must learn again when the server's settings
// change.
struct ServerProperties {
  uint32_t codecMask = 0;
  uint16_t serverFlags = 0;
  std::array<uint8_t, kPermissionBytes> permissions{};
  uint32_t maxUsers = 0;
  std::string welcomeMessage;
  std::string serverName;
};
PacketPtr BuildServerPropertiesChanged(const CommandTo& to, const ServerProperties& s);
std::optional<ServerProperties> ParseServerPropertiesChanged(const Bytes& packet);

// 404: statistics of one player's connection.
struct ConnectionInfo {
  uint32_t playerID = 0;
  uint32_t secondsOnline = 0;
  uint16_t packetLoss = 0;
  uint16_t averageRTT = 0;
  uint32_t secondsIdle = 0;
  std::array<uint16_t, 4> clientVersion{};
  uint32_t packetsSent = 0;
  uint32_t bytesSent = 0;
  uint32_t packetsReceived = 0;
  uint32_t bytesReceived = 0;
  std::string address;  // empty unless the asker is a server admin
  uint16_t port = 0;
  std::string loginName;
  uint32_t channelID = 0;
  uint16_t channelPrivileges = 0;
  uint16_t playerPrivileges = 0;
  std::string platform;
};
PacketPtr BuildConnectionInfo(const CommandTo& to, const ConnectionInfo& i);
std::optional<ConnectionInfo> ParseConnectionInfo(const Bytes& packet);

// 406: the server's statistics.
struct ServerInfo {
  uint64_t secondsUp = 0;
  std::array<uint16_t, 4> serverVersion{};
  uint32_t players = 0;
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;
  uint64_t packetsReceived = 0;
  uint64_t bytesReceived = 0;
  uint32_t receiveRateSecond = 0;
  uint32_t sendRateSecond = 0;
  uint32_t receiveRateMinute = 0;
  uint32_t sendRateMinute = 0;
  uint64_t logins = 0;
};
PacketPtr BuildServerInfo(const CommandTo& to, const ServerInfo& i);
std::optional<ServerInfo> ParseServerInfo(const Bytes& packet);

// 411: the address bans.
struct BanEntry {
  std::string address;
  uint16_t minutes = 0;
  std::string by;
};
PacketPtr BuildBanList(const CommandTo& to, const std::vector<BanEntry>& bans);
std::optional<std::vector<BanEntry>> ParseBanList(const Bytes& packet);

// ---- voice -------------------------------------------------------------------------------------

struct WhisperTarget {
  uint8_t type = kWhisperToPlayer;  // kWhisperToChannel or kWhisperToPlayer
  uint32_t id = 0;
};

// A VoiceC2S packet.  Whisper puts the target list (count, then 5 bytes each)
// before the payload; the other kinds ignore `targets`.
PacketPtr BuildVoiceC2S(uint8_t kind, uint8_t format, uint32_t connectionID, uint32_t playerID, uint16_t voiceSequence,
                        const uint8_t* payload, size_t payloadSize, const std::vector<WhisperTarget>& targets = {});

// The server's copy of a voice packet for one recipient: NewVoiceS2CPacket
// (transport/packet.h) builds it, header fields as named below.
struct VoicePacket {
  uint8_t kind = 0;  // as delivered: 0 channel, 1 whispered personally, 2 parent channel
  uint8_t format = 0;
  uint32_t connectionID = 0;
  uint32_t playerID = 0;  // the addressee
  uint16_t sequence = 0;  // the server's counter for this addressee
  uint16_t spare = 0;
  uint32_t speakerID = 0;
  uint16_t speakerSequence = 0;
  Bytes payload;
};
std::optional<VoicePacket> ParseVoiceS2C(const TPacketMemoryStream& p);

// ---- small helpers ----------------------------------------------------------------------------

inline Bytes PacketBytes(const TPacketMemoryStream& p) { return Bytes(p.Data(), p.Data() + p.Size()); }

}  // namespace vx
