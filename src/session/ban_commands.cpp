// Flood protection and the ban commands of the voice protocol.
//
// The flood detector runs before every command of a logged-in player: a
// player that sends SpamMaxCommands commands with gaps of at most
// SpamInSeconds seconds has its address banned for 5 minutes and is removed
// ("Excess flood"). Server admins are never counted.
//
// Bans live in the database; the virtual server keeps the current rows
// (Bans, under BansLock) and reloads them after every change. The voice
// protocol adds a ban only while fewer than kMaxVoiceBans exist, so a
// flooding crowd cannot grow the table without bound. Expired bans are
// removed by the login's expiry pass.
//
// Every handler reads its whole request before it changes anything.
#include "session/ban_commands.h"

#include "base/byte_io.h"
#include "base/errors.h"
#include "base/result_codes.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/settings.h"
#include "storage/record_operations.h"
#include "storage/storage_fields.h"
#include "transport/packet_buffer.h"
#include "vserver/permissions.h"
#include "vserver/server_object.h"

namespace vx {
namespace {

constexpr int kMaxVoiceBans = 20;
constexpr int kFloodBanMinutes = 5;

// Builds the "banned by" text piece by piece, cutting the whole text to a
// limit after each piece, so the stored text keeps its fixed shape.
class TByText {
 public:
  TByText& Add(const std::string& piece, size_t limit) {
    text_ = CutText(text_ + piece, limit);
    return *this;
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

bool TBanCommands::ClientIsSpammer(const TRequest& req) {
  try {
    TClient* me = req.Player;
    if (!me || !me->LoggedIn) return false;
    // A removed player (kicked, banned, flooding, quitting) is only waiting
    // for its connection to close: what it still sends is dropped uncounted,
    // so it cannot act after it was sent away.
    if (me->Removed) return true;
    const TDateTime now = Now();
    if (me->PlayerPrivileges & ppServerAdmin) {
      me->FloodCount = 1;
      me->FloodTime = now;
      return false;
    }
    const int64_t gap = SecondsBetween(me->FloodTime, now);
    const bool close = gap <= Settings.SpamInSeconds;
    if (me->FloodCount >= Settings.SpamMaxCommands && close) {
      if (vs_.server.GetBanCount() < kMaxVoiceBans && !req.Packet.PeerIP.empty()) {
        NewBan(*vs_.server.Storage(), vs_.server.ServerID, kFloodBanMinutes, req.Packet.PeerIP,
               "by Server, reason: Excess flood");
        vs_.server.ReloadBans();
        vs_.DEBUGMessageToALLServerADMINS("Client \"" + me->NickName.str() +
                                          "\" got banned from Server for 5 minutes, reason \"Excess flood\"");
      }
      vs_.channels.ClientLeftChannel(vs_.channels.GetChannel(me->ChannelID), me);
      vs_.CMD_sc_NotifyPlayerLeftScope(me->PlayerID, kLeftReasonKicked, "Excess flood", 0);
      return true;
    }
    me->FloodCount = close ? me->FloodCount + 1 : 1;
    me->FloodTime = now;
    return false;
  } catch (const std::exception& e) {
    vs_.LogSID(LMTERROR, LMDALL, "UDP Listener", std::string("ClientIsSpammer Exception: ") + DescribeException(e));
    return false;
  }
}

void TBanCommands::CMD_cs_PlayerBanIp(TRequest& req, const BanAddressRequest& r) {
  const uint16_t minutes = r.minutes;
  const std::string& address = r.address;
  TClient* me = req.Player;
  if (!vs_.PlayerHasPermission(me, upAdminBanIp)) return req.Refuse(rcInsufficientRights);
  // An empty pattern would stand for every address: one mistaken command
  // would lock out every player, the admins included.
  if (address.empty()) return req.Refuse(rcBadArgument);
  if (vs_.server.GetBanCount() >= kMaxVoiceBans) return req.Refuse(rcMaxRecordCount);
  TByText by;
  by.Add("IP Ban " + me->NickName.str(), 36).Add("[LoginName: ", 48).Add(me->LoginName.str(), 77).Add("]", 78);
  NewBan(*vs_.server.Storage(), vs_.server.ServerID, minutes, address, by.str());
  vs_.server.ReloadBans();
  std::string notice = "IP \"" + address + "\" got banned from Server by \"" + me->NickName.str() + "\"";
  if (minutes != 0) notice += ", for " + std::to_string(minutes) + " Minutes";
  vs_.DEBUGMessageToALLServerADMINS(notice);
}

void TBanCommands::CMD_cs_PlayerBanIpPlayer(TRequest& req, const BanPlayerRequest& r) {
  const int32_t targetID = r.playerID;
  const uint16_t minutes = r.minutes;
  const std::string& reason = r.reason;
  TClient* me = req.Player;
  if (!vs_.PlayerHasPermission(me, upAdminBanIp)) return req.Refuse(rcInsufficientRights);
  TClient* target = vs_.GetTargetPlayer(targetID);
  if (!target) return req.Refuse(rcPlayerIdMissing);
  if ((target->PlayerPrivileges & ppServerAdmin) && !(me->PlayerPrivileges & ppServerAdmin)) return req.Refuse(rcInsufficientRights);

  const std::string address = vs_.buffer.GetConnectionInfo(static_cast<uint32_t>(target->PlayerID)).PeerIP;
  if (vs_.server.GetBanCount() < kMaxVoiceBans) {
    // Without a connection there is no address; an empty pattern would
    // match every address, so nothing is stored then.
    if (!address.empty()) {
      TByText by;
      by.Add(me->NickName.str() + "[LoginName: ", 41)
          .Add(me->LoginName.str(), 70)
          .Add("] banned ", 79)
          .Add(target->NickName.str(), 108)
          .Add("[LoginName: ", 120)
          .Add(target->LoginName.str(), 149)
          .Add("]", 150);
      NewBan(*vs_.server.Storage(), vs_.server.ServerID, minutes, address, by.str());
      vs_.server.ReloadBans();
    }
  } else {
    // The ban list is full, but the player asked to be gone still goes.
    req.Refuse(rcMaxRecordCount);
  }
  std::string notice =
      "Client \"" + target->NickName.str() + "\" got banned from Server by \"" + me->NickName.str() + "\"";
  if (!reason.empty()) notice += ", reason \"" + reason + "\"";
  vs_.DEBUGMessageToALLServerADMINS(notice);
  vs_.channels.ClientLeftChannel(vs_.channels.GetChannel(target->ChannelID), target);
  vs_.CMD_sc_NotifyPlayerLeftScope(target->PlayerID, kLeftReasonKicked, reason, me->PlayerID);
}

void TBanCommands::CMD_cs_PlayerUnbanIp(TRequest& req, const UnbanAddressRequest& r) {
  const std::string& address = r.address;
  TClient* me = req.Player;
  if (!vs_.PlayerHasPermission(me, upAdminBanIp)) return req.Refuse(rcInsufficientRights);
  DeleteBanIP(*vs_.server.Storage(), vs_.server.ServerID, address);
  // An admin cleaning up a list of bans should not trip the flood detector.
  me->FloodTime = Now();
  if (me->FloodCount > 1) --me->FloodCount;
  vs_.server.ReloadBans();
}

void TBanCommands::CMD_cs_InfoRequestBanIpList(TRequest& req) {
  std::vector<BanEntry> entries;
  {
    TLockGuard<TRecursiveMutex> lock(vs_.server.BansLock());
    if (const TStorageContainer* bans = vs_.server.Bans()) {
      for (int i = 0; i < bans->RecordCount(); ++i) {
        const TStorageRow& row = bans->Row(static_cast<size_t>(i));
        entries.push_back(BanEntry{row.FieldByName("s_ban_ip").AsString(),
                                   static_cast<uint16_t>(row.FieldByName("i_ban_minutes").AsInteger()),
                                   row.FieldByName("s_ban_by").AsString()});
      }
    }
  }
  vs_.SendTo(BuildBanList(AddressOf(*req.Player), entries));
}

}  // namespace vx
