// TCustomPacketBuffer: the connections of one virtual server and the queues
// between its three transport threads.
//
//   - the UDP read thread calls Receive for every datagram: validation,
//     acknowledgement, ordering and reassembly of commands, then the packet
//     is queued for the listener;
//   - the listener thread takes one event at a time with WaitEvent (a
//     packet, a connection that timed out or closed, the stop, or an
//     external command) and answers through Send, which only queues;
//   - the sender thread takes, with NextPacketsToSend, whatever the
//     connections' windows and bandwidth allow and writes it to the socket
//     outside the lock.
//
// One lock (the buffer lock) covers every connection, their queues and
// counters, the notice log (the arrival and departure notices still to be
// sent, each kept once for all of its recipients), the receive queue and the
// ready queue; connections have no lock of their own. The public operations
// take it themselves (EXCLUDES: it is not re-entrant), the private steps run
// under it (REQUIRES). It nests inside
// the registry and channel locks and outside the log's lock. The two rate
// meters have their own small locks because the statistics readers update
// them too. The waits on ReceiveEvent and SenderEvent happen outside the
// lock.
//
// Both waiting loops scan all connections once per 50 ms period; in between
// the listener serves only the receive queue and the sender only the ready
// queue (players that just had something to send or were acknowledged), so a
// burst of traffic is not slowed by many idle connections. With no
// connection at all there is no period: both threads sleep until a packet,
// a command, an external command or the stop arrives, so a process can host
// thousands of empty servers without them waking twenty times a second each.
// The queues start small and grow as players arrive.
//
// Stop protocol: each thread calls RequestStop with its own flag when it is
// told to stop (or when it leaves its loop); with both flags set the buffer is
// Stopped, both waits return at once, WaitEvent reports beStopped and
// NextPacketsToSend returns none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/hash_list.h"
#include "base/thread_annotations.h"
#include "transport/bandwidth_calc.h"
#include "transport/fifo_list.h"
#include "transport/packet.h"
#include "transport/performance_time.h"
#include "transport/single_connection.h"
#include "transport/sync_event.h"
#include "transport/wrong_key_sources.h"

namespace vx {

// Events of WaitEvent.
enum TBufferEvent : int {
  beNone = -1,     // no event (what a caller starts from)
  bePacket = 0,    // a packet for the listener (handed over)
  beTimedOut = 1,  // a connection fell silent or its command queue overflowed
  beClosed = 2,    // a connection finished closing
  beStopped = 3,   // the buffer is stopped
  beExternal = 4,  // an external command is waiting (Wake)
  beWorkDone = 5,  // work the listener handed to another thread finished (WorkDone)
};

// Stop flags of RequestStop.
constexpr int kStopSender = 1;
constexpr int kStopListener = 2;

struct TConnectionInfo {
  uint32_t ConnectionID = 0;  // 0: no such connection, nothing else is filled
  uint32_t PacketsSent = 0;
  uint64_t BytesSent = 0;
  uint32_t PacketsReceived = 0;
  uint64_t BytesReceived = 0;
  std::string PeerIP;
  uint16_t PeerPort = 0;
  uint16_t AverageRTT = 0;
  uint32_t PacketLoss = 0;  // hundredths of a percent
};

// The copies of one incoming voice packet: what every copy shares (the
// payload and the header fields the speaker sent) and, per recipient, only
// what differs (its player id and the target kind it hears the voice as).
struct TVoiceFanOut {
  struct TRecipient {
    uint32_t PlayerID;
    uint8_t Kind;
  };
  uint8_t Format = 0;
  uint16_t Spare = 0;
  uint32_t SenderPlayerID = 0;
  uint16_t SenderVoiceSequence = 0;
  TSharedPayload Payload;
  std::vector<TRecipient> Recipients;
  // SendVoice's room for the copies, kept with the fan-out so that its
  // owner (one per listener) reuses it for every voice packet.
  std::vector<PacketPtr> Copies;
  std::vector<TSingleConnection*> Connections;
};

struct TBufferStatistics {
  uint32_t PacketsSent = 0;
  uint32_t PacketsReceived = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  float ReceiveRateSecond = 0;
  float ReceiveRateMinute = 0;
  float SendRateSecond = 0;
  float SendRateMinute = 0;
};

class TCustomPacketBuffer {
 public:
  static constexpr int64_t kScanPeriodMs = 50;
  // The listener reports a connection whose unsent commands pile up beyond
  // this (the server's own paced lists and notices are not counted).
  static constexpr int32_t kMaxQueuedCommands = 512;
  // ... or whose arrival and departure notices pile up beyond this: a burst
  // of ten thousand players arriving at once fits, a peer that never takes
  // them is dropped. A waiting notice costs a connection almost nothing (it
  // holds a number in the notice log, see TNoticeLog), but it keeps that
  // notice in the log: a peer that stopped taking them holds at most this
  // many (about 4 MB) before it is dropped.
  static constexpr int32_t kMaxQueuedNotices = 16384;
  // Once the notice log runs empty after holding at least this many notices
  // at once, the sender asks the allocator to give the freed memory back.
  static constexpr size_t kTrimAfterNotices = 1024;

