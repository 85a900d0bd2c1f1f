// VoiceClient: one voice-protocol client over a UDP socket on loopback (or
// any IPv4 address), used by the integration tests and the command-line
// client.
//
// Threads: the constructor starts one receive thread that reads datagrams,
// acknowledges and orders commands (ReliableLink), resends unacknowledged
// commands, sends the automatic pings and fills the inbox.  The caller's
// thread sends (SendCommand, SendVoice, Ping, Login) and waits on the inbox.
// One mutex guards the link, the inbox and the counters; a condition
// variable wakes waiters whenever something arrives.  Every wait takes a
// time-out; destruction stops and joins the receive thread.
//
// Every received command (after reordering and reassembly) and every voice
// copy is queued until a Wait* or Take* call removes it, so a test can first
// act and then look for the notifications it expects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client_protocol.h"
#include "client/reliable_link.h"

namespace vx::client {

using Millis = std::chrono::milliseconds;

struct ClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8767;
  // A ping every this many milliseconds once logged in, so the server's
  // 30-second silence time-out never ends a test client by accident; 0 turns
  // automatic pings off.
  int autoPingMs = 5000;
  // Seed of the generator behind SetDropRate, for reproducible loss.
  uint32_t dropSeed = 1;
  // Holds every acknowledgement this many milliseconds before sending it,
  // like a client far away or too slow to keep up; 0 sends them at once.
  int ackDelayMs = 0;
};

struct LoginOptions {
  LoginRequest request;
  // Size of the login request datagram (the server refuses anything but 180).
  size_t requestSize = kLoginRequestBytes;
  // After an accepted reply, send CMD_cs_LoginStep3 and collect the lists.
  bool sendStep3 = true;
  LoginStep3 step3;
  // Bound for each of the two waits (reply; end of login).
  Millis timeout{5000};
};

struct LoginResult {
  bool replied = false;  // a login reply arrived in time
  LoginReply reply;
  bool complete = false;  // the end of login (type 8) arrived in time
  std::vector<ChannelEntry> channels;
  std::vector<PlayerEntry> players;
  LoginEnd end;
  bool Accepted() const { return replied && reply.result == 1; }
};

struct ReceivedCommand {
  uint16_t type = 0;
  uint32_t sequence = 0;
  Bytes data;  // the whole command, header included (fragments joined)
  std::chrono::steady_clock::time_point received;
  // The type read as a signed number: error replies carry a negative code.
  int16_t SignedType() const { return int16_t(type); }
  bool IsError() const { return IsErrorReply(data); }
};

struct ReceivedVoice : VoicePacket {
  std::chrono::steady_clock::time_point received;
};

class VoiceClient {
 public:
  struct Counters {
    uint64_t datagramsSent = 0;
    uint64_t datagramsReceived = 0;
    uint64_t droppedOutbound = 0;  // by SetDropRate
    uint64_t droppedInbound = 0;   // by SetDropRate
    uint64_t invalidReceived = 0;  // bad checksum or no class
    uint64_t pongs = 0;
    ReliableLink::Stats link;
  };

  // Opens the socket and starts the receive thread; throws EVoxtrel when the
  // socket cannot be set up.
  explicit VoiceClient(ClientOptions options);
  ~VoiceClient();
  VoiceClient(const VoiceClient&) = delete;
  VoiceClient& operator=(const VoiceClient&) = delete;

  // Logs in: the login request, the reply, and (accepted, sendStep3) the
  // join request with the channel and player lists up to the end of login.  The
  // lists are taken out of the inbox; later notifications stay in it.
  LoginResult Login(const LoginOptions& options);
  // Sends CMD_cs_LoginStep3 on its own (for tests of the login steps).
  uint32_t SendLoginStep3(const LoginStep3& step3);

  // Queues a reliable command; returns the sequence of its first packet.
  uint32_t SendCommand(uint16_t type, const Bytes& payload = {});
  // Shorthands for the commands every test needs.
  uint32_t SendText(uint8_t kind, uint32_t target, const std::string& text) {
    return SendCommand(kCmdSendText, BuildSendTextRequest({0, kind, target, text}));
  }
  uint32_t SwitchChannel(uint32_t channelID, const std::string& password = "") {
    return SendCommand(kCmdPlayerChannelSwitch, BuildChannelSwitchRequest({channelID, password}));
  }
  uint32_t Quit() { return SendCommand(kCmdPlayerQuit); }
  // Sends bytes as they are (for hostile-input tests).
  void SendRaw(const Bytes& datagram);
  // Sends a numbered ping (Control type 1); returns its sequence.
  uint32_t Ping();
  // Waits for a pong; returns the sequence of the ping it answers.
  std::optional<uint32_t> WaitPong(Millis timeout);
  // Sends one VoiceC2S packet with the next voice sequence; returns it.
  uint16_t SendVoice(uint8_t kind, uint8_t format, const Bytes& payload,
                     const std::vector<WhisperTarget>& whisperTargets = {});

  // Inbox.  Each Wait* removes and returns the first matching entry, or
  // nullopt after the time-out.
  std::optional<ReceivedCommand> WaitCommand(uint16_t type, Millis timeout);
  std::optional<ReceivedCommand> WaitFor(const std::function<bool(const ReceivedCommand&)>& pred, Millis timeout);
  // The error reply to the request with this sequence.
  std::optional<ErrorReply> WaitError(uint32_t requestSequence, Millis timeout);
  std::optional<ReceivedVoice> WaitVoice(Millis timeout);
  std::vector<ReceivedCommand> TakeCommands();
  std::vector<ReceivedVoice> TakeVoice();
  // True once every queued command has been acknowledged.
  bool WaitAllAcknowledged(Millis timeout);

  // Drops this share (0..1) of incoming and outgoing datagrams on purpose.
  // The login request is sent once and never repeated, so tests turn loss
  // on after Login.
  void SetDropRate(double inbound, double outbound);
  void SetAutoPing(int ms) { autoPingMs_ = ms; }
  // Changes the acknowledgement delay (ClientOptions::ackDelayMs).
  void SetAckDelay(int ms);

  // The ids take the client's lock: read them before a WaitFor, never inside
  // its predicate (which runs with that lock held).
  uint32_t PlayerID() const;
  uint32_t ConnectionID() const;
  uint16_t LocalPort() const { return localPort_; }
  Counters GetCounters() const;

 private:
  void ReceiveLoop();
  void HandleDatagram(const uint8_t* data, size_t size);  // mu_ held
  void SendDatagram(const TPacket& p);                    // mu_ held
  void SendNow(const uint8_t* data, size_t size);         // mu_ held
  void TimersLocked(std::chrono::steady_clock::time_point now);
  bool RollDrop(double rate);  // mu_ held

  int fd_ = -1;
  uint16_t localPort_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> autoPingMs_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  ReliableLink link_;
  uint32_t controlSequence_ = 0;
  uint16_t voiceSequence_ = 0;
  std::chrono::steady_clock::time_point lastPing_;
  std::optional<LoginReply> loginReply_;
  std::deque<ReceivedCommand> commands_;
  std::deque<ReceivedVoice> voice_;
  std::deque<uint32_t> pongs_;
  double dropIn_ = 0, dropOut_ = 0;
  int ackDelayMs_ = 0;
  // Acknowledgements held back by ackDelayMs, oldest first.
  std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> delayedAcks_;
  std::mt19937 rng_;
  Counters counters_;

  std::thread thread_;
};

}  // namespace vx::client
