/*
 * Holds packets as growable byte buffers, checks and stamps their CRC, and builds each packet
 * class with its header filled in. The stream part tracks data_, size_, capacity_ and position_,
 * and Realloc is where an existing block is resized or freed. Sequential reads and writes move
 * position_, while the field accessors work at fixed offsets. TPacket adds peer addresses and a
 * reference-counted tail that copies share until Flatten appends it to the packet's own bytes. A
 * checksum has to be set after the last change to those bytes.
 */
#include "transport/packet.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vx {

namespace {
const char kInvalidPacket[] = "Invalid Packet";

// Capacities grow in whole kilobytes so that building a packet field by field
// does not reallocate on every write.
size_t RoundUp1024(size_t n) { return (n + 1023) & ~size_t(1023); }
}  // namespace

// Needs crcOffset + 4 to be at most size, since the length of the last run is an unsigned
// difference. Data above kMaxChecksummedSize is not summed and gets the fixed value 0xFFFFFFFF.
uint32_t PacketChecksum(const uint8_t* data, size_t size, size_t crcOffset) {
  if (size > kMaxChecksummedSize) return 0xFFFFFFFFu;
  static const uint8_t kZeros[4] = {0, 0, 0, 0};
  // The field counts as zero: run the CRC around it instead of writing into
  // the packet, so verification leaves a received packet untouched.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, data, static_cast<uInt>(crcOffset));
  crc = crc32(crc, kZeros, 4);
  crc = crc32(crc, data + crcOffset + 4, static_cast<uInt>(size - crcOffset - 4));
  return static_cast<uint32_t>(crc);
}

// ---- stream ------------------------------------------------------------------

void TPacketMemoryStream::Realloc(size_t newCapacity) {
  // A request for 1025 bytes becomes 2048, but one equal to size_ is taken exactly, which trims
  // the spare capacity. Callers therefore update size_ only after this call.
  if (newCapacity > 0 && newCapacity != size_) newCapacity = RoundUp1024(newCapacity);
  if (newCapacity == capacity_) return;
  if (newCapacity == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  // A failed realloc leaves the old block allocated, so data_ is replaced only after the check and
  // still owns its bytes when this throws.
  void* p = std::realloc(data_, newCapacity);
  if (!p) throw EStreamError("Result=nil");
  data_ = static_cast<uint8_t*>(p);
  capacity_ = newCapacity;
}

int64_t TPacketMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  size_t n = std::min(static_cast<size_t>(count), size_ - position_);
  std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  return static_cast<int64_t>(n);
}