  // The server passes options 7 (resend and time-outs for every connection).
  explicit TCustomPacketBuffer(uint8_t options = 7);
  // Stops the buffer if that has not happened, then frees every connection
  // and queued packet.
  ~TCustomPacketBuffer();
  TCustomPacketBuffer(const TCustomPacketBuffer&) = delete;
  TCustomPacketBuffer& operator=(const TCustomPacketBuffer&) = delete;

  // ---- connections (listener thread) ----
  // A new connection in state 0.  The login passes firstControlSequence 1, so
  // the login reply carries Sequence 2.  Throws EHashList when the player id
  // is taken.
  void AddConnection(uint32_t playerID, uint32_t connectionID, const std::string& localIP,
                     uint32_t firstControlSequence, uint16_t peerPort, const std::string& peerIP) EXCLUDES(lock_);
  void RemoveConnection(uint32_t playerID) EXCLUDES(lock_);
  // kbit/s >= 0: limit kbit*128 bytes/s (0 = none) and end voice thinning.
  void SetClientBandwidth(uint32_t playerID, int32_t kbit) EXCLUDES(lock_);
  size_t ConnectionCount() EXCLUDES(lock_);
  // Connection state, or -1 when there is no such connection.
  int ConnectionState(uint32_t playerID) EXCLUDES(lock_);
  // True while any connection has packets queued or unacknowledged.
  bool HasPacketsToSend() EXCLUDES(lock_);
  // Runs `fn` on the connection (or nullptr) under the buffer lock.
  void WithConnection(uint32_t playerID, const std::function<void(TSingleConnection*)>& fn) EXCLUDES(lock_);

  // Called, under the buffer lock, when a source address starts being
  // ignored for sending wrong connection keys (see TWrongKeySources): once
  // per block. The server logs it; it must not call back into the buffer.
  using TSourceBlocked = std::function<void(const std::string& ip, uint16_t port)>;
  void SetSourceBlockedHandler(TSourceBlocked handler) EXCLUDES(lock_);

  // ---- receive side (UDP read thread) ----
  // Takes ownership.  Throws ECustomPacketBuffer for a rejected datagram
  // ("Invalid Packet", "S2C recv on Server", "wrong Connection + player
  // combo", "recv data after close", "recv command while closing.", "Recv
  // voice data during login"); the datagram is freed and the connection is
  // left as it was.  Other errors free the packet and propagate.  A command
  // is acknowledged only when the listener's queue has room for it (and for
  // the commands it releases); otherwise it is dropped unacknowledged and
  // the peer's resend brings it again.  A datagram from a source shut out
  // for sending wrong keys is dropped without a word, and in a login that
  // has not sent login step 3 yet only that step restarts the silence timer.
  void Receive(PacketPtr packet) EXCLUDES(lock_);

  // ---- send side (listener and administration threads) ----
  // Queues `packet` for the connection named by its PlayerID; takes ownership.
  // A packet for an unknown player, voice for a connection not connected and
  // anything for a closing connection are dropped quietly.  With closeAfter
  // the connection starts closing (state 3 from 0, else 2).  Throws
  // ECustomPacketBuffer("Invalid packet on buffer") for a class that cannot
  // be sent and EPacket for a packet of no class.
  void Send(PacketPtr packet, bool closeAfter = false) EXCLUDES(lock_);
  // Queues several packets under one lock and wakes the sender once: the
  // copies of one voice packet go out together instead of waking the sender
  // once per recipient. Same rules as Send without closeAfter.
  void SendAll(std::vector<PacketPtr>& packets) EXCLUDES(lock_);
  // Queues a VoiceS2C copy of `fanOut.Payload` for each recipient, under
  // one hold of the lock and with one wake of the sender: each copy is a
  // 22-byte header of its own, written into a packet the sender has already
  // written once (see Recycle), with the payload shared as its tail. Same
  // rules as Send for each copy. Clears the recipients and drops the
  // payload reference.
  void SendVoice(TVoiceFanOut& fanOut) EXCLUDES(lock_, spareLock_);
  // Takes back voice copies the sender has written, to be used again for
  // later copies (at most kSpareCopies are kept); leaves `sent` empty.
  void Recycle(std::vector<PacketPtr>& sent) EXCLUDES(spareLock_);
  // Queues the server's own long lists (the channel and player lists of a
  // login): the commands reach the connection's queue as its window drains
  // and never count as a peer that does not keep up, however long the list.
  // Commands sent afterwards go behind them. Same rules as SendAll.
  void SendPaced(std::vector<PacketPtr>& packets) EXCLUDES(lock_);
  // The same for a list built a command at a time as the window of
  // `playerID` drains (TPacedList), so that what waits is only what the list
  // is made from. Dropped like Send for an unknown or closing connection.
  void SendPaced(uint32_t playerID, TPacedListPtr list) EXCLUDES(lock_);
  // Queues the announcement of a player arriving or leaving to each of
  // `playerIDs` (the PlayerID in `notice` itself does not matter): kept once
  // in the notice log, built for each recipient as its window drains, paced
  // like the lists so that a burst of arrivals is no reason to drop anybody,
  // but bounded per connection by kMaxQueuedNotices. Recipients that are
  // unknown or closing are skipped, as Send would. Takes ownership.
  void SendNotice(PacketPtr notice, const std::vector<uint32_t>& playerIDs) EXCLUDES(lock_);
  // The same for notices already addressed, one per recipient.
  void SendNotices(std::vector<PacketPtr>& packets) EXCLUDES(lock_);
  // Notices held in the notice log for connections yet to send them.
  size_t HeldNotices() EXCLUDES(lock_);

