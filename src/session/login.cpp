// The login of a voice client: the request and its reply, the third step
// with the channel choice, and the channel and player lists.
#include "session/login.h"

#include <algorithm>
#include <cctype>

#include "base/byte_io.h"
#include "base/text.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/bad_names.h"
#include "process/log.h"
#include "process/settings.h"
#include "session/ban_match.h"
#include "storage/record_operations.h"
#include "storage/storage_fields.h"
#include "transport/packet_buffer.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {
namespace {

// Reply reason texts of the refusal log line.
const char* RefusalReason(TLoginResult code) {
  switch (code) {
    case lrBadLogin:
      return "Bad Login";
    case lrClientNotSupported:
      return "Client Version not supported";
    case lrBanned:
      return "Client is banned";
    case lrLoginNameInUse:
      return "LoginName in use";
    default:
      return "";
  }
}

}  // namespace

void TLoginHandler::SendLoginReply(const TPacket& req, TClient& client, TLoginResult result, const std::string& text,
                                   bool withServerFields, bool closeAfter) {
  LoginReply reply;
  reply.result = result;
  if (withServerFields) {
    reply.serverName = vs_.server.ServerName.Get();
    reply.platformTag = vs_.server.PlatformTag;
    reply.serverVersion = vs_.server.ServerVersion;
    reply.codecMask = vs_.server.CodecMask();
    reply.serverFlags = vs_.server.ServerFlags;
    reply.permissions = PermissionBytes(vs_.server.GetGroupPermissions());
    reply.maxUsers = vs_.server.MaxUsers;
  }
  reply.connectionID = client.ConnectionID;
  reply.playerID = static_cast<uint32_t>(client.PlayerID);
  reply.text = text;
  reply.headerPlayerID = static_cast<uint32_t>(client.PlayerID);
  PacketPtr p = BuildLoginReply(reply);
  p->SetAddress(req.PeerIP, req.PeerPort, req.LocalIP);
  vs_.buffer.Send(std::move(p), closeAfter);
}

// Refusals decided before the request is read: a record and a connection
// exist only long enough to carry the reply.
void TLoginHandler::RefuseEarly(const TPacket& req, TLoginResult result, const std::string& text, bool countFailure) {
  TClientPtr client = NewClient();
  client->ConnectionID = vs_.clients.GetNewConnectionID();
  client->PlayerID = vs_.clients.NextPlayerID();
  vs_.buffer.AddConnection(static_cast<uint32_t>(client->PlayerID), client->ConnectionID, req.LocalIP, 1, req.PeerPort,
                           req.PeerIP);
  SendLoginReply(req, *client, result, text, false, true);
  if (countFailure) FailedLogins.AddFailedLogin(req.PeerIP);
  FreeAndClearClient(client);
}

// Login requests that wait behind password checks, at most; more are dropped
// unanswered, as a full receive queue would drop them.
constexpr size_t kMaxWaitingLogins = 512;

void TLoginHandler::SetLoginCheckHook(TLoginChecker::THook hook) { loginCheckHook_ = std::move(hook); }

void TLoginHandler::StartChecker() {
  // The check reads only the storage through the registry's DBValidLogin,
  // which uses no field of the registry that changes (server id, storage),
  // so it needs none of the listener's locks.
  loginChecker_ = std::make_unique<TLoginChecker>(
      [this](const std::string& name, const std::string& password, bool& storageFailed) {
        return vs_.clients.DBValidLogin(name, password, &storageFailed);
      },
      [this] { vs_.buffer.WorkDone(); }, loginCheckHook_);
  loginChecker_->Start();
}

void TLoginHandler::RequestStopChecker() {
  if (loginChecker_) loginChecker_->RequestStop();
}

void TLoginHandler::StopChecker() {
  if (loginChecker_) loginChecker_->Stop();
}

