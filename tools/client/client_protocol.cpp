/*
 * Turns one command datagram into text for logs and test output. DescribeCommand reads the type
 * from the packet, lets the shared protocol parsers decode the payload, and formats the fields
 * they return. Error replies are tried first, then the types with their own format; whatever is
 * left, or fails to parse, falls back to a table of names and last to the bare number. Nothing is
 * kept between calls.
 */
#include "client/client_protocol.h"

#include <string>

namespace vx::client {

namespace {

// One row of the fallback table. The name points at a string literal, so a row owns nothing.
struct CommandName {
  uint16_t type;
  const char* name;
};

// Readable names of what the server sends, for the fallback description.
constexpr CommandName kCommandNames[] = {
    {kCmdChannelList, "channel list"},
    {kCmdPlayerList, "player list"},
    {kCmdLoginEnd, "end of login"},
    {kCmdPlayerEnteredScope, "player entered"},
    {kCmdPlayerLeftScope, "player left"},
    {kCmdPlayerKickedFromChannel, "player kicked from channel"},
    {kCmdPlayerSwitchedChannel, "player switched channel"},
    {kCmdPlayerFlagsChanged, "player flags changed"},
    {kCmdPlayerRequestedVoice, "player requested voice"},
    {kCmdPlayerChannelPrivilegeChanged, "player channel privilege changed"},
    {kCmdPlayerPrivilegeChanged, "player privileges changed"},
    {kCmdPlayersInSwitchedChannel, "players in new channel"},
    {kCmdPlayerMovedToChannel, "player moved"},
    {kCmdChannelCreated, "channel created"},
    {kCmdChannelNameChanged, "channel name changed"},
    {kCmdChannelTopicChanged, "channel topic changed"},
    {kCmdChannelPropertiesChanged, "channel properties changed"},
    {kCmdChannelDescriptionChanged, "channel description changed"},
    {kCmdChannelDestroyed, "channel destroyed"},
    {kCmdChannelMaxUsersChanged, "channel max users changed"},
    {kCmdChannelOrderChanged, "channel order changed"},
    {kCmdTextMessage, "text message"},
    {kCmdChannelPasswordChanged, "channel password changed"},
    {kCmdPlayerMuted, "mute reply"},
    {kCmdConnectionInfo, "connection info"},
    {kCmdServerInfo, "server info"},
};

}  // namespace

// Every path returns some text, so a caller can print the result without checking it. The list
// commands give several lines: a heading and one line per entry.
std::string DescribeCommand(const Bytes& packet) {
  TPacket p(packet.data(), packet.size());
  if (!p.IsCommand()) return "not a command";
  const uint16_t type = p.Type();
  std::string s;
  // Error replies are recognised by ParseErrorReply and not by a case below, so this must run
  // before the switch. Code 5 for command 7 with sequence 3 reads "error 5 for command 7 (sequence
  // 3)".
  if (auto e = ParseErrorReply(packet)) {
    return "error " + std::to_string(e->code) + " for command " + std::to_string(e->requestType) + " (sequence " +
           std::to_string(e->requestSequence) + ")";
  }
  // Shared by the lists and the entered case, so a player reads the same in both.
  auto player = [](const PlayerEntry& p) {
    return "#" + std::to_string(p.playerID) + " \"" + p.nickname + "\" channel " + std::to_string(p.channelID) +
           " cprivs " + std::to_string(p.channelPrivileges) + " privs " + std::to_string(p.playerPrivileges) +
           " flags " + std::to_string(p.playerFlags);
  };
  switch (type) {
    case kCmdChannelList:
      // A payload the parser rejects gives no value; the break then leads to the table below, so
      // the text still shows name and size.
      if (auto l = ParseChannelList(packet)) {
        s = "channel list:";
        // The newline comes before each entry, so an empty list is just the heading.
        for (auto& c : *l)
          s += "\n  channel " + std::to_string(c.id) + " \"" + c.name + "\" parent " + std::to_string(c.parentID) +
               " flags " + std::to_string(c.flags) + " codec " + std::to_string(c.codec) + " max " +
               std::to_string(c.maxUsers) + " topic \"" + c.topic + "\"";
        return s;
      }
      break;
    case kCmdPlayerList:
    // Both commands go through the same parser; the heading tells them apart.
    case kCmdPlayersInSwitchedChannel:
      if (auto l = ParsePlayerList(packet)) {
        s = type == kCmdPlayerList ? "player list:" : "players in new channel:";
        for (auto& p : *l) s += "\n  player " + player(p);
        return s;
      }
      break;
    case kCmdLoginEnd:
      return "login complete";
    case kCmdPlayerEnteredScope:
      if (auto p = ParsePlayerEnteredScope(packet)) return "player entered: " + player(*p);
      break;
    case kCmdPlayerLeftScope:
      if (auto n = ParsePlayerLeftScope(packet))
        return "player left: #" + std::to_string(n->playerID) + " reason " + std::to_string(n->reason) + " by #" +
               std::to_string(n->actorID) + (n->text.empty() ? "" : " \"" + n->text + "\"");
      break;
    case kCmdTextMessage:
      if (auto m = ParseTextMessage(packet))
        return "text (kind " + std::to_string(m->kind) + ") from " + m->sender + ": " + m->text;
      break;
    case kCmdPlayerSwitchedChannel:
    case kCmdPlayerMovedToChannel:
      if (auto c = ParsePlayerChannelChange(packet))
        return std::string(type == kCmdPlayerSwitchedChannel ? "player switched" : "player moved") + ": #" +
               std::to_string(c->playerID) + " from channel " + std::to_string(c->oldChannelID) + " to " +
               std::to_string(c->newChannelID);
      break;
    case kCmdPlayerFlagsChanged:
      if (auto f = ParsePlayerFlagsChanged(packet))
        return "player flags: #" + std::to_string(f->playerID) + " flags " + std::to_string(f->flags);
      break;
    case kCmdChannelCreated:
      if (auto c = ParseChannelCreated(packet))
        return "channel created: " + std::to_string(c->channel.id) + " \"" + c->channel.name + "\" by #" +
               std::to_string(c->actorID);
      break;
    case kCmdChannelDestroyed:
      if (auto c = ParseChannelChange(packet)) return "channel destroyed: " + std::to_string(c->channelID);
      break;
    default:
      break;
  }
  // Reached by types without a case and by those whose payload did not parse. A 40-byte server
  // info packet reads "server info (command N, 40 bytes)", N being its number.
  for (const auto& n : kCommandNames)
    if (n.type == type)
      return std::string(n.name) + " (command " + std::to_string(type) + ", " + std::to_string(packet.size()) +
             " bytes)";
  return "command " + std::to_string(type) + " (" + std::to_string(packet.size()) + " bytes)";
}

}  // namespace vx::client