  // ---- waiting loops ----
  // The listener's only source of work; blocks until there is an event, one
  // of TBufferEvent. bePacket hands over the packet (playerID = its
  // PlayerID); beTimedOut and beClosed name the connection; beStopped,
  // beExternal and beWorkDone carry neither.
  void WaitEvent(uint32_t& playerID, TBufferEvent& event, PacketPtr& packet) EXCLUDES(lock_);
  // One try of WaitEvent without waiting: true with an event, else false
  // and `waitMs` says how long the loop would sleep (-1: until something
  // happens, which is the case while no connection exists).
  bool PollEvent(uint32_t& playerID, TBufferEvent& event, PacketPtr& packet, int64_t& waitMs) EXCLUDES(lock_);

  // The next packet any connection may send now, without waiting (none
  // when stopped); `waitMs` as for PollEvent.
  PacketPtr PollPacketToSend(int64_t& waitMs) EXCLUDES(lock_);
  // The sender's source: waits until a packet comes or the buffer stops,
  // then takes up to `max` packets under one hold of the lock, so the
  // threads that queue and receive meet the lock once per batch rather than
  // once per packet. Returns how many were appended to `out`; 0 once the
  // buffer is stopped.
  size_t NextPacketsToSend(std::vector<PacketPtr>& out, size_t max) EXCLUDES(lock_);
  size_t PollPacketsToSend(std::vector<PacketPtr>& out, size_t max, int64_t& waitMs) EXCLUDES(lock_);

  // An external command is waiting: WaitEvent reports beExternal once.
  void Wake() EXCLUDES(lock_);
  // Work the listener handed to a thread of its own (a password check) has
  // a result: WaitEvent reports beWorkDone once, however often this is called
  // before the listener gets to it.
  void WorkDone() EXCLUDES(lock_);
  void RequestStop(int which);
  // Sets Stopped, wakes both threads and waits up to 2000 ms for both to
  // acknowledge with RequestStop.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  // ---- statistics (any thread) ----
  TConnectionInfo GetConnectionInfo(uint32_t playerID) EXCLUDES(lock_);
  TBufferStatistics GetStatistics() EXCLUDES(lock_);

 private:
  struct TScanState {
    size_t index = 0;
    bool done = false;
    TDefaultPerformanceTime period;
    TDefaultPerformanceTime now;
  };