int64_t TPacketMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  size_t end = position_ + static_cast<size_t>(count);
  if (end > size_) {
    if (end > capacity_) Realloc(end);
    // A position set beyond the end leaves a gap; it reads as zeros.
    if (position_ > size_) std::memset(data_ + size_, 0, position_ - size_);
    size_ = end;
  }
  std::memcpy(data_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

// Origin 1 counts from the current position, 2 from the end, and other values from the start. A
// result below zero becomes 0. One beyond the end is kept: Read then returns 0, and Write fills
// the gap.
int64_t TPacketMemoryStream::Seek(int64_t offset, int origin) {
  int64_t base = origin == 1 ? static_cast<int64_t>(position_) : origin == 2 ? static_cast<int64_t>(size_) : 0;
  int64_t pos = base + offset;
  position_ = pos < 0 ? 0 : static_cast<size_t>(pos);
  return static_cast<int64_t>(position_);
}

void TPacketMemoryStream::SetSize(int64_t n) {
  size_t newSize = n < 0 ? 0 : static_cast<size_t>(n);
  size_t oldSize = size_;
  Realloc(newSize);
  // realloc does not clear what it adds, so the new bytes are zeroed here. Growing from 10 to 30
  // clears bytes 10 to 29.
  if (newSize > oldSize) std::memset(data_ + oldSize, 0, newSize - oldSize);
  size_ = newSize;
  if (position_ > size_) position_ = size_;
}

TPacketMemoryStream::TPacketMemoryStream(const void* data, size_t size) {
  Allocate(size);
  if (size > 0) std::memcpy(data_, data, size);
}

void TPacketMemoryStream::Allocate(size_t n) {
  // The old content is dropped first, so the source of a later copy must not lie in this stream's
  // own buffer. The new block is zeroed and has exactly n bytes, without the rounding that Realloc
  // applies.
  Clear();
  if (n == 0) return;
  data_ = static_cast<uint8_t*>(std::calloc(n, 1));
  if (!data_) throw EStreamError("Result=nil");
  capacity_ = n;
  size_ = n;
}

void TPacketMemoryStream::Clear() {
  size_ = 0;
  position_ = 0;
  Realloc(0);
}

// ---- classes and checksum ------------------------------------------------------

size_t TPacketMemoryStream::ChecksumOffset() const {
  if (IsCommand()) return kOffCommandCRC;
  if (IsControl()) return kOffControlCRC;
  // 0 means that the class carries no checksum, and both IsValid and SetChecksum treat it so. Data
  // of no known class throws instead.
  if (HasClass()) return 0;
  throw EPacket(kInvalidPacket);
}

bool TPacketMemoryStream::IsValid() const {
  // Tested first so that data without a class gives false rather than the exception ChecksumOffset
  // would raise. For a class without a checksum, having the class is all that is required.
  if (!HasClass()) return false;
  size_t off = ChecksumOffset();
  if (off == 0) return true;
  return GetLE32(data_ + off) == PacketChecksum(data_, size_, off);
}

void TPacketMemoryStream::SetChecksum() {
  size_t off = ChecksumOffset();
  if (off == 0) return;
  PutLE32(data_ + off, PacketChecksum(data_, size_, off));
}

uint32_t TPacketMemoryStream::GetPlayerID() const {
  if (!HasClass()) throw EPacket(kInvalidPacket);
  return GetLE32(data_ + kOffPlayerID);
}

uint32_t TPacketMemoryStream::GetConnectionID() const {
  if (!HasClass()) throw EPacket(kInvalidPacket);
  return GetLE32(data_ + kOffConnectionID);
}

// ---- fields ----------------------------------------------------------------------

uint8_t TPacketMemoryStream::U8At(size_t offset) const {
  // Offsets count from the start of the packet, and the field accessors leave position_ alone, so
  // they can be mixed with sequential reads and writes.
  NeedField(offset, 1);
  return data_[offset];
}
uint16_t TPacketMemoryStream::U16At(size_t offset) const {
  NeedField(offset, 2);
  return GetLE16(data_ + offset);
}
uint32_t TPacketMemoryStream::U32At(size_t offset) const {
  NeedField(offset, 4);
  return GetLE32(data_ + offset);
}
void TPacketMemoryStream::SetU8At(size_t offset, uint8_t v) {
  NeedField(offset, 1);
  data_[offset] = v;
}
void TPacketMemoryStream::SetU16At(size_t offset, uint16_t v) {
  NeedField(offset, 2);
  PutLE16(data_ + offset, v);
}
void TPacketMemoryStream::SetU32At(size_t offset, uint32_t v) {
  NeedField(offset, 4);
  PutLE32(data_ + offset, v);
}

// ---- strings ---------------------------------------------------------------------

void TPacketMemoryStream::WriteString(std::string_view text) {
  // The terminating zero is written even for empty text: "hi" takes 3 bytes and an empty string
  // takes 1.
  if (!text.empty()) Write(text.data(), static_cast<int64_t>(text.size()));
  const uint8_t zero = 0;
  Write(&zero, 1);
}

std::string TPacketMemoryStream::ReadString() { return ReadCommandString(data_, size_, position_); }

// ---- TPacket ---------------------------------------------------------------------

void TPacket::CopyFrom(const TPacket& other) {
  // Copying onto itself only rewinds, as a real copy also ends at position 0. Going on would let
  // Allocate free the bytes about to be copied.
  if (&other == this) {
    position_ = 0;
    return;
  }
  Allocate(other.Size());
  if (other.Size() > 0) std::memcpy(data_, other.Data(), other.Size());
  PeerIP = other.PeerIP;
  PeerPort = other.PeerPort;
  LocalIP = other.LocalIP;
  PeerAddr = other.PeerAddr;
  PeerAddrKnown = other.PeerAddrKnown;
  // The tail is shared, not duplicated: the old one is dropped and the new one gains a reference.
  // When both packets already share a tail, the count must stay as it is.
  if (other.tail_ != tail_) {
    DropTail();
    if (other.tail_) other.tail_->AddRef();
    tail_ = other.tail_;
  }
}

void TPacket::Flatten() {
  if (!tail_) return;
  // The tail is detached before its bytes are appended, so this function has to release it on both
  // ways out, including when Write throws for lack of memory.
  TTailShare* tail = TakeTail();
  const int64_t position = Position();
  Seek(0, 2);
  try {
    Write(tail->Data(), static_cast<int64_t>(tail->Size()));
  } catch (...) {
    tail->Release();
    throw;
  }
  tail->Release();
  SetPosition(position);
}

// ---- builders --------------------------------------------------------------------

PacketPtr NewCommandPacket(uint16_t type, uint32_t connectionID, uint32_t playerID, size_t payloadSize) {
  // Header bytes not set below stay 0, and no checksum is computed. The position is left behind
  // the header, so the caller's writes fill the zeroed payload; SetChecksum belongs after them.
  uint8_t h[kCommandHeaderSize] = {};
  PutLE16(h + kOffClass, kClassCommand);
  PutLE16(h + kOffType, type);
  PutLE32(h + kOffConnectionID, connectionID);
  PutLE32(h + kOffPlayerID, playerID);
  auto p = std::make_unique<TPacket>();
  p->Allocate(kCommandHeaderSize + payloadSize);
  std::memcpy(p->Data(), h, sizeof h);
  p->SetPosition(kCommandHeaderSize);
  return p;
}

PacketPtr NewControlPacket(uint16_t type, uint32_t connectionID, uint32_t playerID, uint32_t sequence,
                           size_t payloadSize) {
  uint8_t h[kControlHeaderSize] = {};
  PutLE16(h + kOffClass, kClassControl);
  PutLE16(h + kOffType, type);
  PutLE32(h + kOffConnectionID, connectionID);
  PutLE32(h + kOffPlayerID, playerID);
  PutLE32(h + kOffSequence, sequence);
  auto p = std::make_unique<TPacket>();
  p->Allocate(kControlHeaderSize + payloadSize);
  std::memcpy(p->Data(), h, sizeof h);
  p->SetPosition(kControlHeaderSize);
  return p;
}

PacketPtr NewAckPacket(uint16_t resendCount, uint32_t connectionID, uint32_t playerID, uint32_t sequence) {
  // Not cleared, unlike the other builders' headers, so the writes below have to cover all
  // kAckSize bytes. The type field carries the resend count here.
  uint8_t h[kAckSize];
  PutLE16(h + kOffClass, kClassAck);
  PutLE16(h + kOffType, resendCount);
  PutLE32(h + kOffConnectionID, connectionID);
  PutLE32(h + kOffPlayerID, playerID);
  PutLE32(h + kOffSequence, sequence);
  return std::make_unique<TPacket>(h, sizeof h);
}

PacketPtr NewVoiceC2SPacket(uint8_t targetKind, uint8_t format, uint32_t connectionID, uint32_t playerID,
                            uint16_t voiceSequence, uint16_t spare, const uint8_t* payload, size_t payloadSize) {
  uint8_t h[kVoiceC2SHeaderSize] = {};
  PutLE16(h + kOffClass, kClassVoiceC2S);
  h[kOffVoiceTarget] = targetKind;
  h[kOffVoiceFormat] = format;
  PutLE32(h + kOffConnectionID, connectionID);
  PutLE32(h + kOffPlayerID, playerID);
  PutLE16(h + kOffVoiceSequence, voiceSequence);
  PutLE16(h + kOffVoiceSpare, spare);
  auto p = std::make_unique<TPacket>();
  // Starting from an empty stream, SetSize rounds the capacity up to whole kilobytes, so the
  // packet can grow a little without reallocating. NewVoiceS2CPacket uses Allocate and gets an
  // exact block.
  p->SetSize(static_cast<int64_t>(kVoiceC2SHeaderSize + payloadSize));
  std::memcpy(p->Data(), h, sizeof h);
  if (payloadSize) std::memcpy(p->Data() + kVoiceC2SHeaderSize, payload, payloadSize);
  p->SetPosition(0);
  return p;
}

PacketPtr NewVoiceS2CPacket(uint8_t targetKind, uint8_t format, uint32_t connectionID, uint32_t playerID,
                            uint16_t spare, uint32_t senderPlayerID, uint16_t senderVoiceSequence,
                            const uint8_t* payload, size_t payloadSize) {
  uint8_t h[kVoiceS2CHeaderSize] = {};
  PutLE16(h + kOffClass, kClassVoiceS2C);
  h[kOffVoiceTarget] = targetKind;
  h[kOffVoiceFormat] = format;
  PutLE32(h + kOffConnectionID, connectionID);
  PutLE32(h + kOffPlayerID, playerID);
  PutLE16(h + kOffVoiceSpare, spare);
  // The speaker has its own field beside the PlayerID set above; TFIFOList::PeekSender reads this
  // one for voice going to clients.
  PutLE32(h + kOffVoiceSender, senderPlayerID);
  PutLE16(h + kOffVoiceSenderSeq, senderVoiceSequence);
  auto p = std::make_unique<TPacket>();
  p->Allocate(kVoiceS2CHeaderSize + payloadSize);
  std::memcpy(p->Data(), h, sizeof h);
  if (payloadSize) std::memcpy(p->Data() + kVoiceS2CHeaderSize, payload, payloadSize);
  p->SetPosition(0);
  return p;
}

}  // namespace vx
