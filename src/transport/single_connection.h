// TSingleConnection: the server's side of one voice client's connection.
//
// It holds the send queues by class (acks, commands, voice, control) with a
// backlog behind the command queue for the server's own long lists and for
// the numbers of the arrival and departure notices it has yet to send, the
// window of up to 8 unacknowledged commands with their resend timers, the
// receive slots that put commands back in order, the reassembly of
// fragmented commands, round-trip samples, the bandwidth limit with voice
// thinning, the peer's address with the limit on what goes to an address
// that has not yet proven it receives (FollowPeer), and the state from
// logging in (0) to closed (5).
//
// A connection has no lock of its own: it lives inside a TCustomPacketBuffer
// and is touched only under that buffer's lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "base/errors.h"
#include "transport/bandwidth_calc.h"
#include "transport/fifo_list.h"
#include "transport/notice_log.h"
#include "transport/paced_list.h"
#include "transport/packet.h"
#include "transport/performance_time.h"

namespace vx {

// Rejections of the packet buffer (Receive) and its queueing errors.
VX_DECLARE_ERROR(ECustomPacketBuffer, EVoxtrel);

// Connection states.
enum TConnectionState : uint8_t {
  csLoggingIn = 0,
  csConnected = 1,
  csClosing = 2,          // closing after connected
  csClosingLogin = 3,     // closing during login
  csClosingDrained = 4,   // closing, every command handed to the window
  csClosed = 5,
};

// Option flags.
constexpr uint8_t kOptionResend = 1;    // resend unacknowledged commands
constexpr uint8_t kOptionTimeouts = 2;  // silence and closing time-outs apply

// The largest command a peer may send, header included. The longest
// legitimate one, a channel created with a full topic (256) and description
// (4096), is about 4.5 KB; twice that leaves room for any client. A
// collection of fragments that grows beyond it is dropped whole, with the
// rest of its fragments: a peer must not make the server collect, pass on
// and relay ~100 KB commands (a text message that size buries its
// recipient's queue in fragments).
constexpr size_t kMaxCommandSize = 8192;
// Commands of the server's own long lists wait in the backlog and move to
// CommandQueue while it holds fewer than this (two windows' worth).
constexpr int32_t kBacklogRefillLevel = 16;
// Voice backlog per peer: the voice queue's maximum capacity minus 20.
constexpr int32_t kMaxQueuedVoice = 1004;
// Connection timers are measured against "now" with this bound (2 minutes).
constexpr int64_t kConnectionTimerBound = 120000;
// Until a new peer address has acknowledged a command sent to it, the server
// sends there at most this many times the bytes it received from it.
constexpr uint64_t kUnprovenAddressFactor = 3;

class alignas(64) TSingleConnection {
 public:
  static constexpr int kWindow = 8;
  static constexpr int kReceiveSlots = 16;
  static constexpr int kRttSamples = 16;

  TSingleConnection(uint8_t options, uint32_t playerID, uint32_t connectionID, std::string localIP,
                    uint32_t firstControlSequence, uint16_t peerPort, std::string peerIP);
  // Lets go of the notices it had yet to send.
  ~TSingleConnection();
  TSingleConnection(const TSingleConnection&) = delete;
  TSingleConnection& operator=(const TSingleConnection&) = delete;

  // How a command waits behind the window. A `tpList` command (the server's
  // own long lists, such as the channel list of a login) and a `tpNotice`
  // (the announcement of a player arriving or leaving, sent to everyone at
  // once) go to the backlog, from which they reach CommandQueue as the window
  // drains. Neither counts as a backlog of a peer that does not keep up: a
  // burst of hundreds of arrivals would otherwise push every connection over
  // that limit at the same moment. Notices are counted apart and have a
  // limit of their own (kMaxQueuedNotices), so that a peer that never takes
  // them cannot make the server hold them without bound.
  enum TPacing : uint8_t { tpNone = 0, tpList = 1, tpNotice = 2 };

  // Queues a packet for sending by its class (fragmenting large commands,
  // admitting or dropping voice).  Returns false when the packet was dropped;
  // throws ECustomPacketBuffer("Invalid packet on buffer") for a class that
  // cannot be sent.  A paced command (see TPacing) goes to the backlog.
  // Commands queued while the backlog is not empty go behind it, so the
  // order of commands never changes.
  bool Queue(PacketPtr packet, TPacing pacing = tpNone);
  // Queues notice `seq` of the buffer's notice log as a tpNotice command:
  // the backlog holds only its number (consecutive notices as one run), and
  // the copy for this peer is made when it moves to CommandQueue.
  // REQUIRES: the connection belongs to a buffer (SetNoticeLog) and is
  // counted among the notice's recipients.
  void QueueNotice(TNoticeLog::Seq seq);
  // Queues a list built as the window drains (TPacedList) as tpList
  // commands, behind everything queued before it. An empty list is dropped.
  void QueueList(TPacedListPtr list);

