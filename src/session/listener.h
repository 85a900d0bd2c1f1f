// TVXUDPListener: the thread of a virtual server that runs the voice
// protocol. It takes one event at a time from the packet buffer (a packet, a
// silent or closed connection, a stop, or an external command), holds the
// player registry's lock and then the channel tree's lock for the whole
// handling of the event, and hands it on: a packet, as a TRequest, to its
// handler through the dispatch table, an external command to the external
// commands, a closed connection to the removal of its player.
//
// The listener is only the dispatcher. The handlers are grouped by what they
// act on, one class each: login (TLoginHandler), voice (TVoiceRouting),
// channels, players, privileges, bans and external commands. They share the
// registries, the send path, the notifications and the operations that both
// voice and external commands perform through the voice server
// (TVoiceServer, voice_server.h).
//
// Every handler runs on this thread with both locks held, so handlers read
// and change players and channels freely; sending only queues on the packet
// buffer and never blocks. The one slow step of the protocol, the password
// check of a registered login, runs on the process's password-check pool
// (TLoginChecker of the login handler) instead. Handlers never let an exception reach the loop: the
// dispatch logs it under the handler's name (Guarded). Every handler and
// operation that touches players or channels requires both locks
// (VX_EVENT_LOCKS(*this), VX_EVENT_LOCKS(vs_)), which the thread-safety build checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/named_thread.h"
#include "base/thread_annotations.h"
#include "session/ban_commands.h"
#include "session/channel_commands.h"
#include "session/external_commands.h"
#include "session/login.h"
#include "session/login_checker.h"
#include "session/player_commands.h"
#include "session/privilege_commands.h"
#include "session/request.h"
#include "session/voice.h"
#include "session/voice_server.h"
#include "transport/packet.h"
#include "transport/packet_buffer.h"
#include "vserver/server_object.h"

namespace vx {

class TVXUDPListener : public TServerListener {
 public:
  explicit TVXUDPListener(TServerObject& server);
  ~TVXUDPListener() override;
  TVXUDPListener(const TVXUDPListener&) = delete;
  TVXUDPListener& operator=(const TVXUDPListener&) = delete;

  void Start() override;
  void Terminate() override;
  // Joins the thread, then the password checker (after the check it is in).
  void WaitFor() override;
  std::atomic<bool> SkipEvents{false};
  // Runs on the password checker's thread before each check of a registered
  // login; set before Start. Tests hold a check in flight with it.
  void SetLoginCheckHook(TLoginChecker::THook hook);

  TServerObject& Server() { return voice_.server; }

 private:
  // What the dispatcher checks before a row's handler runs.
  enum class TAdmission : uint8_t {
    // A logged-in player's command; the flood detector counts it first and
    // a flooder's command does not run (commands without a row are counted
    // and dropped the same way).
    kLoggedInFloodCounted,
    // The join request that ends a login: taken from anyone, not counted
    // when it logs the player in, counted after it ran when the sender was
    // already in.
    kLoginStep,
  };
  // One row of the dispatch table: the handler's name (for its exception
  // lines), what is checked first, and the handler behind its parser.
  struct THandlerEntry {
    const char* Name;
    TAdmission Admission;
    // Parses the payload with the row's parser from the protocol vocabulary
    // and hands the result to the handler. A payload cut short inside its
    // fixed fields throws EShortRead from the parser, before the handler:
    // the dispatch answers that like any failed command, with the line
    // "<Name> Exception: EShortRead..." in the log and no reply.
    std::function<void(TRequest&)> Run;
  };

  void Run();
  void HandleEvent(uint32_t playerID, TBufferEvent event, PacketPtr packet);
  // Hands the packet to its handler; true when the sender is to be removed
  // as if its connection had closed.
  bool Dispatch(TClient* player, PacketPtr& packet) VX_EVENT_LOCKS(voice_);
  void RemovePlayerOnDisconnect(uint32_t playerID, TClient* player, bool disconnect) VX_EVENT_LOCKS(voice_);
  TVoiceServer voice_;
  TLoginHandler login_{voice_};
  TVoiceRouting voiceRouting_{voice_};
  TChannelCommands channelCommands_{voice_};
  TPlayerCommands playerCommands_{voice_};
  TPrivilegeCommands privilegeCommands_{voice_};
  TBanCommands banCommands_{voice_};
  TExternalCommands externalCommands_{voice_};
  // Command number to its row. Commands that are not in it are ignored like
  // unknown numbers.
  std::unordered_map<uint16_t, THandlerEntry> dispatch_;

  std::atomic<bool> terminated_{false};
  TNamedThread thread_;
};

// The listener factory of the server list (vserver/server_list.h): every
// virtual server of the process runs the voice protocol on this listener.
std::unique_ptr<TServerListener> NewVoiceListener(TServerObject& server);

}  // namespace vx
