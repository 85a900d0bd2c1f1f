// Datagram layouts, checksums and the stream rules of TPacket.
#include "transport/packet.h"
#include "transport/protocol.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

using namespace vx;

namespace {

// CRC of the datagram with the checksum field zeroed, straight from zlib.
uint32_t ReferenceCrc(std::vector<uint8_t> bytes, size_t field) {
  // The vector arrives by value, so zeroing happens in a private copy and the caller's datagram
  // keeps the stored checksum it is compared with. The four bytes from field on must lie inside
  // the datagram.
  for (size_t i = 0; i < 4; ++i) bytes[field + i] = 0;
  return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::unique_ptr<TPacket> FromBytes(const std::vector<uint8_t>& b) {
  return std::make_unique<TPacket>(b.data(), b.size());
}

}  // namespace

// 0xCBF43926 is the published check value of CRC-32 for these nine digits. It pins down the zlib
// call that ReferenceCrc relies on; the length 9 leaves out the literal's terminating zero.
TEST(Crc, IsTheStandardCrc32) {
  const char* check = "123456789";
  EXPECT_EQ(crc32(0L, reinterpret_cast<const Bytef*>(check), 9), 0xCBF43926u);
}

// The checksum is compared with zlib's result, then blanked, so the remaining bytes can be matched
// against a table written by hand. All multi-byte fields are little-endian.
TEST(PacketLayout, BuildersLayOutHeadersAndChecksumsAsOnTheWire) {
  struct Case {
    const char* name;
    // Deferred so that each packet is built inside the loop, under the trace that names its case.
    std::function<PacketPtr()> build;
    std::vector<uint8_t> header;  // expected bytes, checksum field as zero
    int crcField;                 // -1: none
  };
  const std::vector<Case> cases = {
      {"command 303 to player 2",
       [] {
         // Two payload bytes follow the 24-byte header, 26 in all. Type 303 is 0x012F and goes out
         // as 2F 01; sequence 17 shows up as 0x11 at offset 12.
         auto p = NewCommandPacket(303, 0x11223344, 2, 2);
         p->SetU32At(kOffSequence, 17);
         p->SetU16At(24, 0xABCD);
         return p;
       },
       {0xF0, 0xBE, 0x2F, 0x01, 0x44, 0x33, 0x22, 0x11, 0x02, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xCD,
        0xAB},
       20},
      {"ack of sequence 5 after 2 resends",
       [] { return NewAckPacket(2, 0xDEADBEEF, 7, 5); },
       {0xF1, 0xBE, 0x02, 0x00, 0xEF, 0xBE, 0xAD, 0xDE, 0x07, 0, 0, 0, 0x05, 0, 0, 0},
       -1},
      {"pong control packet",
       [] {
         // The last argument reserves four payload bytes. They start at offset 20, right after the
         // checksum at 16, which makes 24 bytes.
         auto p = NewControlPacket(kControlPong, 9, 3, 4, 4);
         p->SetU32At(20, 99);
         return p;
       },
       {0xF4, 0xBE, 0x02, 0x00, 0x09, 0, 0, 0, 0x03, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 0},
       16},
      {"client voice to its channel",
       [] {
         const uint8_t voice[2] = {8, 9};
         return NewVoiceC2SPacket(0, 5, 0x0A0B0C0D, 3, 0x0201, 0x4444, voice, 2);
       },
       {0xF2, 0xBE, 0x00, 0x05, 0x0D, 0x0C, 0x0B, 0x0A, 0x03, 0, 0, 0, 0x01, 0x02, 0x44, 0x44, 8, 9},
       -1},
      {"voice to player 4 from player 6",
       [] {
         const uint8_t voice[3] = {1, 2, 3};
         // The header takes 22 bytes, so the voice data starts there and the packet has 25. Bytes
         // 12 and 13 have no argument of their own and are expected to be zero.
         return NewVoiceS2CPacket(1, 5, 0x01020304, 4, 0x7777, 6, 0x0102, voice, 3);
       },
       {0xF3, 0xBE, 0x01, 0x05, 0x04, 0x03, 0x02, 0x01, 0x04, 0, 0, 0, 0, 0, 0x77, 0x77, 0x06, 0, 0, 0, 0x02, 0x01, 1,
        2, 3},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPtr p = c.build();
    // Called for every class on purpose: for acks and voice, which have no checksum field, the
    // comparison below shows that the call changes no byte.
    p->SetChecksum();
    std::vector<uint8_t> bytes(p->Data(), p->Data() + p->Size());
    // Must stop the case on a mismatch, because the code below indexes the checksum field and
    // would run past a shorter buffer.
    ASSERT_EQ(bytes.size(), c.header.size());
    std::vector<uint8_t> withoutCrc = bytes;
    if (c.crcField >= 0) {
      EXPECT_EQ(GetLE32(bytes.data() + c.crcField), ReferenceCrc(bytes, c.crcField));
      for (int i = 0; i < 4; ++i) withoutCrc[c.crcField + i] = 0;
    }
    EXPECT_EQ(withoutCrc, c.header);
    EXPECT_TRUE(p->IsValid());
  }
}

// An error code travels in the type field as a signed 16-bit number: -102 becomes 65536 - 102 =
// 0xFF9A, on the wire 9A FF.
TEST(PacketLayout, ErrorReplyMatchesTheDocumentedBytes) {
  // Error -102 answering command 303 with sequence 17.
  auto p = NewCommandPacket(static_cast<uint16_t>(-102), 0x0A0B0C0D, 0x01020304, 6);
  p->SetU16At(24, 303);
  p->SetU32At(26, 17);
  ASSERT_EQ(p->Size(), 30u);
  const uint8_t* d = p->Data();
  EXPECT_EQ(std::vector<uint8_t>(d, d + 4), (std::vector<uint8_t>{0xF0, 0xBE, 0x9A, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(d + 24, d + 30), (std::vector<uint8_t>{0x2F, 0x01, 0x11, 0x00, 0x00, 0x00}));
}

// The class word alone is not enough: F0 BE with 23 bytes, one short of the command header, has no
// class. The accessors then throw although the ids at offsets 4 and 8 would still be inside the
// buffer.
TEST(PacketClass, MinimumLengthDecidesTheClass) {
  std::vector<uint8_t> b(23, 0);
  b[0] = 0xF0;
  b[1] = 0xBE;
  auto p23 = FromBytes(b);
  EXPECT_FALSE(p23->IsCommand());
  EXPECT_FALSE(p23->HasClass());
  EXPECT_FALSE(p23->IsValid());
  EXPECT_THROW(p23->GetPlayerID(), EPacket);
  EXPECT_THROW(p23->GetConnectionID(), EPacket);
  // Spelled out instead of using EXPECT_THROW because the message text is checked too. FAIL() ends
  // the test if nothing is thrown.
  try {
    p23->SetChecksum();
    FAIL();
  } catch (const EPacket& e) {
    EXPECT_STREQ(e.what(), "Invalid Packet");
  }
  b.push_back(0);
  EXPECT_TRUE(FromBytes(b)->IsCommand());

  struct Min {
    uint16_t word;
    size_t len;
  };
  // These are the bare header sizes without payload. Each is tried one byte short and then exact,
  // so an off-by-one in either direction shows.
  for (Min m : {Min{kClassAck, 16}, Min{kClassVoiceC2S, 16}, Min{kClassVoiceS2C, 22}, Min{kClassControl, 20}}) {
    std::vector<uint8_t> x(m.len - 1, 0);
    PutLE16(x.data(), m.word);
    EXPECT_FALSE(FromBytes(x)->HasClass()) << std::hex << m.word;
    x.push_back(0);
    EXPECT_TRUE(FromBytes(x)->HasClass()) << std::hex << m.word;
  }
}

TEST(PacketChecksum, AnyChangedByteInvalidatesCheckedClassesOnly) {
  auto cmd = NewCommandPacket(5, 1, 2, 10);
  cmd->SetChecksum();
  auto ctl = NewControlPacket(1, 1, 2, 3);
  ctl->SetChecksum();
  EXPECT_EQ(ctl->U32At(16), ReferenceCrc(std::vector<uint8_t>(ctl->Data(), ctl->Data() + 20), 16));
  for (TPacket* p : {cmd.get(), ctl.get()}) {
    // (0x80: flipping the low bit of the class word would turn a command into
    // an ack, which is valid by itself.)
    for (size_t i = 0; i < p->Size(); ++i) {
      std::vector<uint8_t> before(p->Data(), p->Data() + p->Size());
      p->Data()[i] ^= 0x80;
      // The loop also hits the class word and the checksum field itself, so damage there has to be
      // noticed as well as damage to the payload.
      EXPECT_FALSE(p->IsValid()) << "byte " << i;
      p->Data()[i] ^= 0x80;
      EXPECT_TRUE(p->IsValid());
      // Verification leaves the packet as it was.
      EXPECT_EQ(before, std::vector<uint8_t>(p->Data(), p->Data() + p->Size()));
    }
  }
  auto ack = NewAckPacket(0, 1, 2, 3);
  const uint8_t v[1] = {9};
  auto voice = NewVoiceS2CPacket(0, 0, 1, 2, 0, 3, 4, v, 1);
  for (TPacket* p : {ack.get(), voice.get()}) {
    // The last byte is part of the ack's sequence and the only voice byte of the other packet.
    // Neither class carries a checksum, so the change goes unnoticed.
    p->Data()[p->Size() - 1] ^= 0xFF;
    EXPECT_TRUE(p->IsValid());
  }
}

TEST(PacketChecksum, OversizedDatagramGetsAllOnes) {
  // Header plus payload come to kMaxChecksummedSize + 1, the smallest size over the limit. Such a
  // packet gets a fixed marker instead of a CRC, and IsValid accepts it.
  auto p = NewCommandPacket(1, 1, 1, kMaxChecksummedSize - kCommandHeaderSize + 1);
  p->SetChecksum();
  EXPECT_EQ(p->U32At(kOffCommandCRC), 0xFFFFFFFFu);
  EXPECT_TRUE(p->IsValid());
}

TEST(PacketStrings, ReadStringFollowsTheEndOfPacketRules) {
  struct Case {
    std::string bytes;
    size_t start;
    std::string expect;
    int64_t endPos;
  };
  // Bytes with an embedded zero need the explicit length, since the plain constructor would stop
  // at the zero. Reading "abcd" twice gives "abc" and then "d": the byte left over by the first
  // read comes back with the second.
  const std::vector<Case> cases = {
      {std::string("ab\0cd", 5), 0, "ab", 3},  // terminated: zero consumed
      {"abcd", 0, "abc", 3},                   // unterminated: one byte left unread
      {"abcd", 3, "d", 4},                     // starts on the last byte: that byte
      {"abcd", 4, "", 4},                      // at the end
      {std::string("\0", 1), 0, "", 1},        // empty string
  };
  for (const Case& c : cases) {
    TPacket p(c.bytes.data(), c.bytes.size());
    p.SetPosition(static_cast<int64_t>(c.start));
    EXPECT_EQ(p.ReadString(), c.expect) << c.bytes;
    EXPECT_EQ(p.Position(), c.endPos) << c.bytes;
    // The command handlers' payload reader follows the same rules.
    ByteReader r(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    r.Seek(c.start);
    EXPECT_EQ(r.ReadString(), c.expect) << c.bytes;
    EXPECT_EQ(r.Position(), static_cast<size_t>(c.endPos)) << c.bytes;
  }
}

TEST(PacketStrings, WriteStringWritesTheTerminator) {
  TPacket p;
  p.WriteString("");
  EXPECT_EQ(p.GetSize(), 1);
  p.WriteString("hi");
  // The empty string took one byte and "hi" three, so the four bytes start with a lone terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.Data()), 4), std::string("\0hi\0", 4));
}

TEST(PacketStream, ReadWriteSeekAndGrowth) {
  TPacket p;
  EXPECT_EQ(p.Capacity(), 0u);
  uint8_t buf[2000] = {};
  EXPECT_EQ(p.Write(buf, 10), 10);
  EXPECT_EQ(p.Capacity(), 1024u);
  EXPECT_EQ(p.Write(buf, 1500), 1500);
  EXPECT_EQ(p.Capacity(), 2048u);
  // Setting the size, even to its present value, trims the rounded capacity: 10 + 1500 = 1510
  // bytes had been held in 2048.
  p.SetSize(p.GetSize());  // exact size
  EXPECT_EQ(p.Capacity(), 1510u);
  // Origin 2 counts from the end, 1510 - 10 = 1500, so the next read of 100 gets only the 10 bytes
  // left. Origin 0 is absolute and 1 is relative to the current position.
  EXPECT_EQ(p.Seek(-10, 2), 1500);
  EXPECT_EQ(p.Read(buf, 100), 10);
  EXPECT_EQ(p.Read(buf, 100), 0);
  EXPECT_EQ(p.Read(buf, -1), 0);
  EXPECT_EQ(p.Seek(5, 0), 5);
  EXPECT_EQ(p.Seek(5, 1), 10);
  p.SetSize(4);
  // The position stood at 10, beyond the new end, and is pulled back to it.
  EXPECT_EQ(p.Position(), 4);
  p.Clear();
  EXPECT_EQ(p.GetSize(), 0);
  EXPECT_EQ(p.Capacity(), 0u);
  EXPECT_EQ(p.Data(), nullptr);
}

// Packets built at their final size, copies and received datagrams hold
// exactly their bytes: thousands of small notices or voice copies queued at
// once must not hold a rounded-up kilobyte each.
TEST(PacketStream, BuiltAndCopiedPacketsHoldExactlyTheirSize) {
  const uint8_t voice[33] = {7};
  std::vector<PacketPtr> packets;
  packets.push_back(NewCommandPacket(100, 1, 2, 44));
  packets.push_back(NewControlPacket(1, 1, 2, 3, 4));
  packets.push_back(NewVoiceS2CPacket(0, 5, 1, 2, 0, 9, 1, voice, sizeof voice));
  packets.push_back(NewAckPacket(1, 2, 3, 4));
  packets.push_back(BuildPlayerEnteredScope(CommandTo{1, 2}, PlayerEntry{}));
  packets.push_back(packets[0]->Clone());
  packets.push_back(std::make_unique<TPacket>(voice, sizeof voice));
  for (const PacketPtr& p : packets) {
    // Without this an empty packet would pass the next check as 0 == 0.
    EXPECT_GT(p->Size(), 0u);
    EXPECT_EQ(p->Capacity(), p->Size());
  }
  // A packet that grows after that still grows in whole kilobytes.
  packets[0]->Seek(0, 2);
  // 68 bytes plus "more" and its terminator make 73, which no longer fit the exact buffer.
  packets[0]->WriteString("more");
  EXPECT_EQ(packets[0]->Capacity(), 1024u);
}

TEST(PacketStream, CopyFromTakesBytesAndAddressing) {
  auto a = NewAckPacket(1, 2, 3, 4);
  a->SetAddress("10.0.0.1", 4000, "127.0.0.1");
  TPacket b;
  // Leaves 13 bytes and a position at their end, so the checks below show that the copy replaces
  // the contents and rewinds instead of appending.
  b.WriteString("old contents");
  b.CopyFrom(*a);
  EXPECT_EQ(b.GetSize(), 16);
  EXPECT_EQ(b.Position(), 0);
  EXPECT_EQ(0, std::memcmp(a->Data(), b.Data(), 16));
  EXPECT_EQ(b.PeerIP, "10.0.0.1");
  EXPECT_EQ(b.PeerPort, 4000);
  EXPECT_EQ(b.LocalIP, "127.0.0.1");
}