  // Commands the peer has not yet taken, without the server's own paced
  // lists and notices: what the "does not keep up" rule (more than 512)
  // counts.
  size_t QueuedCommands() const {
    return static_cast<size_t>(CommandQueue.Count()) + pacedInBacklog_[tpNone];
  }
  // Arrival and departure notices waiting in the backlog.
  size_t QueuedNotices() const { return pacedInBacklog_[tpNotice]; }
  // No command waits, neither in CommandQueue nor in the backlog.
  bool NoCommandsQueued() const { return CommandQueue.Empty() && Backlog.empty(); }
  // Anything but voice that could go out on the sender's next turn.
  bool HasNonVoiceQueued() const { return !AckQueue.Empty() || !ControlQueue.Empty() || !NoCommandsQueued(); }

  // The next packet this connection may put on the wire now, or none:
  // acknowledgements first, then resends, then new commands within the
  // window, voice and control packets, within the bandwidth limit.  The
  // packet returned is stamped, checksummed and counted.
  PacketPtr NextPacket(const TPerformanceTime& now);

  // Replaces the oldest round-trip sample and recomputes AverageRTT and
  // ResendTimeout.
  void AddRttSample(int32_t ms);

  // Milliseconds of silence this connection has left before it times out
  // (1000 for connections that never time out by silence, and for one
  // whose packets still wait for the listener: see waitingForListener_).
  int64_t SilenceRemaining(const TPerformanceTime& now);
  // True for state 5, or when a closing connection ran out of time (which
  // moves it to state 5).
  bool CheckClosed(const TPerformanceTime& now);

  // Follows the peer to the source of an accepted datagram of `bytes`. An
  // address other than the last proven one is unproven: anybody who knows
  // the ids and the key can name a third party's address as the source, so
  // the server answers what came from there (acknowledgements, pongs) but
  // sends at most kUnprovenAddressFactor times what it received from there
  // until the address acknowledges a command sent to it (ProveAddress).
  // Returning to the proven address lifts the limit at once, so the real
  // peer's next datagram undoes a forged one.
  void FollowPeer(const std::string& ip, uint16_t port, size_t bytes);
  // An acknowledgement of in-flight entry i arrived from the current address.
  void ProveAddress(int i);
  bool AddressProven() const { return addressProven_; }
  // What may still be sent to an unproven address.
  uint64_t UnprovenBudget() const {
    const uint64_t allowed = kUnprovenAddressFactor * unprovenReceived_;
    return allowed > unprovenSent_ ? allowed - unprovenSent_ : 0;
  }

  // Asks the processor for the parts of this connection that queueing or
  // sending a voice copy reads, ahead of the turn that reads them: a fan-out
  // or a batch of the sender walks hundreds of connections, and waiting for
  // each one's memory in turn costs more than the work done with it.
  void PrefetchVoicePath() const {
    const char* first = reinterpret_cast<const char*>(this);
    const char* last = reinterpret_cast<const char*>(&LocalIP + 1);
    for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
    VoiceQueue.PrefetchEnds();
  }

  // The same for queueing a voice copy alone, which reads the first two
  // lines (the ids, the state, thinning and the voice queue) and the voice
  // ring's slot: asking for more while the listener walks a fan-out only
  // makes it wait for the memory system to take the requests.
  void PrefetchVoiceQueueing() const {
    __builtin_prefetch(this);
    __builtin_prefetch(&VoiceQueue);
  }

  // Anything still waiting to go out or to be acknowledged.
  bool HasPacketsToSend() const;
  int InFlightCount() const { return inFlightCount_; }
  const TPacket* InFlightPacket(int i) const { return InFlight[i].packet.get(); }

  // ---- fields ----
  // What queueing and sending a voice copy read comes first, side by side
  // in the connection's first cache lines (the class starts on one): the
  // relay reads hundreds of connections per voice packet, and every line of
  // a connection that it reads is one more wait for memory.
  uint32_t PlayerID;
  uint32_t ConnectionID;
  uint8_t Options;
  uint8_t State = csLoggingIn;
  bool Thinning = false;

 private:
  bool addressProven_ = true;
  bool peerAddrKnown_ = false;
  // The last packet this connection sent was a command (new or resent).
  bool lastSentCommand_ = false;

 public:
  uint16_t PeerPort;
  uint16_t VoiceCounter = 0;
  int32_t WindowSize = kWindow;
  uint32_t ThinningSender = 0;

