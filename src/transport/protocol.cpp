/*
 * Translates between the transport's structs and the byte layout of its packets, in both
 * directions. Builders write fields in wire order into a ByteWriter, and for server commands the
 * header is put in front; parsers of whole packets check the kind and size first, read the fields
 * back in the same order, and give nullopt for a packet that doesn't match. Long lists are split
 * over several packets, built either all at once or one by one through a TPacedList over data that
 * receivers share. Client requests have a single field list that drives both directions. Elsewhere
 * the order and width of the fields stand in both the builder and the parser, so the two must
 * change together.
 */
#include "transport/protocol.h"

#include <algorithm>
#include <cstring>

namespace vx {

namespace {

// Lenient zero-terminated string: a missing terminator ends the string at the
// end of the data, as the server's own reader does for hostile input.
std::string ReadZ(ByteReader& r) {
  std::string s;
  // The end is tested before each read, so U8 never runs past the data, and a reader already at
  // its end yields an empty string.
  while (!r.AtEnd()) {
    uint8_t c = r.U8();
    // The zero is consumed but not stored, which leaves the reader on the next field.
    if (c == 0) return s;
    s.push_back(char(c));
  }
  return s;
}

// minSize counts the whole packet, header included. Raising it to at least the header size, and
// testing the size first, keeps the class and type from being read out of a packet that is too
// short, whatever minSize a caller passes.
bool IsCommandOfType(const Bytes& packet, uint16_t type, size_t minSize) {
  return packet.size() >= std::max(minSize, kCommandHeaderSize) && GetLE16(packet.data()) == kClassCommand &&
         GetLE16(packet.data() + kOffType) == type;
}

// A reader positioned on the payload of a delivered command.
ByteReader PayloadOf(const Bytes& packet) {
  // The reader spans the whole packet, so its positions count from the packet's start and not from
  // the payload.
  ByteReader r(packet);
  r.Seek(kOffPayload);
  return r;
}

// The one place a server command gets its header: the payload is copied
// behind it as written, into a packet of exactly that size (a notice may be
// queued for a thousand players at once).
PacketPtr Command(uint16_t type, const CommandTo& to, const ByteWriter& payload) {
  PacketPtr p = NewCommandPacket(type, to.connectionID, to.playerID, payload.Size());
  // An empty payload, as in BuildPlayerAdminRegistered, may have a null data pointer, which memcpy
  // must not be given even for zero bytes.
  if (payload.Size()) std::memcpy(p->Data() + kCommandHeaderSize, payload.Data().data(), payload.Size());
  // The copy above goes straight into the buffer and leaves the stream position alone, so the
  // position is moved to the end by hand.
  p->SetPosition(static_cast<int64_t>(p->Size()));
  return p;
}

}  // namespace

// ---- login ------------------------------------------------------------------------

PacketPtr BuildLoginRequest(const LoginRequest& req, uint32_t controlSequence, size_t size) {
  // The fields must follow the order in which ParseLoginRequest reads them; that parser also finds
  // the five texts by fixed offsets.
  ByteWriter w;
  w.ShortString(kNameCapacity, req.clientInfo1);
  w.ShortString(kNameCapacity, req.clientInfo2);
  for (uint16_t v : req.version) w.U16(v);
  w.U8(req.guestNaming);
  w.U8(req.loginKind);
  w.ShortString(kNameCapacity, req.loginName);
  w.ShortString(kNameCapacity, req.password);
  w.ShortString(kNameCapacity, req.nickname);
  auto p = NewControlPacket(kControlLoginRequest, 0, 0, controlSequence, 0);
  p->Write(w.Data().data(), static_cast<int64_t>(w.Size()));
  // Any size but kLoginRequestBytes gives a packet that ParseLoginRequest turns down, as it asks
  // for that exact length.
  if (size != kLoginRequestBytes) p->SetSize(static_cast<int64_t>(size));
  // Comes last because the checksum has to be taken over the final contents and the final size.
  if (p->IsControl()) p->SetChecksum();
  return p;
}

std::optional<ReceivedLoginRequest> ParseLoginRequest(const TPacketMemoryStream& p) {
  // The exact size lets the loop below index the packet by fixed offsets without further checks.
  if (!p.IsControl() || p.Type() != kControlLoginRequest || p.Size() != kLoginRequestBytes) return std::nullopt;
  ReceivedLoginRequest out;
  // Looks at the raw length byte in front of each text, before ShortString decodes it. A length
  // above the capacity doesn't reject the request: the fields are still parsed, and textsFit tells
  // the caller that at least one text claimed more than its field can hold.
  for (size_t off : {kLoginReqClientInfo1, kLoginReqClientInfo2, kLoginReqLoginName, kLoginReqPassword,
                     kLoginReqNickname})
    if (p.Data()[off] > kNameCapacity) out.textsFit = false;
  ByteReader r(p.Data(), p.Size());
  r.Seek(kLoginReqClientInfo1);
  LoginRequest& q = out.request;
  q.clientInfo1 = r.ShortString(kNameCapacity);
  q.clientInfo2 = r.ShortString(kNameCapacity);
  for (auto& v : q.version) v = r.U16();
  q.guestNaming = r.U8();
  q.loginKind = r.U8();
  q.loginName = r.ShortString(kNameCapacity);
  q.password = r.ShortString(kNameCapacity);
  q.nickname = r.ShortString(kNameCapacity);
  return out;
}

PacketPtr BuildLoginReply(const LoginReply& r) {
  ByteWriter w;
  w.ShortString(kNameCapacity, r.serverName);
  w.ShortString(kNameCapacity, r.platformTag);
  for (uint16_t v : r.serverVersion) w.U16(v);
  w.I32(r.result);
  w.U32(r.codecMask);
  // Four zero bytes that ParseLoginReply skips; without them the flags and all that follows would
  // shift.
  w.Zeros(4);
  w.U16(r.serverFlags);
  w.Raw(r.permissions.data(), r.permissions.size());
  w.U32(r.maxUsers);
  w.U32(r.connectionID);
  w.U32(r.playerID);
  w.ShortString(kLongTextCapacity, r.text);
  // headerPlayerID goes into the packet header and is separate from playerID, which was written
  // into the body above. ParseLoginReply reads each from its own place, so the two may differ.
  auto p = NewControlPacket(kControlLoginReply, 0, r.headerPlayerID, r.controlSequence, 0);
  p->Write(w.Data().data(), static_cast<int64_t>(w.Size()));
  return p;
}

std::optional<LoginReply> ParseLoginReply(const TPacketMemoryStream& p) {
  // The size is a minimum here, unlike in ParseLoginRequest: a longer reply is accepted and its
  // extra bytes are ignored.
  if (!p.IsControl() || p.Type() != kControlLoginReply || p.Size() < kLoginReplyBytes) return std::nullopt;
  ByteReader in(p.Data(), p.Size());
  LoginReply r;
  // The control sequence directly follows the player ID in the header, so one Seek serves both
  // reads.
  in.Seek(kOffPlayerID);
  r.headerPlayerID = in.U32();
  r.controlSequence = in.U32();
  in.Seek(kLoginReplyServerName);
  r.serverName = in.ShortString(kNameCapacity);
  r.platformTag = in.ShortString(kNameCapacity);
  for (auto& v : r.serverVersion) v = in.U16();
  r.result = in.I32();
  r.codecMask = in.U32();
  in.Skip(4);
  r.serverFlags = in.U16();
  // memcpy doesn't move the reader. The Skip after it has to cover the same number of bytes, or
  // maxUsers and the fields behind it would be read from the wrong place.
  std::memcpy(r.permissions.data(), p.Data() + in.Position(), r.permissions.size());
  in.Skip(r.permissions.size());
  r.maxUsers = in.U32();
  r.connectionID = in.U32();
  r.playerID = in.U32();
  r.text = in.ShortString(kLongTextCapacity);
  return r;
}

// Returns the payload alone, without a command header, while ParseLoginStep3 expects the complete
// packet.
Bytes LoginStep3Payload(const LoginStep3& s) {
  ByteWriter w;
  // A zero byte whose value ParseLoginStep3 ignores; it passes over it to reach the mode.
  w.U8(0);
  w.U8(s.mode);
  w.ShortString(kNameCapacity, s.channel);
  w.ShortString(kNameCapacity, s.subchannel);
  w.ShortString(kNameCapacity, s.channelPassword);
  w.I32(s.uploadBandwidth);
  return w.Take();
}

std::optional<LoginStep3> ParseLoginStep3(const Bytes& packet) {
  // The first test makes the length exact, so a longer packet is refused as well as a shorter one;
  // the second adds the class and type.
  if (packet.size() != kLoginStep3Bytes || !IsCommandOfType(packet, kCmdLoginStep3, kLoginStep3Bytes))
    return std::nullopt;
  ByteReader r = PayloadOf(packet);
  LoginStep3 s;
  r.Skip(1);
  s.mode = r.U8();
  s.channel = r.ShortString(kNameCapacity);
  s.subchannel = r.ShortString(kNameCapacity);
  s.channelPassword = r.ShortString(kNameCapacity);
  s.uploadBandwidth = r.I32();
  return s;
}

PacketPtr BuildLoginEnd(const CommandTo& to, const LoginEnd& e) {
  ByteWriter w;
  w.ShortString(kLongTextCapacity, e.gfxUrl);
  // An empty link is left out altogether, terminator included. ParseLoginEnd still gets an empty
  // string back, because ReadZ then starts at the end of the data.
  if (!e.ispLinkUrl.empty()) w.ZString(e.ispLinkUrl);
  return Command(kCmdLoginEnd, to, w);
}

std::optional<LoginEnd> ParseLoginEnd(const Bytes& packet) {
  if (!IsCommandOfType(packet, kCmdLoginEnd, kLoginEndBytes)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  LoginEnd e;
  e.gfxUrl = r.ShortString(kLongTextCapacity);
  e.ispLinkUrl = ReadZ(r);
  return e;
}

// ---- lists ----------------------------------------------------------------------------

PlayerEntry ReadPlayerEntry(ByteReader& r) {
  // Reads one fixed-size record: 14 bytes of numbers (4 + 4 + 2 + 2 + 2) and the nickname field,
  // kPlayerEntryBytes in all. The order has to mirror WritePlayerEntry.
  PlayerEntry e;
  e.playerID = r.U32();
  e.channelID = r.U32();
  e.channelPrivileges = r.U16();
  e.playerPrivileges = r.U16();
  e.playerFlags = r.U16();
  e.nickname = r.ShortString(kNameCapacity);
  return e;
}

// Player lists find an entry by multiplying its slot by kPlayerEntryBytes, so a field added here
// must be matched in that constant and in ReadPlayerEntry.
void WritePlayerEntry(ByteWriter& w, const PlayerEntry& e) {
  w.U32(e.playerID);
  w.U32(e.channelID);
  w.U16(e.channelPrivileges);
  w.U16(e.playerPrivileges);
  w.U16(e.playerFlags);
  w.ShortString(kNameCapacity, e.nickname);
}

// Reads a record of variable length: 16 bytes of numbers (4 + 2 + 2 + 4 + 2 + 2), then three
// zero-terminated texts. Missing numbers end in EShortRead, while missing texts come back empty,
// so a caller either catches the exception or checks for the 16 bytes first.
ChannelEntry ReadChannelEntry(ByteReader& r) {
  ChannelEntry e;
  e.id = r.U32();
  e.flags = r.U16();
  e.codec = r.U16();
  e.parentID = r.I32();
  e.order = r.U16();
  e.maxUsers = r.U16();
  e.name = ReadZ(r);
  e.topic = ReadZ(r);
  e.description = ReadZ(r);
  return e;
}

void WriteChannelEntry(ByteWriter& w, const ChannelEntry& e) {
  w.U32(e.id);
  w.U16(e.flags);
  w.U16(e.codec);
  w.I32(e.parentID);
  w.U16(e.order);
  w.U16(e.maxUsers);
  w.ZString(e.name);
  w.ZString(e.topic);
  w.ZString(e.description);
}

// Packs the channels into as few payloads as the fill mark allows, keeping their order and never
// splitting an entry. The payloads carry no receiver's IDs, which is what lets one set of them
// serve many receivers through PacedChannelList.
std::vector<Bytes> ChannelListPayloads(const std::vector<ChannelEntry>& channels) {
  std::vector<Bytes> out;
  ByteWriter entries;
  uint32_t count = 0;
  // Entries gather in a writer of their own because their count, which goes in front, is known
  // only when the payload is closed.
  auto flush = [&] {
    ByteWriter w;
    w.U32(count);
    w.Raw(entries.Data().data(), entries.Size());
    out.push_back(w.Data());
    entries = ByteWriter();
    count = 0;
  };
  for (const ChannelEntry& c : channels) {
    WriteChannelEntry(entries, c);
    ++count;
    // The size is tested after the entry went in, so the mark is a point to stop at and not a hard
    // limit: a payload can pass it by up to one entry. kListEntries adds the bytes that precede
    // the entries in the finished packet.
    if (kListEntries + entries.Size() > kChannelListFillBytes) flush();
  }
  // Sends off the rest. If the last entry has just caused a flush, or there are no channels,
  // nothing is added, so an empty channel list gives no payload and no packet.
  if (count > 0) flush();
  return out;
}

std::vector<PacketPtr> BuildChannelList(const CommandTo& to, const std::vector<ChannelEntry>& channels) {
  std::vector<PacketPtr> out;
  // The vector is a temporary that lives as long as the loop, so its payloads can be moved out
  // instead of copied.
  for (Bytes& payload : ChannelListPayloads(channels))
    out.push_back(Command(kCmdChannelList, to, ByteWriter(std::move(payload))));
  return out;
}

namespace {

// Hands out the channel list one packet at a time. Many receivers can hold the same payloads,
// since these are const and shared; what belongs to one receiver is its address and its place in
// the list.
class TPacedChannelList final : public TPacedList {
 public:
  TPacedChannelList(const CommandTo& to, std::shared_ptr<const std::vector<Bytes>> payloads)
      : to_(to), payloads_(std::move(payloads)) {}
  size_t Remaining() const override { return payloads_->size() - next_; }
  // Call it only while Remaining() is above zero, because the index isn't checked here.
  PacketPtr Next() override {
    const Bytes& payload = (*payloads_)[next_++];
    // Does the same as Command but copies directly from the shared bytes, which avoids a
    // ByteWriter holding a second copy for each receiver.
    PacketPtr p = NewCommandPacket(kCmdChannelList, to_.connectionID, to_.playerID, payload.size());
    if (!payload.empty()) std::memcpy(p->Data() + kCommandHeaderSize, payload.data(), payload.size());
    p->SetPosition(static_cast<int64_t>(p->Size()));
    return p;
  }

 private:
  CommandTo to_;
  std::shared_ptr<const std::vector<Bytes>> payloads_;
  size_t next_ = 0;
};

// Hands out a player list one packet at a time from shared snapshot chunks whose entries are
// already in wire form. With a scope set, entries of other scopes are left out, both when the
// packets are counted and when they are filled.
class TPacedPlayerList final : public TPacedList {
 public:
  TPacedPlayerList(uint16_t type, const CommandTo& to, TPlayerListSnapshot::TChunks chunks, size_t count,
                   std::optional<int64_t> scope)
      : type_(type), to_(to), chunks_(std::move(chunks)), count_(count), scope_(scope) {
    size_t in = 0;
    // InScope adds 1 or 0, so the sum is the number of entries that will be sent.
    for (size_t i = 0; i < count_; ++i) in += InScope(i);
    // Rounds up to whole packets. If a packet had 10 slots, 11 entries would give (11 + 9) / 10 =
    // 2 packets, and no entries would give 0.
    remaining_ = (in + kPlayerListSlots - 1) / kPlayerListSlots;
  }
  size_t Remaining() const override { return remaining_; }
  PacketPtr Next() override {
    // Remaining() must be above zero on entry: the count is unsigned and would wrap around below
    // zero.
    --remaining_;
    // The packet has its full size even when few slots are used, the same layout that
    // BuildPlayerList gets by padding.
    PacketPtr p = NewCommandPacket(type_, to_.connectionID, to_.playerID, kPlayerListBytes - kCommandHeaderSize);
    // The 4 bytes left free in front of the slots take the entry count, which is written after the
    // loop.
    uint8_t* out = p->Data() + kCommandHeaderSize + 4;
    // Slots that stay unused must go out as zeros.
    std::memset(out, 0, kPlayerListSlots * kPlayerEntryBytes);
    uint32_t n = 0;
    // next_ keeps its value between calls, so the following packet resumes behind the last entry
    // looked at. Entries out of scope move next_ on without taking a slot.
    for (; next_ < count_ && n < kPlayerListSlots; ++next_) {
      if (!InScope(next_)) continue;
      const TPlayerListSnapshot::TChunk& c = Chunk(next_);
      // The entry was encoded once by TPlayerListSnapshot::Set, so a plain copy is enough here.
      std::memcpy(out + n * kPlayerEntryBytes, c.entries.data() + Slot(next_) * kPlayerEntryBytes, kPlayerEntryBytes);
      ++n;
    }
    p->SetU32At(kCommandHeaderSize, n);
    p->SetPosition(static_cast<int64_t>(p->Size()));
    return p;
  }

 private:
  // An index splits into a chunk number and a slot within it. If a chunk held 4 entries, entry 9
  // would be in chunk 2, slot 1.
  const TPlayerListSnapshot::TChunk& Chunk(size_t i) const { return *chunks_[i / TPlayerListSnapshot::kChunkEntries]; }
  static size_t Slot(size_t i) { return i % TPlayerListSnapshot::kChunkEntries; }
  // Without a scope all entries match.
  bool InScope(size_t i) const { return !scope_ || Chunk(i).scopes[Slot(i)] == *scope_; }

  uint16_t type_;
  CommandTo to_;
  // Holding the pointers keeps the chunks alive, even after the snapshot has replaced some of them
  // with changed copies.
  TPlayerListSnapshot::TChunks chunks_;
  // Entries from this index on are not part of the list, although the last chunk may have room for
  // them or hold them already.
  size_t count_;
  std::optional<int64_t> scope_;
  size_t next_ = 0;
  // Counts packets, not entries.
  size_t remaining_ = 0;
};

}  // namespace

TPacedListPtr PacedChannelList(const CommandTo& to, std::shared_ptr<const std::vector<Bytes>> payloads) {
  return std::make_unique<TPacedChannelList>(to, std::move(payloads));
}

// Tells whether entry i already has this scope and these contents. The comparison is made on the
// encoded bytes, so entries count as equal when a receiver would get the same record. An index
// past the end gives false.
bool TPlayerListSnapshot::Holds(size_t i, const PlayerEntry& e, int64_t scope) const {
  if (i >= size_) return false;
  const TChunk& c = *chunks_[i / kChunkEntries];
  if (c.scopes[i % kChunkEntries] != scope) return false;
  ByteWriter w;
  WritePlayerEntry(w, e);
  return std::memcmp(w.Data().data(), c.entries.data() + (i % kChunkEntries) * kPlayerEntryBytes, kPlayerEntryBytes) ==
         0;
}

// Stores an entry in wire form at i, which is either an existing index or the current size; the
// latter appends. Lists given out through Share keep seeing the old contents.
void TPlayerListSnapshot::Set(size_t i, const PlayerEntry& e, int64_t scope) {
  const size_t k = i / kChunkEntries;
  // True when an append has filled the existing chunks and needs a new one.
  if (k == chunks_.size()) chunks_.push_back(std::make_shared<TChunk>());
  // A list may read this entry: change a copy of the chunk.
  if (i < shared_) chunks_[k] = std::make_shared<TChunk>(*chunks_[k]);
  // Taken after the possible replacement above, so the write reaches the copy and not the chunk a
  // list is reading. An entry at or past shared_ is written in place: the chunk itself may be
  // shared, but a list bounded by the size at its Share doesn't look that far.
  TChunk& c = *chunks_[k];
  ByteWriter w;
  WritePlayerEntry(w, e);
  std::memcpy(c.entries.data() + (i % kChunkEntries) * kPlayerEntryBytes, w.Data().data(), kPlayerEntryBytes);
  c.scopes[i % kChunkEntries] = scope;
  if (i == size_) ++size_;
}

// Gives out the chunks that hold the current entries by copying pointers, not entries. The count
// later passed to PacedPlayerList must not exceed the size at this moment, since entries beyond it
// can still be written in place.
TPlayerListSnapshot::TChunks TPlayerListSnapshot::Share() {
  // The mark is raised and never lowered here, as an earlier list may still read up to the higher
  // mark.
  if (size_ > shared_) shared_ = size_;
  // Rounds up so that a partly filled last chunk is included; chunks beyond the current size are
  // left out.
  const size_t used = (size_ + kChunkEntries - 1) / kChunkEntries;
  return TChunks(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(used));
}

TPacedListPtr PacedPlayerList(uint16_t type, const CommandTo& to, TPlayerListSnapshot::TChunks chunks, size_t count,
                              std::optional<int64_t> scope) {
  // The constructor walks all count entries to work out the number of packets, so Remaining() is
  // right before the first Next.
  return std::make_unique<TPacedPlayerList>(type, to, std::move(chunks), count, scope);
}

// Builds all packets of the list at once, in the layout that TPacedPlayerList produces step by
// step. No players means no packets.
std::vector<PacketPtr> BuildPlayerList(uint16_t type, const CommandTo& to, const std::vector<PlayerEntry>& players) {
  std::vector<PacketPtr> out;
  for (size_t start = 0; start < players.size(); start += kPlayerListSlots) {
    // The last packet takes what is left: with 10 slots, 23 players would go out as 10, 10 and 3.
    const size_t n = std::min(kPlayerListSlots, players.size() - start);
    ByteWriter w;
    w.U32(static_cast<uint32_t>(n));
    for (size_t k = 0; k < n; ++k) WritePlayerEntry(w, players[start + k]);
    // Pads the packet to its full size; the count in front tells the reader where the real entries
    // stop.
    w.Zeros((kPlayerListSlots - n) * kPlayerEntryBytes);
    out.push_back(Command(type, to, w));
  }
  return out;
}

std::optional<std::vector<ChannelEntry>> ParseChannelList(const Bytes& packet) {
  if (!IsCommandOfType(packet, kCmdChannelList, kListEntries)) return std::nullopt;
  try {
    ByteReader r = PayloadOf(packet);
    // The count comes from the packet and may be larger than the data. No memory is reserved from
    // it; the loop stops with EShortRead once the numbers of an entry are missing, and the whole
    // list is then dropped.
    uint32_t count = r.U32();
    std::vector<ChannelEntry> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(ReadChannelEntry(r));
    return out;
  } catch (const EShortRead&) {
    return std::nullopt;
  }
}

std::optional<std::vector<PlayerEntry>> ParsePlayerList(const Bytes& packet) {
  // Both types share one layout, and the result doesn't say which of them arrived.
  if (!IsCommandOfType(packet, kCmdPlayerList, kListEntries) &&
      !IsCommandOfType(packet, kCmdPlayersInSwitchedChannel, kListEntries))
    return std::nullopt;
  try {
    ByteReader r = PayloadOf(packet);
    uint32_t count = r.U32();
    // A packet has room for this many entries, so a larger count can't be right and is refused
    // before anything is read.
    if (count > kPlayerListSlots) return std::nullopt;
    std::vector<PlayerEntry> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(ReadPlayerEntry(r));
    return out;
  } catch (const EShortRead&) {
    return std::nullopt;
  }
}

// ---- player notifications ---------------------------------------------------------------

PacketPtr BuildPlayerEnteredScope(const CommandTo& to, const PlayerEntry& e) {
  ByteWriter w;
  WritePlayerEntry(w, e);
  return Command(kCmdPlayerEnteredScope, to, w);
}

std::optional<PlayerEntry> ParsePlayerEnteredScope(const Bytes& packet) {
  // Asks for a complete entry up front, so the reads below can't run short and need no try block.
  // The other parsers of fixed layouts work the same way.
  if (!IsCommandOfType(packet, kCmdPlayerEnteredScope, kOffPayload + kPlayerEntryBytes)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  return ReadPlayerEntry(r);
}

PacketPtr BuildPlayerLeftScope(const CommandTo& to, const PlayerLeftScope& n) {
  ByteWriter w;
  w.U32(n.playerID);
  w.U16(n.reason);
  w.U32(n.actorID);
  w.ShortString(kNameCapacity, n.text);
  return Command(kCmdPlayerLeftScope, to, w);
}

std::optional<PlayerLeftScope> ParsePlayerLeftScope(const Bytes& packet) {
  if (!IsCommandOfType(packet, kCmdPlayerLeftScope, kPlayerLeftScopeBytes)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  PlayerLeftScope n;
  n.playerID = r.U32();
  n.reason = r.U16();
  n.actorID = r.U32();
  n.text = r.ShortString(kNameCapacity);
  return n;
}

PacketPtr BuildPlayerKickedFromChannel(const CommandTo& to, uint32_t playerID, uint32_t oldChannelID,
                                       uint32_t newChannelID, uint16_t channelPrivileges, std::string_view reason) {
  ByteWriter w;
  w.U32(playerID);
  w.U32(oldChannelID);
  w.U32(newChannelID);
  // Up to here the layout equals that of BuildPlayerSwitchedChannel; the reason is added behind
  // it.
  w.U16(channelPrivileges);
  w.ShortString(kNameCapacity, reason);
  return Command(kCmdPlayerKickedFromChannel, to, w);
}

PacketPtr BuildPlayerSwitchedChannel(const CommandTo& to, uint32_t playerID, uint32_t oldChannelID,
                                     uint32_t newChannelID, uint16_t channelPrivileges) {
  ByteWriter w;
  w.U32(playerID);
  w.U32(oldChannelID);
  w.U32(newChannelID);
  w.U16(channelPrivileges);
  return Command(kCmdPlayerSwitchedChannel, to, w);
}

PacketPtr BuildPlayerFlagsChanged(const CommandTo& to, uint32_t playerID, uint16_t flags) {
  ByteWriter w;
  w.U32(playerID);
  w.U16(flags);
  return Command(kCmdPlayerFlagsChanged, to, w);
}

PacketPtr BuildPlayerRequestedVoice(const CommandTo& to, uint32_t playerID, std::string_view message) {
  ByteWriter w;
  w.U32(playerID);
  w.ShortString(kNameCapacity, message);
  return Command(kCmdPlayerRequestedVoice, to, w);
}

// The caller's type decides which of two notices goes out, a player's channel privilege or
// server-wide player privilege; ParsePrivilegeChanged accepts both, as the payload is the same.
PacketPtr BuildPrivilegeChanged(uint16_t type, const CommandTo& to, uint32_t playerID, uint8_t action, uint8_t index,
                                uint32_t actorID) {
  ByteWriter w;
  w.U32(playerID);
  w.U8(action);
  w.U8(index);
  w.U32(actorID);
  return Command(type, to, w);
}

PacketPtr BuildPlayerMovedToChannel(const CommandTo& to, uint32_t playerID, uint32_t oldChannelID,
                                    uint32_t newChannelID, uint32_t actorID, uint16_t channelPrivileges) {
  ByteWriter w;
  w.U32(playerID);
  w.U32(oldChannelID);
  w.U32(newChannelID);
  // The actor sits in front of the privileges, not at the end, and ParsePlayerChannelChange
  // depends on that.
  w.U32(actorID);
  w.U16(channelPrivileges);
  return Command(kCmdPlayerMovedToChannel, to, w);
}

// Reads three related notices into one struct; fields that a notice doesn't carry keep their
// defaults.
std::optional<PlayerChannelChange> ParsePlayerChannelChange(const Bytes& packet) {
  // The minimum sizes follow from the builders: a switch has three IDs and the privileges, 12 + 2
  // = 14 bytes; a move adds the 4-byte actor for 18; a kick adds the 30-byte reason field to the
  // 14 for 44.
  const bool kicked = IsCommandOfType(packet, kCmdPlayerKickedFromChannel, kOffPayload + 44);
  const bool switched = IsCommandOfType(packet, kCmdPlayerSwitchedChannel, kOffPayload + 14);
  const bool moved = IsCommandOfType(packet, kCmdPlayerMovedToChannel, kOffPayload + 18);
  if (!kicked && !switched && !moved) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  PlayerChannelChange c;
  c.playerID = r.U32();
  c.oldChannelID = r.U32();
  c.newChannelID = r.U32();
  // Must come before the privileges, since that is where a move carries the actor.
  if (moved) c.actorID = r.U32();
  c.channelPrivileges = r.U16();
  if (kicked) c.reason = r.ShortString(kNameCapacity);
  return c;
}

std::optional<PlayerFlags> ParsePlayerFlagsChanged(const Bytes& packet) {
  if (!IsCommandOfType(packet, kCmdPlayerFlagsChanged, kOffPayload + 6)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  PlayerFlags f;
  f.playerID = r.U32();
  f.flags = r.U16();
  return f;
}

std::optional<VoiceRequest> ParsePlayerRequestedVoice(const Bytes& packet) {
  // 34 is the 4-byte player ID and the 30-byte message field.
  if (!IsCommandOfType(packet, kCmdPlayerRequestedVoice, kOffPayload + 34)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  VoiceRequest v;
  v.playerID = r.U32();
  v.message = r.ShortString(kNameCapacity);
  return v;
}

std::optional<PrivilegeChange> ParsePrivilegeChanged(const Bytes& packet) {
  // 10 is the player ID (4), action (1), index (1) and actor ID (4).
  if (!IsCommandOfType(packet, kCmdPlayerChannelPrivilegeChanged, kOffPayload + 10) &&
      !IsCommandOfType(packet, kCmdPlayerPrivilegeChanged, kOffPayload + 10))
    return std::nullopt;
  ByteReader r = PayloadOf(packet);
  PrivilegeChange c;
  c.playerID = r.U32();
  c.action = r.U8();
  c.index = r.U8();
  c.actorID = r.U32();
  return c;
}

// ---- channel notifications ----------------------------------------------------------------

PacketPtr BuildChannelCreated(const CommandTo& to, uint32_t actorID, const ChannelEntry& c) {
  ByteWriter w;
  // The actor comes first here because the channel entry behind it ends in texts of variable
  // length.
  w.U32(actorID);
  WriteChannelEntry(w, c);
  return Command(kCmdChannelCreated, to, w);
}

// One layout serves the changes of name, topic and description; the type alone tells the receiver
// which text is meant.
PacketPtr BuildChannelTextChanged(uint16_t type, const CommandTo& to, uint32_t channelID, uint32_t actorID,
                                  std::string_view text) {
  ByteWriter w;
  w.U32(channelID);
  w.U32(actorID);
  w.ZString(text);
  return Command(type, to, w);
}

PacketPtr BuildChannelPropertiesChanged(const CommandTo& to, uint32_t channelID, uint16_t flags, uint16_t codec,
                                        uint32_t actorID) {
  ByteWriter w;
  w.U32(channelID);
  w.U16(flags);
  w.U16(codec);
  w.U32(actorID);
  return Command(kCmdChannelPropertiesChanged, to, w);
}

PacketPtr BuildChannelDestroyed(const CommandTo& to, uint32_t channelID, uint32_t actorID) {
  ByteWriter w;
  // This notice carries the channel ID in 16 bits where the other channel notices use 32.
  // ParseChannelChange reads it with the same width, so the two have to stay in step.
  w.U16(static_cast<uint16_t>(channelID));
  w.U32(actorID);
  return Command(kCmdChannelDestroyed, to, w);
}

PacketPtr BuildChannelValueChanged(uint16_t type, const CommandTo& to, uint32_t channelID, uint16_t value,
                                   uint32_t actorID) {
  ByteWriter w;
  w.U32(channelID);
  w.U16(value);
  w.U32(actorID);
  return Command(type, to, w);
}

std::optional<ChannelCreated> ParseChannelCreated(const Bytes& packet) {
  // 20 is the actor ID (4) and the numbers of a channel entry (16). The texts after them can't run
  // short because ReadZ stops at the end of the data, so no exception needs catching.
  if (!IsCommandOfType(packet, kCmdChannelCreated, kOffPayload + 20)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  ChannelCreated c;
  c.actorID = r.U32();
  c.channel = ReadChannelEntry(r);
  return c;
}

// Reads the notices about an existing channel into one struct. Fields that a notice lacks keep
// their defaults, and the type isn't stored, so a caller that needs it takes it from the packet.
std::optional<ChannelChange> ParseChannelChange(const Bytes& packet) {
  // Several types are welcome here, so the size and class are checked directly instead of through
  // IsCommandOfType.
  if (packet.size() < kCommandHeaderSize || GetLE16(packet.data()) != kClassCommand) return std::nullopt;
  const uint16_t type = GetLE16(packet.data() + kOffType);
  // The payload length depends on the type. Rather than a minimum for each, a read past the end
  // throws and the notice is refused.
  try {
    ByteReader r = PayloadOf(packet);
    ChannelChange c;
    switch (type) {
      case kCmdChannelNameChanged:
      case kCmdChannelTopicChanged:
      case kCmdChannelDescriptionChanged:
        c.channelID = r.U32();
        c.actorID = r.U32();
        c.text = ReadZ(r);
        return c;
      case kCmdChannelPropertiesChanged:
        c.channelID = r.U32();
        c.flags = r.U16();
        c.codec = r.U16();
        c.actorID = r.U32();
        return c;
      case kCmdChannelDestroyed:
        c.channelID = r.U16();
        c.actorID = r.U32();
        return c;
      case kCmdChannelMaxUsersChanged:
      case kCmdChannelOrderChanged:
        c.channelID = r.U32();
        c.value = r.U16();
        c.actorID = r.U32();
        return c;
      default:
        return std::nullopt;
    }
  } catch (const EShortRead&) {
    return std::nullopt;
  }
}

// ---- texts ------------------------------------------------------------------------------------

PacketPtr BuildTextMessage(const CommandTo& to, const TextMessage& m) {
  ByteWriter w;
  w.U32(m.value);
  w.U8(m.kind);
  w.ShortString(kNameCapacity, m.sender);
  w.ZString(m.text);
  return Command(kCmdTextMessage, to, w);
}

std::optional<TextMessage> ParseTextMessage(const Bytes& packet) {
  // Covers the fixed part only; a message without any text bytes is accepted and gets an empty
  // text.
  if (!IsCommandOfType(packet, kCmdTextMessage, kTextMessageFixedBytes)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  TextMessage m;
  m.value = r.U32();
  m.kind = r.U8();
  m.sender = r.ShortString(kNameCapacity);
  m.text = ReadZ(r);
  return m;
}

// ---- client requests ---------------------------------------------------------------------------

namespace {

// A request's fields are listed once, in wire order (VX_REQUEST below); the
// builder walks the list with a FieldWriter and the parser with a
// FieldReader, so the two can never disagree about a layout.
class FieldWriter {
 public:
  void U8(uint8_t v) { w_.U8(v); }
  void U16(uint16_t v) { w_.U16(v); }
  void U32(uint32_t v) { w_.U32(v); }
  void I32(int32_t v) { w_.I32(v); }
  void Flag(bool v) { w_.U8(v ? 1 : 0); }
  void Name(const std::string& s) { w_.ShortString(kNameCapacity, s); }  // fixed short string
  void Text(const std::string& s) { w_.ZString(s); }                     // zero-terminated
  void Unused(size_t n) { w_.Zeros(n); }
  Bytes Take() { return w_.Take(); }

 private:
  ByteWriter w_;
};

// Offers the same method names as FieldWriter but takes references, so one field list compiles
// against either class and stores into the request here.
class FieldReader {
 public:
  explicit FieldReader(ByteReader& r) : r_(r) {}
  void U8(uint8_t& v) { v = r_.U8(); }
  void U16(uint16_t& v) { v = r_.U16(); }
  void U32(uint32_t& v) { v = r_.U32(); }
  void I32(int32_t& v) { v = r_.I32(); }
  // Any value but zero counts as set, though the writer sends just 0 or 1.
  void Flag(bool& v) { v = r_.U8() != 0; }
  void Name(std::string& s) { s = r_.ShortString(kNameCapacity); }
  void Text(std::string& s) { s = r_.ReadString(); }  // lenient, never throws
  void Unused(size_t n) { r_.Skip(n); }

 private:
  // A reference to the caller's reader, which therefore stands behind the last field once the
  // request is parsed.
  ByteReader& r_;
};

template <class Request, class Fields>
Bytes BuildFields(const Request& q, Fields fields) {
  FieldWriter f;
  fields(f, q);
  return f.Take();
}

// Request appears only in the return type, so the caller has to name it. The reader must already
// stand at the first field, and a read that runs short throws through to the caller, unlike in the
// packet parsers that return nullopt.
template <class Request, class Fields>
Request ParseFields(ByteReader& r, Fields fields) {
  Request q;
  FieldReader f(r);
  fields(f, q);
  return q;
}

}  // namespace

// Defines Build<Request> and Parse<Request> from the request's fields, in
// which `f` is the writer or the reader and `q` the request.
// clang-format off
#define VX_REQUEST(Request, ...)                                                     \
  Bytes Build##Request(const Request& request) {                                     \
    return BuildFields(request, [](auto& f, const Request& q) { __VA_ARGS__; });     \
  }                                                                                  \
  Request Parse##Request(ByteReader& r) {                                            \
    return ParseFields<Request>(r, [](auto& f, Request& q) { __VA_ARGS__; });        \
  }

// The unused 4 bytes stand where a channel entry has its ID; the numbers and the three texts
// follow as in WriteChannelEntry, and the password is added at the end. In this and the lists
// below, moving a field changes Build and Parse together, yet it also changes the wire format for
// the other end of the connection.
VX_REQUEST(ChannelCreateRequest, f.Unused(4); f.U16(q.flags); f.U16(q.codec); f.I32(q.parentID); f.U16(q.order);
           f.U16(q.maxUsers); f.Text(q.name); f.Text(q.topic); f.Text(q.description); f.Text(q.password))
VX_REQUEST(ChannelPasswordRequest, f.U32(q.channelID); f.Name(q.password))
VX_REQUEST(ChannelPropertiesRequest, f.U32(q.channelID); f.U16(q.flags); f.U16(q.codec))
VX_REQUEST(ChannelTextRequest, f.U32(q.channelID); f.Text(q.text))
VX_REQUEST(ChannelDestroyRequest, f.U32(q.channelID))
VX_REQUEST(ChannelValueRequest, f.U32(q.channelID); f.U16(q.value))
VX_REQUEST(PlayerKickRequest, f.U32(q.playerID); f.Name(q.reason))
VX_REQUEST(ChannelSwitchRequest, f.U32(q.channelID); f.Name(q.password))
VX_REQUEST(PlayerFlagsRequest, f.U16(q.flags))
VX_REQUEST(RequestVoiceRequest, f.Name(q.message))
VX_REQUEST(PrivilegeChangeRequest, f.U32(q.playerID); f.U8(q.action); f.U8(q.index))
VX_REQUEST(PlayerRegisterRequest, f.Name(q.loginName); f.Name(q.password))
VX_REQUEST(AdminRegisterRequest, f.Name(q.loginName); f.Name(q.password); f.Flag(q.serverAdmin))
VX_REQUEST(PlayerMuteRequest, f.U32(q.playerID); f.U8(q.mute))
VX_REQUEST(BanAddressRequest, f.U16(q.minutes); f.Text(q.address))
VX_REQUEST(UnbanAddressRequest, f.Text(q.address))
VX_REQUEST(BanPlayerRequest, f.U32(q.playerID); f.U16(q.minutes); f.Name(q.reason))
VX_REQUEST(PlayerMoveRequest, f.U32(q.playerID); f.U32(q.channelID))
VX_REQUEST(UploadBandwidthRequest, f.I32(q.kbit))
VX_REQUEST(ConnectionInfoRequest, f.U32(q.playerID))
VX_REQUEST(SendTextRequest, f.U32(q.value); f.U8(q.kind); f.U32(q.target); f.Text(q.text))
// clang-format on

#undef VX_REQUEST

// ---- error replies and plain replies --------------------------------------------------------

PacketPtr BuildErrorReply(const CommandTo& to, int32_t code, uint16_t requestType, uint32_t requestSequence,
                          std::optional<uint32_t> channelID) {
  ByteWriter w;
  w.U16(requestType);
  w.U32(requestSequence);
  // No flag marks whether the channel ID is there; ParseErrorReply tells by the bytes left over.
  if (channelID) w.U32(*channelID);
  // The error code travels in the header's type field, so the payload just names the request that
  // failed.
  return Command(ErrorReplyType(code), to, w);
}

// Error replies are the commands whose type is negative when read as a signed 16-bit number:
// 0xFF9C is -100 and counts as an error, 0x0064 is 100 and doesn't.
bool IsErrorReply(const Bytes& packet) {
  return packet.size() >= kErrorReplyBytes && GetLE16(packet.data()) == kClassCommand &&
         int16_t(GetLE16(packet.data() + kOffType)) < 0;
}

std::optional<ErrorReply> ParseErrorReply(const Bytes& packet) {
  if (!IsErrorReply(packet)) return std::nullopt;
  ByteReader r(packet);
  r.Seek(kOffType);
  ErrorReply e;
  // The cast restores the sign before the value is widened; without it -100 would come out as
  // 65436.
  e.code = int16_t(r.U16());
  r.Seek(kErrorRequestType);
  e.requestType = r.U16();
  e.requestSequence = r.U32();
  // Fewer than 4 bytes left means that no channel ID was sent, and the field stays empty.
  if (r.Remaining() >= 4) e.channelID = r.U32();
  return e;
}

PacketPtr BuildChannelPasswordChanged(const CommandTo& to) {
  ByteWriter w;
  w.U32(0);
  return Command(kCmdChannelPasswordChanged, to, w);
}

// The empty braces stand for a ByteWriter without data, so the packet is a bare header.
PacketPtr BuildPlayerAdminRegistered(const CommandTo& to) { return Command(kCmdPlayerAdminRegistered, to, {}); }

PacketPtr BuildPlayerMuted(const CommandTo& to, uint32_t playerID, bool muted) {
  ByteWriter w;
  w.U32(playerID);
  w.U8(muted ? 1 : 0);
  return Command(kCmdPlayerMuted, to, w);
}

std::optional<MuteReply> ParsePlayerMuted(const Bytes& packet) {
  // 5 is the player ID (4) and the mute byte (1).
  if (!IsCommandOfType(packet, kCmdPlayerMuted, kOffPayload + 5)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  MuteReply m;
  m.playerID = r.U32();
  m.muted = r.U8() != 0;
  return m;
}

// ---- server and connection information ------------------------------------------------------

PacketPtr BuildServerPropertiesChanged(const CommandTo& to, const ServerProperties& s) {
  ByteWriter w;
  w.U32(s.codecMask);
  // A zero field that ParseServerPropertiesChanged skips, as in the login reply.
  w.U32(0);
  w.U16(s.serverFlags);
  w.Raw(s.permissions.data(), s.permissions.size());
  w.U32(s.maxUsers);
  // The long text comes before the server name, the reverse of the login reply, where the name
  // leads and the text ends the packet.
  w.ShortString(kLongTextCapacity, s.welcomeMessage);
  w.ShortString(kNameCapacity, s.serverName);
  return Command(kCmdServerPropertiesChanged, to, w);
}

std::optional<ServerProperties> ParseServerPropertiesChanged(const Bytes& packet) {
  if (!IsCommandOfType(packet, kCmdServerPropertiesChanged, kServerPropertiesBytes)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  ServerProperties s;
  s.codecMask = r.U32();
  r.Skip(4);
  s.serverFlags = r.U16();
  // Reading byte by byte moves the reader along, so no separate Skip is needed as it is in
  // ParseLoginReply.
  for (auto& b : s.permissions) b = r.U8();
  s.maxUsers = r.U32();
  s.welcomeMessage = r.ShortString(kLongTextCapacity);
  s.serverName = r.ShortString(kNameCapacity);
  return s;
}

// The order is repeated in ParseConnectionInfo. Neighbouring fields often have the same width, so
// two swapped lines would still fit the size check and just deliver wrong values.
PacketPtr BuildConnectionInfo(const CommandTo& to, const ConnectionInfo& i) {
  ByteWriter w;
  w.U32(i.playerID);
  w.U32(i.secondsOnline);
  w.U16(i.packetLoss);
  w.U16(i.averageRTT);
  w.U32(i.secondsIdle);
  for (uint16_t v : i.clientVersion) w.U16(v);
  w.U32(i.packetsSent);
  w.U32(i.bytesSent);
  w.U32(i.packetsReceived);
  w.U32(i.bytesReceived);
  w.ShortString(kNameCapacity, i.address);
  w.U16(i.port);
  w.ShortString(kNameCapacity, i.loginName);
  w.U32(i.channelID);
  w.U16(i.channelPrivileges);
  w.U16(i.playerPrivileges);
  w.ShortString(kNameCapacity, i.platform);
  return Command(kCmdConnectionInfo, to, w);
}

std::optional<ConnectionInfo> ParseConnectionInfo(const Bytes& packet) {
  if (!IsCommandOfType(packet, kCmdConnectionInfo, kConnectionInfoBytes)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  ConnectionInfo i;
  i.playerID = r.U32();
  i.secondsOnline = r.U32();
  i.packetLoss = r.U16();
  i.averageRTT = r.U16();
  i.secondsIdle = r.U32();
  for (auto& v : i.clientVersion) v = r.U16();
  i.packetsSent = r.U32();
  i.bytesSent = r.U32();
  i.packetsReceived = r.U32();
  i.bytesReceived = r.U32();
  i.address = r.ShortString(kNameCapacity);
  i.port = r.U16();
  i.loginName = r.ShortString(kNameCapacity);
  i.channelID = r.U32();
  i.channelPrivileges = r.U16();
  i.playerPrivileges = r.U16();
  i.platform = r.ShortString(kNameCapacity);
  return i;
}

PacketPtr BuildServerInfo(const CommandTo& to, const ServerInfo& i) {
  ByteWriter w;
  // Uptime, login count and the packet and byte totals take 64 bits, the player count and the
  // rates 32; ParseServerInfo must use the same widths.
  w.U64(i.secondsUp);
  for (uint16_t v : i.serverVersion) w.U16(v);
  w.U32(i.players);
  w.U64(i.packetsSent);
  w.U64(i.bytesSent);
  w.U64(i.packetsReceived);
  w.U64(i.bytesReceived);
  w.U32(i.receiveRateSecond);
  w.U32(i.sendRateSecond);
  w.U32(i.receiveRateMinute);
  w.U32(i.sendRateMinute);
  w.U64(i.logins);
  return Command(kCmdServerInfo, to, w);
}

std::optional<ServerInfo> ParseServerInfo(const Bytes& packet) {
  if (!IsCommandOfType(packet, kCmdServerInfo, kServerInfoBytes)) return std::nullopt;
  ByteReader r = PayloadOf(packet);
  ServerInfo i;
  i.secondsUp = r.U64();
  for (auto& v : i.serverVersion) v = r.U16();
  i.players = r.U32();
  i.packetsSent = r.U64();
  i.bytesSent = r.U64();
  i.packetsReceived = r.U64();
  i.bytesReceived = r.U64();
  i.receiveRateSecond = r.U32();
  i.sendRateSecond = r.U32();
  i.receiveRateMinute = r.U32();
  i.sendRateMinute = r.U32();
  i.logins = r.U64();
  return i;
}

// Puts all bans into one packet, however many there are, unlike the channel and player lists. An
// empty list still gives a packet, with a count of 0.
PacketPtr BuildBanList(const CommandTo& to, const std::vector<BanEntry>& bans) {
  ByteWriter w;
  w.U32(static_cast<uint32_t>(bans.size()));
  for (const BanEntry& b : bans) {
    w.ZString(b.address);
    w.U16(b.minutes);
    w.ZString(b.by);
  }
  return Command(kCmdBanList, to, w);
}

std::optional<std::vector<BanEntry>> ParseBanList(const Bytes& packet) {
  // Guarantees the count alone. The entries vary in length and are checked as they are read.
  if (!IsCommandOfType(packet, kCmdBanList, kOffPayload + 4)) return std::nullopt;
  try {
    ByteReader r = PayloadOf(packet);
    const uint32_t count = r.U32();
    std::vector<BanEntry> out;
    // A count larger than the data ends in EShortRead at the 16-bit minutes, as the texts alone
    // would go on returning empty strings. The entries read so far are then dropped.
    for (uint32_t i = 0; i < count; ++i) {
      BanEntry b;
      b.address = ReadZ(r);
      b.minutes = r.U16();
      b.by = ReadZ(r);
      out.push_back(std::move(b));
    }
    return out;
  } catch (const EShortRead&) {
    return std::nullopt;
  }
}

// ---- voice -------------------------------------------------------------------------------------

PacketPtr BuildVoiceC2S(uint8_t kind, uint8_t format, uint32_t connectionID, uint32_t playerID, uint16_t voiceSequence,
                        const uint8_t* payload, size_t payloadSize, const std::vector<WhisperTarget>& targets) {
  // Voice has a class and header of its own, so the packet is written in full here and doesn't
  // pass through Command. The fixed part is 16 bytes: 2 + 1 + 1 + 4 + 4 + 2 + 2.
  ByteWriter w;
  w.U16(kClassVoiceC2S);
  w.U8(kind);
  w.U8(format);
  w.U32(connectionID);
  w.U32(playerID);
  w.U16(voiceSequence);
  w.U16(0);
  // For other kinds the targets are ignored and the sound data follows the header directly.
  if (kind == kVoiceWhisper) {
    // The count is a single byte, so a whisper may name at most 255 targets. Each takes 5 bytes:
    // two targets put 1 + 10 = 11 bytes between header and sound data.
    w.U8(uint8_t(targets.size()));
    for (const auto& t : targets) {
      w.U8(t.type);
      w.U32(t.id);
    }
  }
  // The payload pointer may be null when the size is 0, as it isn't touched then.
  if (payloadSize) w.Raw(payload, payloadSize);
  const Bytes& b = w.Data();
  return std::make_unique<TPacket>(b.data(), b.size());
}

std::optional<VoicePacket> ParseVoiceS2C(const TPacketMemoryStream& p) {
  if (!p.IsVoiceS2C()) return std::nullopt;
  ByteReader r(p.Data(), p.Size());
  VoicePacket v;
  // Starts behind the class field; the reads that follow take the rest of the header in order.
  r.Seek(kOffVoiceTarget);
  v.kind = r.U8();
  v.format = r.U8();
  v.connectionID = r.U32();
  v.playerID = r.U32();
  v.sequence = r.U16();
  v.spare = r.U16();
  // The speaker's ID and sequence have no counterpart in the client's packet, so this header is
  // longer than the one BuildVoiceC2S writes.
  v.speakerID = r.U32();
  v.speakerSequence = r.U16();
  // Everything behind the fixed header is sound data; a packet that ends with the header gives an
  // empty payload.
  v.payload.assign(p.Data() + kVoiceS2CHeaderSize, p.Data() + p.Size());
  return v;
}

}  // namespace vx
