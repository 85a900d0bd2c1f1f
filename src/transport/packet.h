// One datagram of the voice protocol and its addressing.
//
// Every UDP datagram between a voice client and a virtual server is one packet
// of five classes, told apart by the first 16-bit word:
//
//   0xBEF0 Command   24-byte header, CRC at 20, reliable (acked, resent, ordered)
//   0xBEF1 Ack       exactly 16 bytes, one per received Command
//   0xBEF2 VoiceC2S  16-byte header, client to server, unreliable
//   0xBEF3 VoiceS2C  22-byte header, server to client, unreliable
//   0xBEF4 Control   20-byte header, CRC at 16, unreliable but numbered
//
// TPacketMemoryStream is a growable byte stream with a cursor over one such
// datagram; TPacket adds where it came from or must go to (PeerIP, PeerPort,
// and LocalIP, the local address it arrived on and must leave through).
//
// Ownership: a packet has exactly one holder at a time (receive queue,
// connection queue, listener, sender) and moves between them as a
// std::unique_ptr<TPacket>.  Nothing here locks; a packet is only ever touched
// by its current holder.  The one thing packets share is a voice copy's tail
// (a TTailShare of the TSharedPayload): the payload of the voice packet it
// relays, immutable and reference-counted, so that the copies to a thousand
// players hold their own 22-byte headers and one payload between them. The
// count is atomic: the listener makes the copies, the sender lets them go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "base/errors.h"

namespace vx {

// Raised for a packet of no class asked for its ids or checksum, and on the
// receive side for a datagram that fails validation.
VX_DECLARE_ERROR(EPacket, EVoxtrel);
// Raised when the stream cannot get memory ("Result=nil").
VX_DECLARE_ERROR(EStreamError, EVoxtrel);

// Class words (first u16 of every datagram).
constexpr uint16_t kClassCommand = 0xBEF0;
constexpr uint16_t kClassAck = 0xBEF1;
constexpr uint16_t kClassVoiceC2S = 0xBEF2;
constexpr uint16_t kClassVoiceS2C = 0xBEF3;
constexpr uint16_t kClassControl = 0xBEF4;

// Minimum length = header length of each class.
constexpr size_t kCommandHeaderSize = 24;
constexpr size_t kAckSize = 16;
constexpr size_t kVoiceC2SHeaderSize = 16;
constexpr size_t kVoiceS2CHeaderSize = 22;
constexpr size_t kControlHeaderSize = 20;

// Offsets of the common header.
constexpr size_t kOffClass = 0;
constexpr size_t kOffType = 2;
constexpr size_t kOffConnectionID = 4;
constexpr size_t kOffPlayerID = 8;
constexpr size_t kOffSequence = 12;
// Command header.
constexpr size_t kOffResendCount = 16;
constexpr size_t kOffFragmentsLeft = 18;
constexpr size_t kOffReserved = 19;
constexpr size_t kOffCommandCRC = 20;
// Control header.
constexpr size_t kOffControlCRC = 16;
// Voice headers.
constexpr size_t kOffVoiceTarget = 2;        // u8 target kind
constexpr size_t kOffVoiceFormat = 3;        // u8 codec byte, not interpreted
constexpr size_t kOffVoiceSequence = 12;     // u16
constexpr size_t kOffVoiceSpare = 14;        // u16, copied through
constexpr size_t kOffVoiceSender = 16;       // VoiceS2C: u32 sender's PlayerID
constexpr size_t kOffVoiceSenderSeq = 20;    // VoiceS2C: u16 sender's VoiceSequence

// Control packet types.
constexpr uint16_t kControlPing = 1;
constexpr uint16_t kControlPong = 2;
constexpr uint16_t kControlLoginRequest = 3;
constexpr uint16_t kControlLoginReply = 4;
constexpr size_t kPongSize = 24;

// Commands above this size (header included) go out in fragments of
// kFragmentPayload bytes each.
constexpr size_t kMaxUnfragmentedCommand = 560;
constexpr size_t kFragmentPayload = 536;

// Datagrams longer than this get the checksum 0xFFFFFFFF without computing it.
constexpr size_t kMaxChecksummedSize = 65521;

// CRC-32 (ISO-HDLC, as zlib computes it) of `size` bytes with the four bytes
// at `crcOffset` taken as zero; 0xFFFFFFFF for datagrams above
// kMaxChecksummedSize.  The bytes are not changed.
uint32_t PacketChecksum(const uint8_t* data, size_t size, size_t crcOffset);

class TPacketMemoryStream {
 public:
  TPacketMemoryStream() = default;
  TPacketMemoryStream(const void* data, size_t size);
  virtual ~TPacketMemoryStream() { std::free(data_); }
  TPacketMemoryStream(const TPacketMemoryStream&) = delete;
  TPacketMemoryStream& operator=(const TPacketMemoryStream&) = delete;

