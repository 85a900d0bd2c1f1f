// libFuzzer target: the login request of a voice client, and the third
// login step that follows an accepted one.
//
// The virtual server of voice_server_harness.h has the accounts "admin" and
// "user" (password "secret") and, when the first byte asks for it, a player
// "taken" already logged in. Input: one flag byte, the 160 bytes after the
// request's 20-byte header (zero-padded when short), then the 96 bytes after
// the 24-byte header of the join request (zero-padded likewise).
//
// Flags: bit 0 keeps the request at the size the input gives instead of
// the 180 bytes of a login request; bit 1 adds the player "taken"; bit 2 sets
// the server password "secret"; bit 3 sends no join request.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "voice_server_harness.h"

using namespace vx;

namespace {

constexpr size_t kRequestBody = 180 - kControlHeaderSize;
constexpr size_t kStep3Body = kLoginStep3Bytes - kCommandHeaderSize;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& h = vxfuzz::TVoiceServerHarness::Get();
  const uint8_t flags = data[0];
  ++data, --size;
  if (flags & 2) h.AddPlayer(0x33333333, "taken", 0, 0);
  if (flags & 4) h.Server().ServerPassword = vxfuzz::kAccountPassword;

  const size_t requestBody = (flags & 1) ? std::min(size, kRequestBody + 64) : kRequestBody;
  PacketPtr request = NewControlPacket(kControlLoginRequest, 0, 0, 1, requestBody);
  std::memcpy(request->Data() + kControlHeaderSize, data, std::min(size, requestBody));
  request->SetAddress(vxfuzz::kPeerIP, vxfuzz::kPeerPort, vxfuzz::kPeerIP);
  request->SetChecksum();
  const size_t used = std::min(size, requestBody);
  data += used, size -= used;

  auto listener = h.NewListener();
  vxfuzz::TVoiceServerHarness::Handle(*listener, 0, bePacket, std::move(request));

  // The newest player is the one this request let in, if any.
  uint32_t connectionID = 0;
  int32_t playerID = 0;
  {
    TClientsLock lock(h.Clients());
    for (size_t i = 0; i < h.Clients().Players.Count(); ++i) {
      const TClient* p = h.Clients().Players.Item(i);
      if (!p->LoggedIn && p->PlayerID > playerID) playerID = p->PlayerID, connectionID = p->ConnectionID;
    }
  }
  if (playerID != 0 && !(flags & 8)) {
    PacketPtr step3 = NewCommandPacket(kCmdLoginStep3, connectionID, static_cast<uint32_t>(playerID), kStep3Body);
    std::memcpy(step3->Data() + kCommandHeaderSize, data, std::min(size, kStep3Body));
    step3->SetAddress(vxfuzz::kPeerIP, vxfuzz::kPeerPort, vxfuzz::kPeerIP);
    step3->SetChecksum();
    vxfuzz::TVoiceServerHarness::Handle(*listener, static_cast<uint32_t>(playerID), bePacket, std::move(step3));
  }
  listener.reset();
  h.Server().ServerPassword = "";
  h.Reset();
  return 0;
}
