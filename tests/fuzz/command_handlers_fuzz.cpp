// libFuzzer target: the payload parsing of every command handler of the
// voice listener.
//
// Two logged-in players share the default channel of a real virtual server
// (see voice_server_harness.h). The first byte gives the acting player's
// rights; then come commands, each a selector byte (which handler), a length
// byte and that many payload bytes (fewer at the end of the input). Each
// command reaches the listener as a reassembled command from the acting
// player does, through its dispatch, so the first bytes pick the handler and
// one target covers them all.
//
// Bit 0..4 of the first byte: server admin, registered, channel admin,
// operator, voice; bit 5: the acting player is player 2 (the other one is
// then player 1, a plain guest, as target).
#include <cstddef>
#include <cstdint>

#include "voice_server_harness.h"

using namespace vx;

namespace {

// Every number of the dispatch table, and the join request repeated by a player
// who is logged in already.
constexpr uint16_t kCommands[] = {201, 203, 205, 206, 207, 208, 209, 210, 212, 300, 301, 302, 303, 304, 305,
                                  306, 307, 308, 310, 320, 324, 325, 326, 330, 340, 400, 405, 410, 430, 5};
constexpr size_t kMaxCommands = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto& h = vxfuzz::TVoiceServerHarness::Get();
  const uint8_t rights = data[0];
  uint16_t playerPrivileges = 0;
  if (rights & 1) playerPrivileges |= ppServerAdmin;
  if (rights & 2) playerPrivileges |= ppRegistered;
  uint16_t channelPrivileges = 0;
  if (rights & 4) channelPrivileges |= cpChannelAdmin;
  if (rights & 8) channelPrivileges |= cpOperator;
  if (rights & 16) channelPrivileges |= cpVoice;
  const bool actorSecond = rights & 32;

  const uint32_t kActorConnection = 0x11111111, kOtherConnection = 0x22222222;
  int32_t actor;
  if (actorSecond) {
    h.AddPlayer(kOtherConnection, "other", 0, 0);
    actor = h.AddPlayer(kActorConnection, "actor", playerPrivileges, channelPrivileges);
  } else {
    actor = h.AddPlayer(kActorConnection, "actor", playerPrivileges, channelPrivileges);
    h.AddPlayer(kOtherConnection, "other", 0, 0);
  }

  auto listener = h.NewListener();
  size_t at = 1;
  for (size_t n = 0; n < kMaxCommands && at < size; ++n) {
    const uint16_t type = kCommands[data[at++] % (sizeof kCommands / sizeof kCommands[0])];
    size_t length = at < size ? data[at++] : 0;
    if (length > size - at) length = size - at;
    PacketPtr p = NewCommandPacket(type, kActorConnection, static_cast<uint32_t>(actor), length);
    if (length) p->Write(data + at, static_cast<int64_t>(length));
    at += length;
    p->SetAddress(vxfuzz::kPeerIP, vxfuzz::kPeerPort, vxfuzz::kPeerIP);
    p->SetChecksum();
    vxfuzz::TVoiceServerHarness::Handle(*listener, static_cast<uint32_t>(actor), bePacket, std::move(p));
  }
  listener.reset();
  h.Reset();
  return 0;
}