  // ---- stream basics ----
  // Copies at most the unread bytes; returns the count copied (0 for count <= 0).
  int64_t Read(void* buffer, int64_t count);
  // Writes at the position, growing size and capacity; returns count.
  int64_t Write(const void* buffer, int64_t count);
  // origin 0 from start, 1 from current, 2 from end; returns the new position
  // (never below 0).
  int64_t Seek(int64_t offset, int origin);
  int64_t GetSize() const { return static_cast<int64_t>(size_); }
  // A position beyond the new size moves to the end.
  void SetSize(int64_t n);
  // Size and position 0, buffer freed.
  void Clear();
  // A new buffer of exactly n zero bytes (size n, position 0), for a packet
  // built at its final size: growth rounds to whole kilobytes, and a voice
  // copy or a notice queued a thousand times must not hold a kilobyte each.
  void Allocate(size_t n);
  int64_t Position() const { return static_cast<int64_t>(position_); }
  void SetPosition(int64_t pos) { Seek(pos, 0); }
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }

  // ---- classes ----
  // Each is true when the size reaches the class's minimum length and the
  // first u16 is the class word.
  bool IsCommand() const { return Is(kClassCommand, kCommandHeaderSize); }
  bool IsAck() const { return Is(kClassAck, kAckSize); }
  bool IsVoiceC2S() const { return Is(kClassVoiceC2S, kVoiceC2SHeaderSize); }
  bool IsVoiceS2C() const { return Is(kClassVoiceS2C, kVoiceS2CHeaderSize); }
  bool IsControl() const { return Is(kClassControl, kControlHeaderSize); }
  bool HasClass() const { return IsCommand() || IsAck() || IsVoiceC2S() || IsVoiceS2C() || IsControl(); }

  // Command and Control: the stored checksum equals the computed one (the
  // packet is left unchanged).  Ack and voice: always valid.  No class: invalid.
  bool IsValid() const;
  // Stores the checksum of a Command or Control packet; nothing for the other
  // classes; EPacket("Invalid Packet") for a packet of no class.
  void SetChecksum();

  // u32 at offset 8 / 4; EPacket("Invalid Packet") for a packet of no class.
  uint32_t GetPlayerID() const;
  uint32_t GetConnectionID() const;

  // ---- header fields (offsets above).  Reads and writes outside the packet
  // throw EShortRead; callers check the class first. ----
  uint16_t Class() const { return U16At(kOffClass); }
  uint16_t Type() const { return U16At(kOffType); }
  uint32_t Sequence() const { return U32At(kOffSequence); }
  uint16_t ResendCount() const { return U16At(kOffResendCount); }
  uint8_t FragmentsLeft() const { return U8At(kOffFragmentsLeft); }

  uint8_t U8At(size_t offset) const;
  uint16_t U16At(size_t offset) const;
  uint32_t U32At(size_t offset) const;
  void SetU8At(size_t offset, uint8_t v);
  void SetU16At(size_t offset, uint16_t v);
  void SetU32At(size_t offset, uint32_t v);

  // ---- strings ----
  // Zero-terminated string; an empty (absent) text writes one zero byte.
  void WriteString(std::string_view text);
  // Reads up to the next zero byte, which is consumed.  Without a zero byte
  // reading stops one byte before the end, except that a string starting at
  // the last byte is that byte.  At the end of the packet: "".
  std::string ReadString();

 private:
  bool Is(uint16_t word, size_t minSize) const { return size_ >= minSize && GetLE16(data_) == word; }
  // Checksum field offset of a Command/Control packet, 0 for the other
  // classes; throws for no class.
  size_t ChecksumOffset() const;
  void Realloc(size_t newCapacity);
  void NeedField(size_t offset, size_t width) const {
    if (offset + width > size_) throw EShortRead("packet field past end");
  }

 protected:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t position_ = 0;
  size_t capacity_ = 0;
};

// The payload of one incoming voice packet, shared by every copy relayed of
// it and freed with the last one. Never changed once made.
using TSharedPayload = std::shared_ptr<const std::vector<uint8_t>>;

