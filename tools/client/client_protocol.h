// The client's view of the voice protocol's payloads: building the requests a
// voice client sends (login request, join request, text message, voice) and
// parsing what the server sends back (login reply, channel and player lists,
// scope notifications, error replies, voice copies).
//
// Everything here is pure: no sockets, no clocks, no state.  Datagrams are
// built and read through TPacket and the header constants of
// transport/packet.h and the little-endian and short-string helpers of
// process/byte_io.h, so the client and the server share one definition of
// the packet format.  Parsers never read past the datagram: a short or
// malformed packet yields std::nullopt (or throws EShortRead where noted).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "transport/packet.h"

namespace vx::client {

// ---- command numbers the client sends or receives ----------------------------
enum : uint16_t {
  cmdLoginStep3 = 5,
  cmdChannelList = 6,  // CMD_sc_LoginStep4
  cmdPlayerList = 7,   // CMD_sc_LoginStep5
  cmdLoginEnd = 8,     // CMD_sc_LoginStep6
  cmdPlayerEnteredScope = 100,
  cmdPlayerLeftScope = 101,
  cmdPlayerKickedFromChannel = 102,
  cmdPlayerSwitchedChannel = 103,
  cmdPlayerFlagsChanged = 104,
  cmdPlayerRequestedVoice = 105,
  cmdPlayersInSwitchedChannel = 108,
  cmdPlayerMovedToChannel = 109,
  cmdChannelCreated = 110,
  cmdChannelNameChanged = 111,
  cmdChannelTopicChanged = 112,
  cmdChannelPropertiesChanged = 113,
  cmdChannelDescriptionChanged = 114,
  cmdChannelDestroyed = 115,
  cmdChannelMaxUsersChanged = 116,
  cmdChannelOrderChanged = 117,
  cmdTextMessage = 130,
  cmdPlayerQuit = 300,
  cmdPlayerChannelSwitch = 303,
  cmdSendText = 430,
};

// Size of the fixed-layout packets.
constexpr size_t kLoginRequestSize = 180;
constexpr size_t kLoginReplySize = 436;
constexpr size_t kLoginStep3Size = 120;
constexpr size_t kPlayerEntrySize = 44;
constexpr size_t kPlayerListSize = 468;  // 28 + 10 slots of 44 bytes
constexpr size_t kPlayerListSlots = 10;
// Commands above this size travel as fragments of kFragmentPayload bytes.
constexpr size_t kMaxUnfragmentedSize = 560;
constexpr size_t kFragmentPayload = 536;

// Voice target kinds (byte 2 of VoiceC2S / VoiceS2C).
enum : uint8_t { vkChannel = 0, vkWhisper = 1, vkParentChannel = 2 };
// Whisper target types.
enum : uint8_t { wtChannel = 0, wtPlayer = 1 };
// Text message kinds of command 430.
enum : uint8_t { tkAll = 0, tkChannel = 1, tkPlayer = 2 };

// ---- login ------------------------------------------------------------------

struct LoginRequest {
  std::string clientInfo1 = "Voxtrel client";
  std::string clientInfo2 = "Linux";
  std::array<uint16_t, 4> version{2, 0, 28, 0};
  // Non-zero: the server makes the nickname unique (Anna -> Anna1).
  uint8_t guestNaming = 0;
  // 1 anonymous, 2 registered (loginName/password name an account).
  uint8_t loginKind = 1;
  std::string loginName;
  // Account password (registered kind) or the server password (anonymous).
  std::string password;
  std::string nickname;
};

// The 180-byte Control type-3 request, ids zero, control sequence as given,
// checksum set.  `size` other than 180 pads or cuts the datagram (the server
// answers a request of the wrong size with -5; tests use this).
PacketPtr BuildLoginRequest(const LoginRequest& req, uint32_t controlSequence, size_t size = kLoginRequestSize);

struct LoginReply {
  int32_t result = 0;  // 1 accepted, negative refused
  std::string serverName;
  std::string platformTag;
  std::array<uint16_t, 4> serverVersion{};
  uint32_t codecMask = 0;
  uint16_t serverFlags = 0;
  std::array<uint8_t, 66> permissions{};  // six sets of 11 bytes, group order
  uint32_t maxUsers = 0;
  uint32_t connectionID = 0;
  uint32_t playerID = 0;
  std::string text;  // welcome message, or why the login was refused
  uint32_t headerPlayerID = 0;
  uint32_t controlSequence = 0;
};

// Parses a Control type-4 packet of 436 bytes or more; nullopt otherwise.
std::optional<LoginReply> ParseLoginReply(const TPacketMemoryStream& p);

struct LoginStep3 {
  uint8_t mode = 0;  // 1 makes the server end the login
  std::string channel;
  std::string subchannel;
  std::string channelPassword;
  int32_t uploadBandwidth = 0;  // kbit/s, 0 unlimited
};

// Payload (96 bytes, after the 24-byte header) of CMD_cs_LoginStep3.
Bytes LoginStep3Payload(const LoginStep3& s);

// ---- lists and notifications -----------------------------------------------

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

// Command packets as delivered (whole datagram or reassembled fragments,
// header included).  Each parser checks the type and the size.
std::optional<std::vector<ChannelEntry>> ParseChannelList(const Bytes& packet);  // type 6
std::optional<std::vector<PlayerEntry>> ParsePlayerList(const Bytes& packet);    // types 7 and 108
std::optional<PlayerEntry> ParsePlayerEnteredScope(const Bytes& packet);         // type 100

struct PlayerLeftScope {
  uint32_t playerID = 0;
  uint16_t reason = 0;  // 1 left/timed out, 2 kicked or banned, 6 moved out of the tree
  uint32_t actorID = 0;
  std::string text;
};
std::optional<PlayerLeftScope> ParsePlayerLeftScope(const Bytes& packet);  // type 101

struct LoginEnd {
  std::string gfxUrl;
  std::string ispLinkUrl;
};
std::optional<LoginEnd> ParseLoginEnd(const Bytes& packet);  // type 8

struct TextMessage {
  uint32_t value = 0;
  uint8_t kind = 0;
  std::string sender;
  std::string text;
};
std::optional<TextMessage> ParseTextMessage(const Bytes& packet);  // type 130

// An error reply: Type is the negative result code as 16 bits, u16 at 24 the
// request's command number, u32 at 26 its sequence; the 34-byte "wrong
// password" variant (-111) adds the channel id at 30.
struct ErrorReply {
  int16_t code = 0;
  uint16_t requestType = 0;
  uint32_t requestSequence = 0;
  std::optional<uint32_t> channelID;
};
bool IsErrorReply(const Bytes& packet);
std::optional<ErrorReply> ParseErrorReply(const Bytes& packet);

// Payload of command 430 (text to all, a channel or a player).
Bytes SendTextPayload(uint8_t kind, uint32_t target, const std::string& text, uint32_t value = 0);
// Payload of command 303 (switch to a channel, with its password).
Bytes ChannelSwitchPayload(uint32_t channelID, const std::string& password = "");

// Readable one-line form of a delivered command (for the command-line client
// and test diagnostics).
std::string DescribeCommand(const Bytes& packet);

// ---- voice -------------------------------------------------------------------

struct WhisperTarget {
  uint8_t type = wtPlayer;  // wtChannel or wtPlayer
  uint32_t id = 0;
};

// A VoiceC2S packet.  Kind 1 puts the target list (count, then 5 bytes each)
// before the payload; the other kinds ignore `targets`.
PacketPtr BuildVoiceC2S(uint8_t kind, uint8_t format, uint32_t connectionID, uint32_t playerID, uint16_t voiceSequence,
                        const uint8_t* payload, size_t payloadSize, const std::vector<WhisperTarget>& targets = {});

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

// ---- small helpers ------------------------------------------------------------

inline Bytes PacketBytes(const TPacketMemoryStream& p) { return Bytes(p.Data(), p.Data() + p.Size()); }

}  // namespace vx::client