 private:
  int inFlightCount_ = 0;
  // PeerIP in network byte order, when it is an IPv4 address.
  uint32_t peerAddr_ = 0;

 public:
  uint32_t PacketsSent = 0;
  uint64_t BytesSent = 0;
  TDefaultPerformanceTime LastSend;

  TFIFOList VoiceQueue{64, 1024, 32};
  TFIFOList AckQueue{16, 1024, 4};
  TFIFOList ControlQueue{32, 1024, 16};
  TFIFOList CommandQueue{16, 1024, 8};

  // Commands behind CommandQueue (see Queue), with how each one is paced.
  // An entry without a packet is either a run of `notices` notices of the
  // notice log, numbers `notice` onwards (tpNotice): a burst of arrivals is
  // then a single entry per connection however many players it brings; or
  // a `list` whose commands are built one by one as they move on (tpList).
  struct TBacklogEntry {
    PacketPtr packet;
    TPacing pacing;
    TNoticeLog::Seq notice = 0;
    uint32_t notices = 0;
    TPacedListPtr list{};
  };
  std::deque<TBacklogEntry> Backlog;
  TClientBandWidthCalc Bandwidth;
  std::string PeerIP;
  std::string LocalIP;
  // The end of what a voice copy reads.

  struct TInFlight {
    PacketPtr packet;
    TDefaultPerformanceTime firstSend;
    TDefaultPerformanceTime lastSend;
    uint32_t addressEpoch = 0;  // addressEpoch_ of its last transmission
  };
  std::array<TInFlight, kWindow> InFlight;

  uint32_t LastCommandSequence = 0;
  uint32_t LastControlSequence;
  uint32_t NextExpectedCommand = 1;
  std::array<PacketPtr, kReceiveSlots> ReceiveSlots;
  int ReceiveBase = 0;
  uint16_t NextExpectedVoice = 1;
  uint32_t NextExpectedControl;

  std::array<int32_t, kRttSamples> Rtt;
  int RttIndex = 0;
  int32_t AverageRTT = 50;
  int32_t ResendTimeout = 100;

  TDefaultPerformanceTime LastReceive;
  TDefaultPerformanceTime ClosingTimer;
  TDefaultPerformanceTime ThinningTimer;
  int64_t ClosingTimeout = TransportTimeoutMs(10000);
  int64_t LoginTimeout = TransportTimeoutMs(2000);
  int64_t IdleTimeout = TransportTimeoutMs(30000);

  uint32_t PacketsReceived = 0;
  uint64_t BytesReceived = 0;
  uint64_t PacketsLost = 0;

  PacketPtr Reassembly;
  // Set when a collection outgrew kMaxCommandSize: the fragments that still
  // belong to that command are dropped up to its last one.
  bool DiscardingFragments = false;
  // Login step 3 reached the listener; before it, nothing but that
  // step restarts LastReceive.
  bool LoginStep3Received = false;

 private:
  friend class TCustomPacketBuffer;
  // Removes in-flight entry i, moving the later ones forward.
  void DropInFlight(int i);
  // Moves backlog commands to CommandQueue up to kBacklogRefillLevel.
  void Refill();
  // Queues a command that may be longer than one datagram to CommandQueue,
  // or to the backlog when `backlog`, in fragments where it needs them.
  void QueueCommand(PacketPtr packet, TPacing pacing, bool backlog);
  // Set by the buffer that owns the connection, and outlives it.
  void SetNoticeLog(TNoticeLog* log) { noticeLog_ = log; }
  // True when the packet may go to the current address now (always for a
  // proven one).
  bool Affordable(const TPacket& p) const { return addressProven_ || p.WireSize() <= UnprovenBudget(); }
  // Parses PeerIP into peerAddr_ once per change of address, so that no
  // packet sent to it needs parsing again.
  void ParsePeerAddr();

  // The address that last proved it receives what is sent to it: the login's
  // own at first.
  std::string provenIP_;
  uint16_t provenPort_;
  // Counts every change of address, so that an acknowledgement proves only
  // the address the acknowledged command was sent to.
  uint32_t addressEpoch_ = 0;
  uint64_t unprovenReceived_ = 0;
  uint64_t unprovenSent_ = 0;
  // Packets of this peer delivered to the listener's queue and not yet
  // taken by the listener. Meanwhile the peer waits for the server, not the
  // other way round: its silence does not count (a burst of logins keeps
  // thousands of join requests queued for seconds, longer than the login
  // time-out), and it counts again from when the listener takes the last.
  uint32_t waitingForListener_ = 0;
  std::array<size_t, 3> pacedInBacklog_{};  // commands (notices, not entries) by TPacing
  TNoticeLog* noticeLog_ = nullptr;
};

}  // namespace vx