void TLoginHandler::CMD_cs_LoginStep1(TRequest& request) {
  // A stopping server takes nobody in: its players are being sent away and
  // freed, and a newcomer would only be left behind in the channel lists.
  // The request goes unanswered, as if the server were already gone.
  if (vs_.server.Stopping()) return;
  const TPacket& req = request.Packet;
  const std::string address = req.PeerIP;
  if (auto waiting = loginsByAddress_.find(address); waiting != loginsByAddress_.end()) {
    // Requests from an address whose registered login is being checked wait
    // behind it, so the failed-login count and the block decide them exactly
    // as if the check had taken no time. A resend of the request being
    // checked is dropped: its answer is on the way.
    if (IsResendOfCheckedLogin(waiting->second.Ticket, req)) return;
    if (waitingLogins_ < kMaxWaitingLogins) {
      waiting->second.Waiting.push_back(request.TakePacket());
      ++waitingLogins_;
    }
    return;
  }
  FailedLogins.ExpireFailedLogins();
  if (FailedLogins.IsLoginBlocked(address)) {
    RefuseEarly(req, lrBanned, "Your IP has been banned for 10 Minutes!", true);
    return;
  }
  // Only a request of exactly its size is read.
  const std::optional<ReceivedLoginRequest> received = ParseLoginRequest(req);
  if (!received) {
    RefuseEarly(req, lrClientNotSupported, "", false);
    return;
  }
  const LoginRequest& fields = received->request;

  TClientPtr client = NewClient();
  client->ConnectionID = vs_.clients.GetNewConnectionID();
  client->ClientInfo1 = fields.clientInfo1;
  client->ClientInfo2 = fields.clientInfo2;
  client->ClientVersion = fields.version;
  client->LoggedIn = 0;
  TLoginResult e = lrNotRefused;

  if (client->ClientVersion[2] < 28 && client->ClientVersion[3] < 40) e = lrClientNotSupported;
  if (!received->textsFit) e = lrBadLogin;

  if (e == lrNotRefused) {
    client->LoginName = fields.loginName;
    client->Password = fields.password;
    std::string nick = fields.nickname;
    nick.erase(std::remove_if(nick.begin(), nick.end(),
                              [](char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\r'; }),
               nick.end());
    client->NickName = nick;
    client->LastActive = client->LoginTime = Now();
    client->ChannelID = -1;
    client->ChannelPrivileges = client->PlayerPrivileges = client->PlayerFlags = 0;

    if (fields.loginKind == kLoginKindRegistered && !client->LoginName.empty()) {
      // The password check is slow on purpose: it runs on the checker's
      // thread while this one goes on relaying voice, and the login goes on
      // in CompleteLoginCheck when its result comes back as an event.
      if (!loginChecker_) {
        // A listener whose thread never started (a harness that hands it
        // events itself) checks in place.
        bool storageFailed = false;
        TClientPtr account = vs_.clients.DBValidLogin(client->LoginName.str(), client->Password.str(), &storageFailed);
        CompleteLoginCheck(req, std::move(client), std::move(account), storageFailed);
        return;
      }
      const uint64_t ticket = ++lastTicket_;
      if (!loginChecker_->Submit(ticket, client->LoginName.str(), client->Password.str())) {
        FreeAndClearClient(client);  // only while the server stops: unanswered
        return;
      }
      loginsByAddress_[address].Ticket = ticket;
      checkingLogins_.emplace(ticket, TCheckingLogin{address, request.TakePacket(), std::move(client)});
      return;
    }
    if (fields.guestNaming != 0) client->NickName = GetGuestPlayerName(client->NickName.str());
  }
  ContinueLoginStep1(req, std::move(client), e, false);
}

bool TLoginHandler::IsResendOfCheckedLogin(uint64_t ticket, const TPacket& req) const {
  const auto it = checkingLogins_.find(ticket);
  if (it == checkingLogins_.end() || !it->second.Request) return false;
  const TPacket& checked = *it->second.Request;
  return checked.PeerPort == req.PeerPort && checked.LocalIP == req.LocalIP && checked.Size() == req.Size() &&
         std::equal(req.Data(), req.Data() + req.Size(), checked.Data());
}

void TLoginHandler::FinishLoginChecks() {
  if (!loginChecker_) return;
  for (TLoginChecker::TResult& result : loginChecker_->TakeResults()) {
    const auto it = checkingLogins_.find(result.Ticket);
    if (it == checkingLogins_.end()) continue;
    TCheckingLogin login = std::move(it->second);
    checkingLogins_.erase(it);
    std::deque<PacketPtr> waiting;
    if (auto a = loginsByAddress_.find(login.PeerIP);
        a != loginsByAddress_.end() && a->second.Ticket == result.Ticket) {
      waiting = std::move(a->second.Waiting);
      waitingLogins_ -= waiting.size();
      loginsByAddress_.erase(a);
    }
    vs_.Guarded("CMD_cs_LoginStep1", [&]() VX_EVENT_LOCKS(vs_) {
      CompleteLoginCheck(*login.Request, std::move(login.Client), std::move(result.Account), result.StorageFailed);
    });
    // The requests that waited behind it, in their order; one that starts a
    // check of its own keeps the rest waiting behind that one.
    while (!waiting.empty()) {
      PacketPtr next = std::move(waiting.front());
      waiting.pop_front();
      if (auto a = loginsByAddress_.find(login.PeerIP); a != loginsByAddress_.end()) {
        a->second.Waiting.push_back(std::move(next));
        ++waitingLogins_;
        continue;
      }
      vs_.Guarded("CMD_cs_LoginStep1", [&]() VX_EVENT_LOCKS(vs_) {
        TRequest request(vs_.buffer, nullptr, next);
        CMD_cs_LoginStep1(request);
      });
    }
  }
}

// The rest of a registered login once its password is checked. Everything
// that may have changed during the check is decided now: whether the server
// is stopping, whether the account is logged in meanwhile, the nicknames
// taken and the number of players.
void TLoginHandler::CompleteLoginCheck(const TPacket& req, TClientPtr client, TClientPtr account, bool storageFailed) {
  if (vs_.server.Stopping()) {
    FreeAndClearClient(client);
    FreeAndClearClient(account);
    return;
  }
  const std::string address = req.PeerIP;
  TLoginResult e = lrNotRefused;
  bool registered = false;
  // Drawn again: a player who came in during the check may hold the key
  // drawn when the request arrived.
  client->ConnectionID = vs_.clients.GetNewConnectionID();
  if (account) {
    registered = true;
    client->PlayerPrivileges = static_cast<uint16_t>((account->PlayerPrivileges | ppRegistered) & ~ppAllowRegistration);
    client->Created = account->Created;
    client->DBID = account->DBID;
    FreeAndClearClient(account);
    FailedLogins.ClearFailedLogins(address);
  } else {
    // A database that could not be asked refuses the login as a wrong
    // password would, but is no failed attempt: counting it would block the
    // addresses of every registered player while the database is down.
    if (!storageFailed) FailedLogins.AddFailedLogin(address);
    e = lrWrongAccount;
  }
  if (e == lrNotRefused && vs_.clients.isLoggedIn(client->LoginName.str())) e = lrLoginNameInUse;
  if (req.U8At(kLoginReqGuestNaming) != 0) client->NickName = GetGuestPlayerName(client->NickName.str());
  ContinueLoginStep1(req, std::move(client), e, registered);
}

void TLoginHandler::ContinueLoginStep1(const TPacket& req, TClientPtr client, TLoginResult e, bool registered) {
  const std::string address = req.PeerIP;
  std::string text;
  client->PlayerID = vs_.clients.NextPlayerID();
  vs_.buffer.AddConnection(static_cast<uint32_t>(client->PlayerID), client->ConnectionID, req.LocalIP, 1, req.PeerPort,
                           address);

  const std::string serverPassword = vs_.server.ServerPassword.Get();
  if (!registered && !serverPassword.empty() && serverPassword != client->Password.str()) e = lrBadLogin;
  const std::string invalid = InvalidNameChars(client->NickName.str());
  if (!invalid.empty()) {
    text = "Your nickname contains the following invalid characters \"" + invalid + "\".";
    e = lrBadLogin;
  }
  DBRemoveOldBans();
  {
    TLockGuard<TRecursiveMutex> bansLock(vs_.server.BansLock());
    const TBanCheck ban = IsIPBanned(address, vs_.server.Bans(), Now());
    if (ban.Banned) {
      e = lrBanned;
      if (!ban.RemainingText.empty())
        text = "You have been timebanned from this server, you may connect in " + ban.RemainingText;
    }
  }

  const auto& v = client->ClientVersion;
  if (e != lrNotRefused) {
    if (registered && (Settings.LogAccessRegistered || Settings.LogAccessUnregistered))
      vs_.LogFmtSID(
          LMTALL, LMDINFO, "AccessLog",
          "client disconnected, reason %1 [IP: %2, Nick: %3, LoginName: %4, Version: %5.%6.%7.%8]",
          {RefusalReason(e), address, client->NickName.str(), client->LoginName.str(), v[0], v[1], v[2], v[3]});
    SendLoginReply(req, *client, e, text, false, true);
    FreeAndClearClient(client);
    return;
  }

  TLoginResult r = lrNotRefused;
  if (vs_.clients.Players.Count() >= vs_.server.MaxUsers) r = lrServerFull;
  if (r == lrNotRefused && req.U8At(kLoginReqKind) == kLoginKindAnonymous && !serverPassword.empty() &&
      serverPassword != client->Password.str())
    r = lrBadLogin;
  if (r == lrNotRefused) r = lrAccepted;
  if (vs_.clients.GetClientByNickName(client->NickName.str())) r = lrNicknameInUse;
  if (Trim(client->NickName.str()).empty()) r = lrBadLogin;
  if (IsBadName(client->NickName.str())) r = lrBadLogin;
  const bool accepted = r == lrAccepted;
  SendLoginReply(req, *client, r, accepted ? vs_.server.WelcomeMessage.Get() : std::string(), true, !accepted);
  if (!accepted) {
    FreeAndClearClient(client);
    return;
  }
  TClient* player = vs_.clients.AddClient(std::move(client));
  if (registered && Settings.LogAccessRegistered)
    vs_.LogFmtSID(LMTALL, LMDINFO, "AccessLog",
                  "client connected [IP: %1, Nick: %2, LoginName: %3, DBID: %4, Version: %5.%6.%7.%8]",
                  {address, player->NickName.str(), player->LoginName.str(), player->DBID, v[0], v[1], v[2], v[3]});
  else if (!registered && Settings.LogAccessUnregistered)
    vs_.LogFmtSID(LMTALL, LMDINFO, "AccessLog", "client connected [IP: %1, Nick: %2, Version: %3.%4.%5.%6]",
                  {address, player->NickName.str(), v[0], v[1], v[2], v[3]});
}

std::string TLoginHandler::GetGuestPlayerName(const std::string& nick) {
  std::string result = nick;
  try {
    auto firstFree = [&](const std::string& base) VX_EVENT_LOCKS(vs_) {
      for (int n = 1;; ++n)
        if (!vs_.clients.GetClientByNickName(base + std::to_string(n))) return base + std::to_string(n);
    };
    if (Trim(nick).empty()) {
      result = firstFree("Guest");
    } else if (vs_.clients.GetClientByNickName(nick)) {
      result = firstFree(nick);
      if (result.size() > 30) result = firstFree("Guest");
    }
  } catch (const std::exception& e) {
    vs_.LogSID(LMTERROR, LMDALL, "UDP Listener", std::string("GetGuestPlayerName Exception: ") + DescribeException(e));
  }
  return result;
}

void TLoginHandler::DBRemoveOldBans() {
  try {
    TLockGuard<TRecursiveMutex> bansLock(vs_.server.BansLock());
    const TStorageContainer* bans = vs_.server.Bans();
    const TDateTime now = Now();
    if (!bans || SecondsBetween(vs_.server.BanCheckTime, now) <= 4) return;
    vs_.server.BanCheckTime = now;
    std::vector<std::string> expired;
    for (int i = 0; i < bans->RecordCount(); ++i) {
      const TStorageRow& row = bans->Row(static_cast<size_t>(i));
      const int64_t minutes = row.FieldByName("i_ban_minutes").AsInteger();
      const int64_t age = SecondsBetween(row.FieldByName("dt_ban_created").AsDateTime(), now);
      if (minutes > 0 && age / 60 >= minutes) expired.push_back(row.FieldByName("s_ban_ip").AsString());
    }
    for (const std::string& ip : expired) DeleteBanIP(*vs_.server.Storage(), vs_.server.ServerID, ip);
    if (!expired.empty()) vs_.server.ReloadBans();
  } catch (const std::exception& e) {
    vs_.LogSID(LMTERROR, LMDALL, "UDP Listener", std::string("DBRemoveOldBans Exception: ") + DescribeException(e));
  }
}

void TLoginHandler::CMD_cs_LoginStep3(TRequest& request) {
  if (!request.Player) {
    request.DropPlayer = true;
    return;
  }
  const std::optional<LoginStep3> step3 = ParseLoginStep3(PacketBytes(request.Packet));
  if (!step3) return;
  TClient* player = request.Player;
  // A second join request from a player already in would join it twice and count
  // a second login; the login has happened, so it is ignored.
  if (player->LoggedIn) return;
  player->LoginStep3Flag = step3->mode == 1;
  if (player->LoginStep3Flag) {
    request.DropPlayer = true;
    return;
  }
  const std::string& name = step3->channel;
  const std::string& subName = step3->subchannel;
  const std::string& password = step3->channelPassword;
  TChannel* channel = nullptr;
  if (!name.empty()) {
    channel = vs_.channels.GetChannelByName(name, -1);
    if (channel && !subName.empty()) channel = vs_.channels.GetChannelByName(subName, channel->ID);
  }
  if (!channel) channel = vs_.channels.GetDefaultChannelAsPointer();
  if (channel && !(channel->Flags & (cfDefault | cfUnregistered)) &&
      !vs_.PlayerHasPermission(player, upChannelJoinRegisterred))
    channel = vs_.channels.GetDefaultChannelAsPointer();
  if (channel && vs_.CheckChannelJoin(channel->ID, password) != rcOK) channel = vs_.channels.GetDefaultChannelAsPointer();
  if (!channel) {
    request.DropPlayer = true;
    return;
  }
  vs_.channels.ClientJoinedChannel(channel, player);
  player->ChannelID = channel->ID;
  vs_.SetPlayerChannelFlagsAndPrivileges(channel, player);
  player->UploadBandwidth = step3->uploadBandwidth;
  vs_.buffer.SetClientBandwidth(static_cast<uint32_t>(player->PlayerID), player->UploadBandwidth);
  vs_.Guarded("CMD_sc_LoginStep4", [&]() VX_EVENT_LOCKS(vs_) { CMD_sc_LoginStep4(*player); });
  vs_.Guarded("CMD_sc_LoginStep5", [&]() VX_EVENT_LOCKS(vs_) { CMD_sc_LoginStep5(*player); });
  vs_.Guarded("CMD_sc_LoginStep6", [&]() VX_EVENT_LOCKS(vs_) { CMD_sc_LoginStep6(request); });
}

// The channel and player lists of a login are paced: they reach the
// client's queue as its window drains, however long they are, and never make
// a slow client look like one that does not keep up (SendPaced). They are
// built only then, from what the lists were at the login: the players that
// were in and their records as they were (whatever they do later is
// announced behind the list), held once for every login that shares them.
void TLoginHandler::CMD_sc_LoginStep4(const TClient& to) {
  std::vector<ChannelEntry> entries;
  entries.reserve(vs_.channels.Channels.Count());
  for (size_t i = 0; i < vs_.channels.Channels.Count(); ++i)
    entries.push_back(ChannelEntryOf(*vs_.channels.Channels.Item(i)));
  std::vector<Bytes> payloads = ChannelListPayloads(entries);
  if (payloads.empty()) return;
  if (!channelListPayloads_ || *channelListPayloads_ != payloads)
    channelListPayloads_ = std::make_shared<const std::vector<Bytes>>(std::move(payloads));
  vs_.buffer.SendPaced(static_cast<uint32_t>(to.PlayerID), PacedChannelList(AddressOf(to), channelListPayloads_));
}

void TLoginHandler::CMD_sc_LoginStep5(const TClient& to) {
  // The scope of a player (IsInScope): the id of its top channel.
  auto scopeOf = [&](const TClient& c) VX_EVENT_LOCKS(vs_) -> int64_t {
    const TChannel* ch = vs_.channels.GetChannel(c.ChannelID);
    if (ch && ch->ParentID != -1) ch = vs_.channels.GetChannel(ch->ParentID);
    return ch ? ch->ID : TPlayerListSnapshot::kNoScope;
  };
  std::optional<int64_t> scope;
  if (!vs_.server.IsClanServer()) {
    if (to.Removed) return;
    scope = scopeOf(to);
    if (*scope == TPlayerListSnapshot::kNoScope) return;
  }
  // The players in now, in the order of the list, written over what the
  // previous login's list was made from: while players only arrive, that
  // is the newest ones, and every list shares the rest (TPlayerListSnapshot).
  // Only the players others know of are in it (IsListed), and the newcomer
  // itself: one who has left is announced as gone to the players who knew
  // it and to nobody else, and one still logging in will be announced when
  // it is in.
  TPlayerListSnapshot& snapshot = playerListSnapshot_;
  size_t n = 0;
  for (size_t i = 0; i < vs_.clients.Players.Count(); ++i) {
    const TClient& p = *vs_.clients.Players.Item(i);
    if (&p != &to && !TVoiceServer::IsListed(p)) continue;
    const PlayerEntry entry = PlayerEntryOf(p);
    const int64_t s = scopeOf(p);
    if (!snapshot.Holds(n, entry, s)) snapshot.Set(n, entry, s);
    ++n;
  }
  snapshot.Truncate(n);
  vs_.buffer.SendPaced(static_cast<uint32_t>(to.PlayerID),
                       PacedPlayerList(kCmdPlayerList, AddressOf(to), snapshot.Share(), n, scope));
}

void TLoginHandler::CMD_sc_LoginStep6(const TRequest& request) {
  TClient* player = request.Player;
  vs_.SendTo(BuildLoginEnd(AddressOf(*player), LoginEnd{Settings.GFXURL.Get(), Trim(Settings.ISPLinkURL.Get())}));
  vs_.CMD_sc_NotifyPlayerEnteredScope(player->PlayerID);
  ++vs_.server.LoginCount;
  const std::string address = request.Packet.PeerIP;
  if ((player->PlayerPrivileges & ppServerAdmin) && Settings.LogServerAdmin)
    vs_.LogFmtSID(LMTALL, LMDINFO, "SALog", "serveradmin connected [IP: %1, Nick: %2, LoginName: %3]",
                  {address, player->NickName.str(), player->LoginName.str()});
  if ((player->PlayerPrivileges & ppServerAdmin) && !(player->PlayerPrivileges & ppRegistered)) {
    vs_.LogFmtSID(LMTALL, LMDINFO, "SALog",
                  "unregistered serveradmin connected [IP: %1, Nick: %2, LoginName: %3] right auto revoked",
                  {address, player->NickName.str(), player->LoginName.str()});
    player->PlayerPrivileges &= static_cast<uint16_t>(~ppServerAdmin);
    vs_.CMD_sc_NotifyPlayerPrivilegesChanged(player, 0, kPrivilegeRevoke, kPrivilegeIndexServerAdmin);
  }
  if (player->PlayerPrivileges & ppRegistered) SetClientLastOnline(*vs_.server.Storage(), player->DBID);
  player->LoggedIn = 1;
}

}  // namespace vx
