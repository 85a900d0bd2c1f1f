// TLoginHandler: the login of a voice client, from its login request to its
// join request, and the password checker that checks registered logins
// beside the listener (TLoginChecker, on the pool all servers share). A check's result comes back as an
// event (beWorkDone) and the login goes on in FinishLoginChecks; the login
// requests from that address that arrived meanwhile wait behind it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/result_codes.h"
#include "session/login_checker.h"
#include "session/request.h"
#include "session/voice_server.h"
#include "vserver/failed_logins.h"

namespace vx {

// The result field of the login reply: the voice login's own codes, apart
// from the result-code table; only a wrong account name or password shares
// its number with that table.
enum TLoginResult : int32_t {
  lrNotRefused = 0,  // no refusal decided yet; never sent
  lrAccepted = 1,
  lrBadLogin = -1,
  lrServerFull = -2,
  lrNicknameInUse = -4,
  lrClientNotSupported = -5,
  lrBanned = -6,
  lrLoginNameInUse = -7,
  lrWrongAccount = rcBadLogin,
};

class TLoginHandler : public THandlerGroup {
 public:
  using THandlerGroup::THandlerGroup;

  // Runs on the password-check pool's thread before each check of a registered
  // login; set before StartChecker. Tests hold a check in flight with it.
  void SetLoginCheckHook(TLoginChecker::THook hook);
  // Starts the password checker. Without it (a harness that hands the
  // listener its events itself) a password is checked in place.
  void StartChecker();
  // Asks the checker to stop; StopChecker then waits for it, after the
  // check it is in.
  void RequestStopChecker();
  void StopChecker();

  void CMD_cs_LoginStep1(TRequest& request) VX_EVENT_LOCKS(vs_);
  // The join request; sets the request's DropPlayer when the player is to go.
  void CMD_cs_LoginStep3(TRequest& request) VX_EVENT_LOCKS(vs_);
  // The results of the password checker (event beWorkDone), each finishing
  // its login, then the requests from its address that waited behind it.
  void FinishLoginChecks() VX_EVENT_LOCKS(vs_);

 private:
  void CMD_sc_LoginStep4(const TClient& to) VX_EVENT_LOCKS(vs_);
  void CMD_sc_LoginStep5(const TClient& to) VX_EVENT_LOCKS(vs_);
  void CMD_sc_LoginStep6(const TRequest& request) VX_EVENT_LOCKS(vs_);
  void ContinueLoginStep1(const TPacket& req, TClientPtr client, TLoginResult e, bool registered) VX_EVENT_LOCKS(vs_);
  void CompleteLoginCheck(const TPacket& req, TClientPtr client, TClientPtr account,
                          bool storageFailed) VX_EVENT_LOCKS(vs_);
  bool IsResendOfCheckedLogin(uint64_t ticket, const TPacket& req) const;
  void SendLoginReply(const TPacket& req, TClient& client, TLoginResult result, const std::string& text,
                      bool withServerFields, bool closeAfter) VX_EVENT_LOCKS(vs_);
  void RefuseEarly(const TPacket& req, TLoginResult result, const std::string& text, bool countFailure) VX_EVENT_LOCKS(vs_);
  std::string GetGuestPlayerName(const std::string& nick) VX_EVENT_LOCKS(vs_);
  void DBRemoveOldBans() VX_EVENT_LOCKS(vs_);

  TFailedLogins FailedLogins{TFailedLogins::kVoiceRules};

  // Registered logins whose password is being checked, by ticket: the
  // request (its addresses and fields finish the login) and the record made
  // from it. Listener thread only.
  struct TCheckingLogin {
    std::string PeerIP;
    PacketPtr Request;
    TClientPtr Client;
  };
  std::unordered_map<uint64_t, TCheckingLogin> checkingLogins_;
  // Per address with a check in flight: its ticket and the login requests
  // from that address that arrived meanwhile, in order.
  struct TAddressLogins {
    uint64_t Ticket = 0;
    std::deque<PacketPtr> Waiting;
  };
  std::unordered_map<std::string, TAddressLogins> loginsByAddress_;
  size_t waitingLogins_ = 0;
  uint64_t lastTicket_ = 0;
  TLoginChecker::THook loginCheckHook_;
  std::unique_ptr<TLoginChecker> loginChecker_;
  // What the lists of the latest logins were made from, shared with every
  // later login that sends the same, so that a burst of logins holds one
  // copy of them rather than a built list each. Listener thread only.
  TPlayerListSnapshot playerListSnapshot_;
  std::shared_ptr<const std::vector<Bytes>> channelListPayloads_;
};

}  // namespace vx
