// The client's readable descriptions of what the server sends, and the
// parsers' behaviour on hostile input.
#include "client/client_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace vx::client {
namespace {

Bytes CommandWith(uint16_t type, const Bytes& payload) {
  auto p = NewCommandPacket(type, 1, 2, payload.size());
  // The payload starts after the 24-byte header, so ten bytes make a packet of 34. An empty
  // payload is skipped because its data pointer may be null, which memcpy does not allow even for
  // a length of zero.
  if (!payload.empty()) std::memcpy(p->Data() + 24, payload.data(), payload.size());
  return PacketBytes(*p);
}

TEST(DescribeCommand, GivesReadableLines) {
  // The negative type is stored in 16 unsigned bits, -1009 as 64527, and must be read back as
  // signed. The six payload bytes are the refused command (two) and its sequence (four).
  auto error = NewCommandPacket(uint16_t(int16_t(-1009)), 1, 2, 6);
  PutLE16(error->Data() + 24, 201);
  PutLE32(error->Data() + 26, 4);
  ByteWriter left;
  left.U32(5);
  left.U16(2);
  left.U32(9);
  left.ShortString(29, "spam");
  struct Case {
    Bytes packet;
    std::string expected;
  };
  // The second case names both players, the one who left and the one who caused it. The last shows
  // the fallback for a type without a description: its number and the whole size, header included.
  const Case cases[] = {
      {PacketBytes(*error), "error -1009 for command 201 (sequence 4)"},
      {CommandWith(kCmdPlayerLeftScope, left.Data()), "player left: #5 reason 2 by #9 \"spam\""},
      {CommandWith(106, Bytes(10)), "player channel privilege changed (command 106, 34 bytes)"},
      {CommandWith(999, Bytes{}), "command 999 (24 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeCommand(c.packet), c.expected);
}

// What the server sends may be cut short or garbled on the way: every parser
// answers every prefix of a valid packet, and random bytes, without reading
// outside the datagram (the sanitizers watch) and without throwing.
TEST(HostileInput, ParsersSurviveTruncatedAndRandomPackets) {
  // The samples are built to the types' own layouts or filled to a plausible length, so that
  // cutting them short stops a parser at many different fields.
  std::vector<Bytes> samples;
  ByteWriter channels;
  channels.U32(1);
  WriteChannelEntry(channels, ChannelEntry{1, 16, 5, -1, 0, 10, "Default", "t", "d"});
  samples.push_back(CommandWith(kCmdChannelList, channels.Data()));
  ByteWriter players;
  players.U32(1);
  WritePlayerEntry(players, PlayerEntry{1, 1, 0, 0, 0, "A"});
  // Pads the single entry up to the full packet size, less the header that CommandWith adds.
  players.Zeros(kPlayerListBytes - 24 - players.Size());
  samples.push_back(CommandWith(kCmdPlayerList, players.Data()));
  ByteWriter created;
  created.U32(1);
  WriteChannelEntry(created, ChannelEntry{2, 0, 5, -1, 0, 10, "New", "", ""});
  samples.push_back(CommandWith(kCmdChannelCreated, created.Data()));
  samples.push_back(CommandWith(kCmdPlayerLeftScope, Bytes(40, 0)));
  samples.push_back(CommandWith(kCmdPlayerEnteredScope, Bytes(44, 0)));
  samples.push_back(CommandWith(kCmdTextMessage, Bytes(40, 'x')));
  samples.push_back(CommandWith(kCmdLoginEnd, Bytes(256, 0)));
  samples.push_back(CommandWith(kCmdPlayerSwitchedChannel, Bytes(14, 0)));
  samples.push_back(CommandWith(kCmdPlayerKickedFromChannel, Bytes(44, 'k')));
  samples.push_back(CommandWith(kCmdChannelTopicChanged, Bytes(20, 't')));
  samples.push_back(CommandWith(kCmdBanList, Bytes{2, 0, 0, 0, '1', 0, 5, 0, 'a', 0, '2', 0}));
  samples.push_back(CommandWith(kCmdServerPropertiesChanged, Bytes(366, 'p')));
  samples.push_back(CommandWith(kCmdConnectionInfo, Bytes(140, 'c')));
  samples.push_back(CommandWith(kCmdServerInfo, Bytes(76, 's')));
  // The fixed seed gives the same packets on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    Bytes b(rng() % 600);
    for (auto& x : b) x = uint8_t(rng());
    // Every second random packet gets the command class and a type from 100 to 419. Pure noise
    // would seldom carry a known type and would test little beyond the first header checks.
    if (b.size() >= 4 && i % 2) {
      PutLE16(b.data(), kClassCommand);
      PutLE16(b.data() + 2, uint16_t(100 + rng() % 320));
    }
    samples.push_back(b);
  }
  for (const Bytes& full : samples) {
    // Runs from the empty datagram up to and including the whole one.
    for (size_t n = 0; n <= full.size(); ++n) {
      // Each prefix gets a buffer of its own. Had the parsers been given a shorter length within
      // the full packet, a read past the end would land in valid memory and the sanitizers would
      // not notice it.
      Bytes b(full.begin(), full.begin() + long(n));
      // Every parser gets every sample, whatever its type, because each must also cope with
      // packets meant for another. The results are not looked at.
      EXPECT_NO_THROW({
        ParseChannelList(b);
        ParsePlayerList(b);
        ParsePlayerEnteredScope(b);
        ParsePlayerLeftScope(b);
        ParseLoginEnd(b);
        ParseTextMessage(b);
        ParseErrorReply(b);
        ParsePlayerChannelChange(b);
        ParsePlayerFlagsChanged(b);
        ParsePlayerRequestedVoice(b);
        ParsePrivilegeChanged(b);
        ParseChannelCreated(b);
        ParseChannelChange(b);
        ParsePlayerMuted(b);
        ParseServerPropertiesChanged(b);
        ParseConnectionInfo(b);
        ParseServerInfo(b);
        ParseBanList(b);
        ParseLoginStep3(b);
        DescribeCommand(b);
        TPacket p(b.data(), b.size());
        ParseLoginReply(p);
        ParseLoginRequest(p);
        ParseVoiceS2C(p);
      });
    }
  }
}

}  // namespace
}  // namespace vx::client