// What the copies of one voice packet hold of its payload: a count of the
// copies still holding it. The copies of a fan-out take their references
// in one step (Make with their number) and the sender gives a run of them
// back in one step (Release), so that a copy costs no atomic operation of
// its own: an atomic per copy also made each one wait for the stores
// before it, and most of those missed the cache.
class TTailShare {
 public:
  // A share of `payload` holding `refs` references (at least 1).
  static TTailShare* Make(TSharedPayload payload, uint32_t refs) { return new TTailShare(std::move(payload), refs); }
  void AddRef(uint32_t n = 1) { refs_.fetch_add(n, std::memory_order_relaxed); }
  // Gives back `n` references; the last one frees the share.
  void Release(uint32_t n = 1) {
    if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
  }
  const uint8_t* Data() const { return payload_->data(); }
  size_t Size() const { return payload_->size(); }

 private:
  TTailShare(TSharedPayload payload, uint32_t refs) : refs_(refs), payload_(std::move(payload)) {}
  std::atomic<uint32_t> refs_;
  const TSharedPayload payload_;
};

class TPacket : public TPacketMemoryStream {
 public:
  using TPacketMemoryStream::TPacketMemoryStream;
  ~TPacket() override { DropTail(); }

  std::string PeerIP;
  uint16_t PeerPort = 0;
  std::string LocalIP;
  // PeerIP already parsed (IPv4, network byte order) by whoever stamped the
  // packet, so that the socket layer need not parse it per datagram. Any
  // change of PeerIP through SetAddress clears it.
  uint32_t PeerAddr = 0;
  bool PeerAddrKnown = false;

  void SetAddress(std::string peerIP, uint16_t peerPort, std::string localIP) {
    PeerIP = std::move(peerIP);
    PeerPort = peerPort;
    LocalIP = std::move(localIP);
    PeerAddrKnown = false;
  }
  // A voice copy's payload, sent on the wire right after the packet's own
  // bytes (its header) without being copied into them. Empty for every other
  // packet. Data() and Size() cover the packet's own bytes only; WireSize()
  // is what goes out, and what queues and bandwidth limits count.
  bool HasTail() const { return tail_ != nullptr; }
  size_t TailSize() const { return tail_ ? tail_->Size() : 0; }
  const uint8_t* TailData() const { return tail_ ? tail_->Data() : nullptr; }
  // The payload alone, as a share of its own (none for an empty pointer).
  void SetTail(TSharedPayload tail) {
    DropTail();
    if (tail) tail_ = TTailShare::Make(std::move(tail), 1);
  }
  // Takes one reference of `share` that the caller has already counted.
  void AdoptTail(TTailShare* share) {
    DropTail();
    tail_ = share;
  }
  // Hands the tail's reference to the caller, who gives it back (Release).
  TTailShare* TakeTail() {
    TTailShare* t = tail_;
    tail_ = nullptr;
    return t;
  }
  void DropTail() {
    if (tail_) TakeTail()->Release();
  }
  size_t WireSize() const { return Size() + TailSize(); }
  // Appends the tail to the packet's own bytes and drops it: the whole
  // datagram in Data(), for those who read it as one piece.
  void Flatten();
  // Copies the other packet's bytes, tail and addressing; position 0.
  void CopyFrom(const TPacket& other);
  std::unique_ptr<TPacket> Clone() const {
    auto p = std::make_unique<TPacket>();
    p->CopyFrom(*this);
    return p;
  }

 private:
  TTailShare* tail_ = nullptr;
};

using PacketPtr = std::unique_ptr<TPacket>;

// ---- builders: one fixed header written in one go, then the payload ----

// A Command packet: 24-byte header (sequence, resend count, fragments and
// checksum zero until the sender fills them) followed by `payloadSize` zero
// bytes; position at the payload.
PacketPtr NewCommandPacket(uint16_t type, uint32_t connectionID, uint32_t playerID, size_t payloadSize = 0);
// A Control packet: 20-byte header followed by `payloadSize` zero bytes.
PacketPtr NewControlPacket(uint16_t type, uint32_t connectionID, uint32_t playerID, uint32_t sequence,
                           size_t payloadSize = 0);
// The 16-byte acknowledgement of a Command packet.
PacketPtr NewAckPacket(uint16_t resendCount, uint32_t connectionID, uint32_t playerID, uint32_t sequence);
// A VoiceC2S packet (what a client sends): 16-byte header then the payload.
PacketPtr NewVoiceC2SPacket(uint8_t targetKind, uint8_t format, uint32_t connectionID, uint32_t playerID,
                            uint16_t voiceSequence, uint16_t spare, const uint8_t* payload, size_t payloadSize);
// A VoiceS2C packet: 22-byte header then the voice payload.
PacketPtr NewVoiceS2CPacket(uint8_t targetKind, uint8_t format, uint32_t connectionID, uint32_t playerID,
                            uint16_t spare, uint32_t senderPlayerID, uint16_t senderVoiceSequence,
                            const uint8_t* payload, size_t payloadSize);

}  // namespace vx