  TSingleConnection* Find(uint32_t playerID) const REQUIRES(lock_) {
    return connectionIndex_.Find(playerID);
  }
  void MarkReady(uint32_t playerID) REQUIRES(lock_);
  // One step of choosing the next packet; caller holds lock_. A batch reads
  // the clock for its first packet only (readClock).
  PacketPtr PollOneLocked(int64_t& waitMs, bool readClock = true) REQUIRES(lock_);
  PacketPtr NextFromReady(TFIFOList_Playerid& ready, const TPerformanceTime& now) REQUIRES(lock_);
  // The connection's next packet, if any, counted and with the connection
  // given another turn for what it has left.
  PacketPtr TakeTurn(TSingleConnection& c, const TPerformanceTime& now) REQUIRES(lock_);
  // Send's queueing step; true when the connection has something new.
  bool QueueLocked(PacketPtr packet, bool closeAfter,
                   TSingleConnection::TPacing pacing = TSingleConnection::tpNone) REQUIRES(lock_);
  void QueueAll(std::vector<PacketPtr>& packets, TSingleConnection::TPacing pacing) EXCLUDES(lock_);
  // SendNotice's queueing step; true when any recipient took it.
  bool QueueNoticeLocked(PacketPtr notice, const std::vector<uint32_t>& playerIDs) REQUIRES(lock_);
  // Notes a drained notice log for the trim below.
  void NoteNoticesDrained() REQUIRES(lock_);
  // After a burst of notices, once nothing is left to send or to be
  // acknowledged: gives the heap the burst left free back to the system.
  // Called by the sender, when it has nothing to send, outside the lock. A
  // server that never falls quiet (voice all the time) keeps it until then.
  void TrimIfDue() EXCLUDES(lock_);
  void ReceiveAck(TSingleConnection& c, const TPacket& ack) REQUIRES(lock_);
  void ReceiveCommand(TSingleConnection& c, PacketPtr packet) REQUIRES(lock_);
  void ReceiveVoice(TSingleConnection& c, PacketPtr packet) REQUIRES(lock_);
  void ReceiveControl(TSingleConnection& c, PacketPtr packet) REQUIRES(lock_);
  // Counts the packet, reassembles commands, queues for the listener.
  void Deliver(TSingleConnection& c, PacketPtr packet) REQUIRES(lock_);
  void StartPeriodIfDue(TScanState& s);
  int64_t PeriodWait(TScanState& s);
  void CountSent(const TPacket& p) REQUIRES(lock_);
  // Keeps what it can of `packets` as spares (all of them voice copies,
  // their tails dropped) and frees the rest; leaves `packets` empty.
  void KeepSpares(std::vector<PacketPtr>& packets) EXCLUDES(spareLock_);
  // Hands what CountSent gathered to the send rate meter, once per batch.
  void FlushSentRate(const TPerformanceTime& now) REQUIRES(lock_);
  bool QueueVoiceLocked(PacketPtr packet, TSingleConnection& c) REQUIRES(lock_);

  TMutex lock_;
  const uint8_t options_;
  TFIFOList receiveQueue_ GUARDED_BY(lock_){16, 4096, 512};
  // Login requests, taken by the listener before anything in receiveQueue_:
  // answering one is cheap, while the logins behind it are not (a crowd's
  // join requests cost the listener milliseconds each), and a request left
  // waiting behind them for seconds is never answered at all. Bounded like
  // the receive queue; a request that finds it full is dropped, and the
  // client asks again.
  TFIFOList loginRequests_ GUARDED_BY(lock_){16, 4096, 512};
  // Declared before the connections, which release their notices into it.
  TNoticeLog noticeLog_ GUARDED_BY(lock_);
  std::atomic<bool> trimDue_{false};
  std::vector<std::unique_ptr<TSingleConnection>> connections_ GUARDED_BY(lock_);
  TIdTable<TSingleConnection> connectionIndex_ GUARDED_BY(lock_);
  TWindowsEvent receiveEvent_;
  TWindowsEvent senderEvent_;
  TWindowsEvent stoppedEvent_;
  std::atomic<int> stopRequests_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> wakeFlag_{false};
  std::atomic<bool> workDoneFlag_{false};
  // Connections with something to send, in turn. Those with voice queued
  // wait in a lane of their own, so that a copy of someone's voice does not
  // wait behind an announcement to every player: the voice lane gets
  // kVoiceTurns turns for each turn of the other.
  TFIFOList_Playerid readyQueue_ GUARDED_BY(lock_){16, 100000, 256};
  TFIFOList_Playerid voiceReady_ GUARDED_BY(lock_){16, 100000, 256};
  static constexpr int kVoiceTurns = 4;
  int voiceTurns_ GUARDED_BY(lock_) = 0;
  TBandWidthCalc receiveRate_{true};
  TBandWidthCalc sendRate_{true};
  uint32_t packetsSent_ GUARDED_BY(lock_) = 0;
  uint64_t bytesSent_ GUARDED_BY(lock_) = 0;
  uint32_t packetsReceived_ GUARDED_BY(lock_) = 0;
  uint64_t bytesReceived_ GUARDED_BY(lock_) = 0;
  TWrongKeySources wrongKeySources_ GUARDED_BY(lock_);
  TSourceBlocked sourceBlocked_ GUARDED_BY(lock_);
  TScanState listenerScan_ GUARDED_BY(lock_);
  TScanState senderScan_ GUARDED_BY(lock_);
  int64_t unratedSentBytes_ GUARDED_BY(lock_) = 0;
  // Voice copies already written once, to be written again: enough for a
  // few bursts of a thousand copies, so that relaying costs no allocation
  // per copy, and no more, so that a quiet server holds little.
  static constexpr size_t kSpareCopies = 4096;
  TMutex spareLock_;
  std::vector<PacketPtr> spareCopies_ GUARDED_BY(spareLock_);
};

}  // namespace vx
