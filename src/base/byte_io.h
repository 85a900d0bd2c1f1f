// Little-endian readers and writers and the string forms of the wire and of
// the records: fixed short strings (a length byte and a fixed capacity of
// character bytes, zero-padded) and zero-terminated strings.
//
// Wire data is always read and written through these helpers; nothing casts a
// byte buffer to a struct. A reader never reads past its end: a short buffer
// throws EShortRead, which the packet and command handlers turn into a
// refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace vx {

VX_DECLARE_ERROR(EShortRead, EVoxtrel);

using Bytes = std::vector<uint8_t>;

// ---- little-endian integers on raw memory --------------------------------

inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t(GetLE32(p)) | (uint64_t(GetLE32(p + 4)) << 32); }
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  PutLE32(p, uint32_t(v));
  PutLE32(p + 4, uint32_t(v >> 32));
}
inline double GetLEDouble(const uint8_t* p) {
  uint64_t bits = GetLE64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline void PutLEDouble(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  PutLE64(p, bits);
}

// ---- fixed short strings ---------------------------------------------------

// Size in bytes of a fixed short string of the given capacity (29 or 255).
constexpr size_t ShortStringSize(size_t capacity) { return capacity + 1; }

// Writes `text` as a fixed short string of `capacity` characters at `p`: the
// text is cut to the capacity, the unused bytes are zero.
inline void PutShortString(uint8_t* p, size_t capacity, std::string_view text) {
  size_t n = text.size() < capacity ? text.size() : capacity;
  p[0] = uint8_t(n);
  std::memcpy(p + 1, text.data(), n);
  std::memset(p + 1 + n, 0, capacity - n);
}

// Reads a fixed short string; a length byte above the capacity is clamped so
// hostile input never reads outside the field.
inline std::string GetShortString(const uint8_t* p, size_t capacity) {
  size_t n = p[0] < capacity ? p[0] : capacity;
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

// Cuts a text to a maximum length (names 29, longer texts 255).
inline std::string CutText(std::string_view text, size_t max) {
  return std::string(text.substr(0, max));
}

// ---- zero-terminated strings of the command payloads ----------------------

// Reads the zero-terminated string at `pos` of `data[0, size)` the way every
// command handler reads its texts, and advances `pos`: up to the next zero
// byte, which is consumed. A string that runs to the end without its zero
// byte stops one byte short of the end (that byte stays unread), except that
// a string starting on the very last byte is that byte. At the end: "".
// Clients that leave out a trailing terminator or a trailing empty string
// are thus still understood, and nothing ever reads past the end.
inline std::string ReadCommandString(const uint8_t* data, size_t size, size_t& pos) {
  if (pos >= size) return std::string();
  const uint8_t* start = data + pos;
  const size_t left = size - pos;
  if (const void* z = std::memchr(start, 0, left)) {
    const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(z) - start);
    pos += n + 1;
    return std::string(reinterpret_cast<const char*>(start), n);
  }
  const size_t n = left == 1 ? 1 : left - 1;
  pos += n;
  return std::string(reinterpret_cast<const char*>(start), n);
}

// ---- sequential reader / writer ---------------------------------------------

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit ByteReader(const Bytes& b) : ByteReader(b.data(), b.size()) {}

  size_t Position() const { return pos_; }
  size_t Remaining() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ >= size_; }
  void Seek(size_t pos) {
    if (pos > size_) throw EShortRead("seek past end");
    pos_ = pos;
  }
  void Skip(size_t n) { Need(n), pos_ += n; }

  uint8_t U8() { return Need(1), data_[pos_++]; }
  uint16_t U16() { return Need(2), pos_ += 2, GetLE16(data_ + pos_ - 2); }
  uint32_t U32() { return Need(4), pos_ += 4, GetLE32(data_ + pos_ - 4); }
  uint64_t U64() { return Need(8), pos_ += 8, GetLE64(data_ + pos_ - 8); }
  int32_t I32() { return int32_t(U32()); }
  int64_t I64() { return int64_t(U64()); }
  double F64() { return Need(8), pos_ += 8, GetLEDouble(data_ + pos_ - 8); }
  std::string ShortString(size_t capacity) {
    Need(capacity + 1);
    pos_ += capacity + 1;
    return GetShortString(data_ + pos_ - capacity - 1, capacity);
  }
  // Zero-terminated string; throws when no terminator comes before the end.
  std::string ZString() {
    const void* z = std::memchr(data_ + pos_, 0, Remaining());
    if (!z) throw EShortRead("unterminated string");
    size_t n = static_cast<const uint8_t*>(z) - (data_ + pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n + 1;
    return s;
  }
  // Zero-terminated string read the lenient way of the command handlers
  // (ReadCommandString); never throws.
  std::string ReadString() { return ReadCommandString(data_, size_, pos_); }
  std::string Raw(size_t n) {
    Need(n);
    pos_ += n;
    return std::string(reinterpret_cast<const char*>(data_ + pos_ - n), n);
  }

 private:
  void Need(size_t n) const {
    if (n > size_ - pos_) throw EShortRead("read past end");
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(Bytes initial) : buf_(std::move(initial)) {}

  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v) { PutLE16(Grow(2), v); }
  void U32(uint32_t v) { PutLE32(Grow(4), v); }
  void U64(uint64_t v) { PutLE64(Grow(8), v); }
  void I32(int32_t v) { U32(uint32_t(v)); }
  void I64(int64_t v) { U64(uint64_t(v)); }
  void F64(double v) { PutLEDouble(Grow(8), v); }
  void ShortString(size_t capacity, std::string_view s) { PutShortString(Grow(capacity + 1), capacity, s); }
  void ZString(std::string_view s) {
    Raw(s);
    U8(0);
  }
  void Raw(std::string_view s) { Raw(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  void Raw(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
  void Zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }

  size_t Size() const { return buf_.size(); }
  const Bytes& Data() const { return buf_; }
  Bytes Take() { return std::move(buf_); }

 private:
  uint8_t* Grow(size_t n) {
    buf_.resize(buf_.size() + n);
    return buf_.data() + buf_.size() - n;
  }
  Bytes buf_;
};

}  // namespace vx
