// The query commands for connected players and channels, stored channels and
// accounts, super administrator accounts, address bans and "help". Lists of
// the live server are read under the player registry's lock and then the
// channel tree's lock; changes to connected players go through the external
// command block (tcp_query.h).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "query/query_text.h"
#include "query/tcp_query.h"
#include "storage/record_operations.h"
#include "storage/script.h"
#include "transport/packet_buffer.h"
#include "transport/protocol.h"
#include "vserver/server_bans.h"
#include "vserver/server_object.h"

namespace vx {

namespace {

std::string Num(int64_t v) { return std::to_string(v); }
// Tests a mask, not a position: 1 when the value shares a set bit with `bit`. The privilege and
// flag columns of the player and channel tables below are built with it.
std::string Bit(uint32_t value, uint32_t bit) { return (value & bit) ? "1" : "0"; }
std::string Quote(const std::string& s) { return "\"" + s + "\""; }
// The format is read from the settings on each call, so a changed DateTimeFormat shows in the next
// date written, even within one list.
std::string ShowDate(TDateTime dt) { return FormatDateTime(Settings.DateTimeFormat.Get(), dt); }
// A stored time of 0 stands for no login yet and must be caught before formatting, or it would
// print as a real date.
std::string ShowLastOnline(TDateTime dt) { return dt == 0 ? std::string("never") : ShowDate(dt); }
// Channel creation dates keep this fixed form with a two-digit year; the DateTimeFormat setting
// does not touch them.
std::string ShowChannelDate(TDateTime dt) { return FormatDateTime("dd-mm-yy hh:nn:ss", dt); }

// The idle and login times in the player list and the idle test of CmdKi all count from this one
// clock reading per call, so two rows of a list can be measured at slightly different moments.
int64_t SecondsSince(TDateTime dt) { return SecondsBetween(dt, Now()); }

}  // namespace

// ---------------------------------------------------------------------------
// Lists of the live server

void TTCPQuery::CmdPl(TQueryRequest& r) {
  // The server comes from the session's selection or from a parameter. On null this command ends
  // without adding a line or a result, so a reply for that case has to come from the helper.
  TServerObject* server = ServerFromSelectionOrParam(r);
  if (!server) return;
  const bool showIP = r.Session.IsServerAdmin();
  r.AddLine("p_id\tc_id\tps\tbs\tpr\tbr\tpl\tping\tlogintime\tidletime\tcprivs\tpprivs\tpflags\tip\tnick\tloginname");
  // Held until the command returns, because the loop works on references into the player list
  // rather than on copies.
  TClientsLock lock(*server->Clients());
  TMultiList<TClient>& players = server->Clients()->Players;
  for (size_t i = 0; i < players.Count(); ++i) {
    const TClient& p = *players.Item(i);
    // Traffic figures and the peer address are not kept in the client object; the packet buffer
    // holds them and is asked by player id.
    const TConnectionInfo c = server->PacketBuffer()->GetConnectionInfo(static_cast<uint32_t>(p.PlayerID));
    std::string line;
    // The order here must match the header line above field by field. A tab follows each field,
    // the last one included, so a row ends in a tab while the header does not.
    for (const std::string& f :
         {Num(p.PlayerID), Num(p.ChannelID), Num(c.PacketsSent), Num(static_cast<int64_t>(c.BytesSent)),
          Num(c.PacketsReceived), Num(static_cast<int64_t>(c.BytesReceived)), Num(c.PacketLoss), Num(c.AverageRTT),
          Num(SecondsSince(p.LoginTime)), Num(SecondsSince(p.LastActive)), Num(p.ChannelPrivileges),
          Num(p.PlayerPrivileges), Num(p.PlayerFlags), Quote(showIP ? c.PeerIP : "0.0.0.0"), Quote(p.NickName),
          Quote(p.LoginName)})
      line += f + "\t";
    r.AddLine(line);
  }
  r.Ok();
}

// Lists the channels under the channel lock alone, since no player data is needed. Like CmdPl it
// also accepts a server given as a parameter.
void TTCPQuery::CmdCl(TQueryRequest& r) {
  TServerObject* server = ServerFromSelectionOrParam(r);
  if (!server) return;
  r.AddLine("id\tcodec\tparent\torder\tmaxusers\tname\tflags\tpassword\ttopic");
  TChannelsLock lock(*server->Channels());
  TMultiList<TChannel>& channels = server->Channels()->Channels;
  for (size_t i = 0; i < channels.Count(); ++i) {
    const TChannel& c = *channels.Item(i);
    // Of the password only its presence is shown, as 0 or 1; the text itself never enters the
    // reply.
    r.AddLine(Num(c.ID) + "\t" + Num(c.Codec) + "\t" + Num(c.ParentID) + "\t" + Num(c.Order) + "\t" +
              Num(c.MaxUsers) + "\t" + Quote(c.Name) + "\t" + Num(c.Flags) + "\t" + (c.Password.empty() ? "0" : "1") +
              "\t" + Quote(c.Topic));
  }
  r.Ok();
}

// Averages the packet loss over the connected players, each weighted the same however much traffic
// it has.
void TTCPQuery::CmdGapl(TQueryRequest& r) {
  TServerObject* server = ServerFromSelectionOrParam(r);
  if (!server) return;
  // Stays 0 for a server without players, which then answers 0.00% rather than an error.
  double average = 0;
  {
    // The inner block ends the lock once the sum is taken; formatting and replying need only the
    // number.
    TClientsLock lock(*server->Clients());
    TMultiList<TClient>& players = server->Clients()->Players;
    double sum = 0;
    for (size_t i = 0; i < players.Count(); ++i)
      sum += server->PacketBuffer()->GetConnectionInfo(static_cast<uint32_t>(players.Item(i)->PlayerID)).PacketLoss;
    // Without this test an empty server would divide zero by zero and print a NaN.
    if (players.Count() > 0) average = sum / static_cast<double>(players.Count());
  }
  char buf[64];
  // The loss values are hundredths of a percent: losses of 100 and 400 average 250 and print as
  // 2.50%. CmdPl prints the same figure undivided, so its pl column would show 100 and 400.
  std::snprintf(buf, sizeof buf, "average_packet_loss=%3.2f%%", average / 100.0);
  r.AddLine(buf);
  r.Ok();
}

// Finds players whose nickname or login name contains the text, ignoring letter case. The header
// goes out first, so a search without a match answers with the header and ok, not with an error.
// r.Server and the first parameter must be there before the call.
void TTCPQuery::CmdFp(TQueryRequest& r) {
  TServerObject& server = *r.Server;
  r.AddLine("p_id\tp_dbid\tc_id\tnickname\tloginname\tip");
  // Lowered once before the loop; the names are lowered as they are compared. An empty text is
  // found at position 0 of any name and so lists all players.
  const std::string needle = Lower(r.Params[0]);
  TClientsLock lock(*server.Clients());
  TMultiList<TClient>& players = server.Clients()->Players;
  for (size_t i = 0; i < players.Count(); ++i) {
    const TClient& p = *players.Item(i);
    // A player is skipped only when both names miss, so "ann" finds the nickname "Joanna" whatever
    // the login name is.
    if (Lower(p.NickName.str()).find(needle) == std::string::npos &&
        Lower(p.LoginName.str()).find(needle) == std::string::npos)
      continue;
    const std::string ip = server.PacketBuffer()->GetConnectionInfo(static_cast<uint32_t>(p.PlayerID)).PeerIP;
    r.AddLine(Num(p.PlayerID) + "\t" + Num(p.DBID) + "\t" + Num(p.ChannelID) + "\t" + Quote(p.NickName) + "\t" +
              Quote(p.LoginName) + "\t" + Quote(ip) + "\t");
  }
  r.Ok();
}

// Answers with two tables: the player itself, then the channels in which the player holds an entry
// or privileges.
void TTCPQuery::CmdPi(TQueryRequest& r) {
  TServerObject& server = *r.Server;
  const auto id = ParseQueryNumber(r.Params[0]);
  // Taken before the lookup and kept to the end, because `p` points into the player registry and
  // is still used while the channels are walked.
  TClientsLock lock(*server.Clients());
  // Text that is no number and a number nobody has both end as a null pointer and share the reply
  // "invalid id".
  TClient* p = id ? server.Clients()->GetClient(*id) : nullptr;
  if (!p) return r.Error("invalid id");
  const std::string ip = server.PacketBuffer()->GetConnectionInfo(static_cast<uint32_t>(p->PlayerID)).PeerIP;
  r.AddLine("p_id\tp_dbid\tc_id\tnickname\tloginname\tsa\tst\tip");
  r.AddLine(Num(p->PlayerID) + "\t" + Num(p->DBID) + "\t" + Num(p->ChannelID) + "\t" + Quote(p->NickName) + "\t" +
            Quote(p->LoginName) + "\t" + Bit(p->PlayerPrivileges, ppServerAdmin) + "\t" +
            Bit(p->PlayerPrivileges, ppChannelSticky) + "\t" + Quote(ip) + "\t");
  // The empty line separates the two tables; CmdCi, CmdDbPi and CmdDbCi use the same separator.
  r.AddLine("");
  r.AddLine("c_id\tname\tca\to\tao\tv\tav");
  TChannels& channels = *server.Channels();
  // The channel lock comes second, after the client lock. CmdCi, CmdDccl and CmdKi take them in
  // this order too; a thread taking them the other way round could deadlock with these.
  TChannelsLock channelLock(channels);
  for (size_t i = 0; i < channels.Channels.Count(); ++i) {
    TChannel* c = channels.Channels.Item(i);
    uint16_t privileges = 0;
    // An entry in the channel's own list wins, even with no privilege bit set: that channel is
    // then shown with zeros. Only without an entry is GetChannelAttribs asked, and a result of 0
    // leaves the channel out.
    if (const TChannelAttrib* a = c->PlayerAttribs.Find(p->PlayerID))
      privileges = a->Privileges;
    else if ((privileges = channels.GetChannelAttribs(c, p)) == 0)
      continue;
    r.AddLine(Num(c->ID) + "\t" + Quote(c->Name) + "\t" + Bit(privileges, cpChannelAdmin) + "\t" +
              Bit(privileges, cpOperator) + "\t" + Bit(privileges, cpAutoOperator) + "\t" + Bit(privileges, cpVoice) +
              "\t" + Bit(privileges, cpAutoVoice) + "\t");
  }
  r.Ok();
}

// The mirror of CmdPi: one line for the channel, then a table of the players in it.
void TTCPQuery::CmdCi(TQueryRequest& r) {
  TServerObject& server = *r.Server;
  const auto id = ParseQueryNumber(r.Params[0]);
  TClientsLock lock(*server.Clients());
  // Both locks are needed although a channel is looked up, because its player list leads to client
  // objects that are read below.
  TChannelsLock channelLock(*server.Channels());
  TChannel* c = id ? server.Channels()->GetChannel(*id) : nullptr;
  if (!c) return r.Error("invalid id");
  r.AddLine(
      "c_id\tc_pid\tc_dbid\tc_name\tc_fU\tc_fM\tc_fP\tc_fH\tc_fD\tc_codec\tc_order\tc_maxusers\tc_created\tc_topic\t"
      "c_description\t");
  r.AddLine(Num(c->ID) + "\t" + Num(c->ParentID) + "\t" + Num(c->DBID) + "\t" + Quote(c->Name) + "\t" +
            Bit(c->Flags, cfUnregistered) + "\t" + Bit(c->Flags, cfModerated) + "\t" + Bit(c->Flags, cfHasPassword) +
            "\t" + Bit(c->Flags, cfHierarchical) + "\t" + Bit(c->Flags, cfDefault) + "\t" + Num(c->Codec) + "\t" +
            Num(c->Order) + "\t" + Num(c->MaxUsers) + "\t" + ShowChannelDate(c->Created) + "\t" + Quote(c->Topic) +
            "\t" + Quote(c->Description) + "\t");
  r.AddLine("");
  r.AddLine("p_id\tp_nick\tsa\tca\to\tao\tv\tav\tcst\treg");
  for (size_t i = 0; i < c->Players.Count(); ++i) {
    const TClient& p = *c->Players.Item(i);
    // Two separate sets of bits: `cp` holds the channel rights and `pp` the server-wide ones. The
    // columns sa, cst and reg come from `pp`, the others from `cp`.
    const uint16_t cp = p.ChannelPrivileges, pp = p.PlayerPrivileges;
    r.AddLine(Num(p.PlayerID) + "\t" + Quote(p.NickName) + "\t" + Bit(pp, ppServerAdmin) + "\t" +
              Bit(cp, cpChannelAdmin) + "\t" + Bit(cp, cpOperator) + "\t" + Bit(cp, cpAutoOperator) + "\t" +
              Bit(cp, cpVoice) + "\t" + Bit(cp, cpAutoVoice) + "\t" + Bit(pp, ppChannelSticky) + "\t" +
              Bit(pp, ppRegistered) + "\t");
  }
  r.Ok();
}

void TTCPQuery::CmdFc(TQueryRequest& r) {
  TServerObject& server = *r.Server;
  r.AddLine("c_id\tc_dbid\tc_name");
  const std::string needle = Lower(r.Params[0]);
  TChannelsLock lock(*server.Channels());
  TMultiList<TChannel>& channels = server.Channels()->Channels;
  for (size_t i = 0; i < channels.Count(); ++i) {
    const TChannel& c = *channels.Item(i);
    // Same matching as in CmdFp: part of the name, without regard to letter case. The name goes
    // out here without the quotes that CmdCl and CmdCi put around it.
    if (Lower(c.Name).find(needle) != std::string::npos)
      r.AddLine(Num(c.ID) + "\t" + Num(c.DBID) + "\t" + c.Name);
  }
  r.Ok();
}

// Lists channels with their players, one line per player, so a channel with three players takes
// three lines with the same id and name.
void TTCPQuery::CmdDccl(TQueryRequest& r) {
  TServerObject& server = *r.Server;
  r.AddLine("c_id\tc_name\tp_id\tp_name");
  TClientsLock lock(*server.Clients());
  TChannelsLock channelLock(*server.Channels());
  TMultiList<TChannel>& channels = server.Channels()->Channels;
  for (size_t i = 0; i < channels.Count(); ++i) {
    const TChannel& c = *channels.Item(i);
    // An empty channel still gets a line, with -1 as the player id and no fourth field. Without it
    // the channel would be missing from the list.
    if (c.Players.Count() == 0) {
      r.AddLine(Num(c.ID) + "\t" + Quote(c.Name) + "\t-1");
      continue;
    }
    for (size_t j = 0; j < c.Players.Count(); ++j)
      r.AddLine(Num(c.ID) + "\t" + Quote(c.Name) + "\t" + Num(c.Players.Item(j)->PlayerID) + "\t" +
                Quote(c.Players.Item(j)->NickName));
  }
  r.Ok();
}

// ---------------------------------------------------------------------------
// Stored channels and accounts

void TTCPQuery::CmdDbFp(TQueryRequest& r) {
  // The parameters are joined into one search text, and the percent signs around it make the
  // script match it anywhere in the name. Rows are turned into lines before anything is added to
  // the reply, so an empty result can be answered with the error alone, without a header.
  const std::vector<std::string> lines =
      TScript(*storage_, "search_client.sql")
          .BindInt(":iServerID", r.Server->ServerID)
          .BindText(":sName", "%" + LikePattern(JoinParams(r.Params, 0), true) + "%")
          .Rows([](const TStorageRow& row) {
            return row.FieldByName("i_client_id").AsString() + "\t" +
                   Quote(row.FieldByName("s_client_name").AsString()) + "\t" +
                   row.FieldByName("b_client_privilege_serveradmin").AsString() + "\t" +
                   ShowDate(row.FieldByName("dt_client_created").AsDateTime()) + "\t" +
                   ShowLastOnline(row.FieldByName("dt_client_lastonline").AsDateTime()) + "\t";
          });
  if (lines.empty()) return r.Error("no data available");
  r.AddLine("p_dbid\tloginname\tsa\tcreated\tlastonline");
  for (const std::string& line : lines) r.AddLine(line);
  r.Ok();
}

void TTCPQuery::CmdDbPi(TQueryRequest& r) {
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  const int32_t serverID = r.Server->ServerID;
  TAccount account;
  // Looks up the id within the selected server, so an account id of another server is answered
  // like an unknown one.
  if (!ReadClientRecord(*storage_, serverID, account, *id)) return r.Error("invalid id");
  r.AddLine("p_dbid\tloginname\tsa\tcreated\tlastonline");
  r.AddLine(Num(account.DBID) + "\t" + account.LoginName.str() + "\t" + (account.ServerAdmin ? "1" : "0") + "\t" +
            ShowDate(account.Created) + "\t" + ShowLastOnline(account.LastOnline) + "\t");
  const std::vector<std::string> lines =
      TScript(*storage_, "read_client_channels_privileges.sql")
          .BindInt(":iServerID", serverID)
          .BindInt(":iClientID", *id)
          .Rows([](const TStorageRow& row) {
            return row.FieldByName("i_cp_channel_id").AsString() + "\t" +
                   row.FieldByName("i_channel_parent_id").AsString() + "\t" +
                   Quote(row.FieldByName("s_channel_name").AsString()) + "\t" +
                   (row.FieldByName("b_cp_flag_admin").AsBoolean() ? "1" : "0") + "\t" +
                   (row.FieldByName("b_cp_flag_autoop").AsBoolean() ? "1" : "0") + "\t" +
                   (row.FieldByName("b_cp_flag_autovoice").AsBoolean() ? "1" : "0") + "\t";
          });
  // Tests the channel rows only. An account without any ends in this error, not in ok, after its
  // own line has already been added.
  if (lines.empty()) return r.Error("no data available");
  r.AddLine("");
  r.AddLine("c_dbid\tc_dbpid\tc_name\tca\tao\tav");
  for (const std::string& line : lines) r.AddLine(line);
  r.Ok();
}

void TTCPQuery::CmdDbCi(TQueryRequest& r) {
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  const int32_t serverID = r.Server->ServerID;
  TStoredChannel c;
  // A record that was read but carries the database id 0 counts as not found.
  if (!ReadChannelRecord(*storage_, serverID, c, *id) || c.DBID == 0) return r.Error("invalid id");
  r.AddLine(
      "c_dbid\tc_dbpid\tc_name\tc_fU\tc_fM\tc_fP\tc_fH\tc_fD\tc_codec\tc_order\tc_maxusers\tc_created\tc_topic\t"
      "c_description\t");
  r.AddLine(Num(c.DBID) + "\t" + Num(c.DBParentID) + "\t" + Quote(c.Name) + "\t" + Bit(c.Flags, cfUnregistered) +
            "\t" + Bit(c.Flags, cfModerated) + "\t" + Bit(c.Flags, cfHasPassword) + "\t" +
            Bit(c.Flags, cfHierarchical) + "\t" + Bit(c.Flags, cfDefault) + "\t" + Num(c.Codec) + "\t" +
            Num(c.Order) + "\t" + Num(c.MaxUsers) + "\t" + ShowChannelDate(c.Created) + "\t" + Quote(c.Topic) +
            "\t" + Quote(c.Description) + "\t");
  // A row without any privilege says nothing, but still counts as data.
  const std::vector<std::string> lines =
      TScript(*storage_, "read_channel_privileges.sql")
          .BindInt(":iServerID", serverID)
          .BindInt(":iChannelID", *id)
          .Rows([](const TStorageRow& row) {
            const bool admin = row.FieldByName("b_cp_flag_admin").AsBoolean();
            const bool autoOp = row.FieldByName("b_cp_flag_autoop").AsBoolean();
            const bool autoVoice = row.FieldByName("b_cp_flag_autovoice").AsBoolean();
            // The row is kept as an empty text rather than dropped, so that `lines` still counts
            // it. With three rows, one of them without privileges, two lines are printed; with
            // only such rows the reply is the bare header and ok.
            if (!admin && !autoOp && !autoVoice) return std::string();
            return row.FieldByName("i_cp_client_id").AsString() + "\t" + row.FieldByName("s_client_name").AsString() +
                   "\t" + (admin ? "1" : "0") + "\t" + (autoOp ? "1" : "0") + "\t" + (autoVoice ? "1" : "0");
          });
  if (lines.empty()) return r.Error("no data available");
  r.AddLine("");
  r.AddLine("p_dbid\tloginname\tca\tao\tav");
  for (const std::string& line : lines)
    if (!line.empty()) r.AddLine(line);
  r.Ok();
}

// ---------------------------------------------------------------------------
// Actions on connected players

void TTCPQuery::CmdMptc(TQueryRequest& r) {
  const auto player = ParseQueryNumber(r.Params[0]);
  const auto channel = ParseQueryNumber(r.Params[1]);
  if (!player || !channel) return r.Error("invalid number format");
  // The command names the player first and the channel second, while the external command takes
  // the channel first. Only the number format is checked here; whether the two ids exist is not.
  ReplyExternal(r, TMoveClientToChannel{*channel, *player});
}

// Shared by CmdKick and CmdRemoveClient. The announced form carries the login name of the kicking
// session, the silent one leaves it out.
void TTCPQuery::KickOne(TQueryRequest& r, bool announced) {
  TServerObject& server = *r.Server;
  const auto id = ParseQueryNumber(r.Params[0]);
  uint32_t connectionID = 0;
  {
    // The lock covers only the lookup and ends before ReplyExternal, so the kick is not posted
    // while the player list is held. The connection id is copied out because the client object may
    // be gone by then.
    TClientsLock lock(*server.Clients());
    const TClient* player = id ? server.Clients()->GetClient(*id) : nullptr;
    // Also covers text that is no number. Past this line `id` is known to hold a value, which the
    // uses of *id below rely on.
    if (!player) return r.Error("invalid id");
    connectionID = player->ConnectionID;
  }
  const std::string reason = JoinParams(r.Params, 1);
  if (announced)
    ReplyExternal(r, TKickPlayer{*id, connectionID, reason, r.Session.Login->LoginName.str()});
  else
    ReplyExternal(r, TKickPlayerSilent{*id, connectionID, reason});
}

void TTCPQuery::CmdKick(TQueryRequest& r) { KickOne(r, true); }
void TTCPQuery::CmdRemoveClient(TQueryRequest& r) { KickOne(r, false); }

// Kicks the players who have been idle for a given number of minutes and match a filter. It works
// in two passes: the matches are collected under the locks, then kicked one by one after the locks
// are released.
void TTCPQuery::CmdKi(TQueryRequest& r) {
  TQuerySession& s = r.Session;
  const auto minutes = ParseQueryNumber(r.Params[0]);
  const auto filter = ParseQueryNumber(r.Params[1]);
  if (!minutes || !filter) return r.Error("invalid number format");
  TServerObject& server = *r.Server;
  // Each idle player with its session key, for the kicks posted later.
  std::vector<std::pair<int32_t, uint32_t>> idle;
  {
    TClientsLock lock(*server.Clients());
    TChannelsLock channelLock(*server.Channels());
    TMultiList<TClient>& players = server.Clients()->Players;
    for (size_t i = 0; i < players.Count(); ++i) {
      const TClient& p = *players.Item(i);
      const TChannel* c = server.Channels()->GetChannel(p.ChannelID);
      // Server administrators are never picked, nor is a player whose channel cannot be found,
      // since the channel half of the filter could not be judged.
      if (!c || (p.PlayerPrivileges & ppServerAdmin)) continue;
      // Ten minutes make 600 seconds: 599 idle seconds are skipped, 600 are enough. Zero minutes
      // set no idle limit. The product is taken in 64 bits so that a large number of minutes
      // cannot overflow.
      if (SecondsSince(p.LastActive) < static_cast<int64_t>(*minutes) * 60) continue;
      const bool registered = p.PlayerPrivileges & ppRegistered;
      // Bits 1 and 2 choose unregistered and registered players, bits 4 and 8 those in
      // unregistered and registered channels. One of each pair must match: 5 picks unregistered
      // players in unregistered channels, 15 takes all, and 3 picks nobody because it names no
      // kind of channel.
      const bool playerPart = ((*filter & 1) && !registered) || ((*filter & 2) && registered);
      const bool channelPart = ((*filter & 4) && !c->IsRegistered()) || ((*filter & 8) && c->IsRegistered());
      if (playerPart && channelPart) idle.emplace_back(p.PlayerID, p.ConnectionID);
    }
  }
  const std::string reason = JoinParams(r.Params, 2);
  for (const auto& [id, connectionID] : idle) {
    // Runs one command at a time, with the connection id noted in the first pass, so it names the
    // connection that was seen idle and not just a player id.
    server.RunExternalCommand(TKickPlayer{id, connectionID, reason, s.Login->LoginName.str()}, 5000);
    // The pause adds up: 200 kicks spend at least one second here before the reply is given.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Counts the players picked by the filter; the results of the single kicks do not enter it.
  r.AddLine("kicked=" + Num(static_cast<int64_t>(idle.size())));
  r.Ok();
}

// Changes one privilege by reading the player's whole set under the lock, altering a copy and
// posting the complete set as an external command. The client object itself is not written here.
void TTCPQuery::CmdSpPriv(TQueryRequest& r) {
  TServerObject& server = *r.Server;
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  const std::string word = Lower(r.Params[1]);
  // Exactly "1" grants; any other text revokes.
  const bool on = r.Params[2] == "1";
  uint16_t privileges = 0;
  uint32_t connectionID = 0;
  std::string playerLogin, playerNick;
  {
    TClientsLock lock(*server.Clients());
    const TClient* p = server.Clients()->GetClient(*id);
    if (!p) return r.Error("invalid id");
    connectionID = p->ConnectionID;
    privileges = p->PlayerPrivileges;
    playerLogin = p->LoginName.str();
    playerNick = p->NickName.str();
  }
  // Works on the local copy only and leaves the other bits as they were read, so granting one
  // privilege keeps the rest.
  auto set = [&](uint16_t bit) { privileges = on ? (privileges | bit) : (privileges & ~bit); };
  if (word == "privilege_serveradmin") {
    set(ppServerAdmin);
    // The log line is written before the change is posted. The placeholders are numbered, so the
    // nickname, third in the list, can stand before the login name in the text.
    if (Settings.LogServerAdmin)
      LogFmt(LMTALL, LMDINFO, "SALog",
             on ? "tcpquery : serveradmin granted by [LoginName: %1] for [NickName: %3, LoginName: %2]"
                : "tcpquery : serveradmin revoked by [LoginName: %1] for [NickName: %3, LoginName: %2]",
             {r.Session.Login->LoginName.str(), playerLogin, playerNick});
  } else if (word == "privilege_canregister") {
    set(ppAllowRegistration);
  } else if (word == "privilege_channelsticky") {
    // A server administrator is refused here whether the flag is to be set or cleared, and nothing
    // is posted.
    if (privileges & ppServerAdmin) return r.Error("error");
    set(ppChannelSticky);
  } else {
    return r.Error("error");
  }
  // Sends the resulting set, not the difference, and only its low eight bits; a privilege bit
  // above 0x80 would be lost in the cast.
  ReplyExternal(r, TSetUserPrivilege{*id, connectionID, static_cast<uint8_t>(privileges)});
}

void TTCPQuery::CmdMsgU(TQueryRequest& r) {
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  std::string text = JoinParamsTrailing(r.Params, 1);
  std::string sender;
  // A leading "@" is removed and leaves the sender empty. Otherwise the sender is "telnet." and
  // the login name cut to 29 bytes together, which leaves 22 for the name. For an empty text
  // text[0] is the terminating null, so the test is valid and fails.
  if (text[0] == '@')
    text.erase(0, 1);
  else
    sender = ("telnet." + r.Session.Login->LoginName.str()).substr(0, 29);
  TServerObject& server = *r.Server;
  // Held through the send, since the connection and player ids are read from the client object
  // while the message is built.
  TClientsLock lock(*server.Clients());
  const TClient* p = server.Clients()->GetClient(*id);
  if (!p) return r.Error("invalid id");
  try {
    server.PacketBuffer()->Send(BuildTextMessage({p->ConnectionID, static_cast<uint32_t>(p->PlayerID)},
                                                 {kServerTextValue, kTextToPlayer, sender, text}));
  } catch (const std::exception&) {
    // The message is best effort: a closing connection misses it.
  }
  // Says that the player was found, not that the message arrived: a send that threw ends here as
  // well.
  r.Ok();
}

void TTCPQuery::CmdChannelSet(TQueryRequest& r) {
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  // The value is cut to 255 bytes before it is posted. The channel id has only been checked to be
  // a number.
  ReplyExternal(r, TSetChannel{*id, r.Params[1].substr(0, 255)});
}

// ---------------------------------------------------------------------------
// Accounts of the selected server

void TTCPQuery::CmdDbUserAdd(TQueryRequest& r) {
  // Parameters are the login name, the password twice and the administrator flag. The two
  // passwords are compared before any other work.
  if (r.Params[1] != r.Params[2]) return r.Error("password dont match");
  TAccount record;
  record.ServerAdmin = Lower(r.Params[3]) == "1";
  // Creating a server administrator grants that right, so it needs the
  // grant right as "dbuserchangeattribs" and the web pages ask for it.
  if (record.ServerAdmin && !HasPermission(r.Session.Login.get(), upPrivilegeGrantSA, r.Server->GetGroupPermissions()))
    return r.Error("invalid permissions");
  record.LoginName = r.Params[0];
  record.Password = r.Params[1];
  record.Created = Now();
  // A taken name is refused before anything is hashed.
  if (DBLoadUser(*storage_, r.Server->ServerID, record.LoginName.str())) return r.Error("error");
  std::optional<std::string> hash;
  // On false the command stops without adding anything itself. On true `hash` may still be empty,
  // and the insert below then uses the overload that takes no ready hash.
  if (!HashOutsideServerList(r, record.Password.str(), hash)) return;
  const int32_t result = hash ? DBAddUser(*storage_, r.Server->ServerID, &record, *hash)
                              : DBAddUser(*storage_, r.Server->ServerID, &record);
  if (result < 0) return r.Error("error");
  // Reached only after the insert succeeded, so a refused account leaves no such line in the log.
  if (record.ServerAdmin && Settings.LogServerAdmin)
    LogFmt(LMTALL, LMDINFO, "SALog", "tcpquery : serveradmin created by [LoginName: %1] for [LoginName: %2]",
           {r.Session.Login->LoginName.str(), record.LoginName.str()});
  r.Ok();
}

void TTCPQuery::CmdDbUserDel(TQueryRequest& r) {
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  // No result is looked at, so ok means that the id was a number and the deletion was asked for,
  // not that such an account existed.
  _DBDeleteUser(*storage_, r.Server->ServerID, *id);
  r.Ok();
}

void TTCPQuery::CmdDbUserChangePw(TQueryRequest& r) {
  if (r.Params[1] != r.Params[2]) return r.Error("password dont match");
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  const int32_t serverID = r.Server->ServerID;
  // The whole record is loaded because the save takes a whole record; only the password in it is
  // replaced.
  std::optional<TAccount> record = _DBLoadUser(*storage_, serverID, *id);
  if (!record) return r.Error("invalid id");
  record->Password = r.Params[1];
  std::optional<std::string> hash;
  // An empty password skips the hashing and is saved through the overload without a hash.
  if (!record->Password.empty() && !HashOutsideServerList(r, record->Password.str(), hash)) return;
  if (hash)
    DBSaveUser(*storage_, serverID, &*record, *hash);
  else
    DBSaveUser(*storage_, serverID, &*record);
  r.Ok();
}

void TTCPQuery::CmdDbUserChangeAttribs(TQueryRequest& r) {
  TQuerySession& s = r.Session;
  const int32_t serverID = r.Server->ServerID;
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  std::optional<TAccount> record = _DBLoadUser(*storage_, serverID, *id);
  if (!record) return r.Error("invalid id");
  const bool grant = Lower(r.Params[1]) == "1";
  // Granting and revoking are two separate rights, so the direction must be known before the
  // check. A session may hold one and be refused the other.
  if (!HasPermission(s.Login.get(), grant ? upPrivilegeGrantSA : upPrivilegeRevokeSA,
                     r.Server->GetGroupPermissions()))
    return r.Error("invalid permissions");
  record->ServerAdmin = grant;
  if (Settings.LogServerAdmin)
    LogFmt(LMTALL, LMDINFO, "SALog",
           grant ? "tcpquery : serveradmin granted by [LoginName: %1] for [LoginName: %2]"
                 : "tcpquery : serveradmin revoked by [LoginName: %1] for [LoginName: %2]",
           {s.Login->LoginName.str(), record->LoginName.str()});
  // The loaded record goes back with only the administrator flag changed.
  DBSaveUser(*storage_, serverID, &*record);
  r.Ok();
}

void TTCPQuery::CmdDbUserList(TQueryRequest& r) {
  const std::vector<std::string> lines =
      TScript(*storage_, "read_clients.sql")
          .BindInt(":iServerID", r.Server->ServerID)
          .Rows([](const TStorageRow& row) {
            return row.FieldByName("i_client_id").AsString() + "\t" +
                   row.FieldByName("b_client_privilege_serveradmin").AsString() + "\t" +
                   ShowDate(row.FieldByName("dt_client_created").AsDateTime()) + "\t" +
                   ShowLastOnline(row.FieldByName("dt_client_lastonline").AsDateTime()) + "\t" +
                   Quote(row.FieldByName("s_client_name").AsString());
          });
  if (lines.empty()) return r.Error("no data available");
  r.AddLine("id\tsa\tcreated\tlastonline\tname");
  for (const std::string& line : lines) r.AddLine(line);
  r.Ok();
}

void TTCPQuery::CmdDbUserId(TQueryRequest& r) {
  // The search script matches a pattern (the name as it is, wildcards
  // included, without regard to letter case); only the exact name counts.
  const std::string& name = r.Params[0];
  const std::vector<std::string> ids =
      TScript(*storage_, "search_client.sql")
          .BindInt(":iServerID", r.Server->ServerID)
          .BindText(":sName", LikePattern(name, false))
          .Rows([&](const TStorageRow& row) {
            // A row that matched only as a pattern becomes an empty text. Searching "a_b" can also
            // return "axb", and "Ann" can return "ann"; both are dropped by this exact comparison.
            return row.FieldByName("s_client_name").AsString() == name ? row.FieldByName("i_client_id").AsString()
                                                                       : std::string();
          });
  // Testing `ids` for emptiness would not do, since it can hold nothing but the empty texts of
  // inexact matches.
  bool found = false;
  for (const std::string& id : ids)
    if (!id.empty()) {
      r.AddLine(id);
      found = true;
    }
  if (!found) return r.Error("no data available");
  r.Ok();
}

// ---------------------------------------------------------------------------
// Super administrator accounts (server id 0)

void TTCPQuery::CmdDbSUserAdd(TQueryRequest& r) {
  if (r.Params[1] != r.Params[2]) return r.Error("password dont match");
  TAccount record;
  record.LoginName = r.Params[0];
  record.Password = r.Params[1];
  record.Created = Now();
  // The super administrator commands never use r.Server, so they need no selected server. Unlike
  // in CmdDbUserAdd, no hash is prepared here; the storage call gets the record alone.
  const int32_t result = DBAddSuperUser(*storage_, &record);
  const std::string name = record.LoginName.str();
  if (result < 0) return r.Error("error");
  if (Settings.LogServerAdmin)
    LogFmt(LMTALL, LMDINFO, "SALog", "tcpquery : superserveradmin created by [LoginName: %1] for [LoginName: %2]",
           {r.Session.Login->LoginName.str(), name});
  r.Ok();
}

void TTCPQuery::CmdDbSUserDel(TQueryRequest& r) {
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  // The same deletion as in CmdDbUserDel, with server id 0 in place of the selected server's,
  // which keeps it to the super administrator accounts.
  _DBDeleteUser(*storage_, 0, *id);
  r.Ok();
}

void TTCPQuery::CmdDbSUserChangePw(TQueryRequest& r) {
  if (r.Params[1] != r.Params[2]) return r.Error("password dont match");
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  std::optional<TAccount> record = DBLoadSuperUser(*storage_, *id);
  if (!record) return r.Error("invalid id");
  record->Password = r.Params[1];
  _DBSaveSuperUser(*storage_, &*record);
  r.Ok();
}

void TTCPQuery::CmdDbSUserList(TQueryRequest& r) {
  // Uses the script of CmdDbUserList with server id 0. The administrator column is left out, so
  // the fields stand one place further left than in that list.
  const std::vector<std::string> lines =
      TScript(*storage_, "read_clients.sql").BindInt(":iServerID", 0).Rows([](const TStorageRow& row) {
        return row.FieldByName("i_client_id").AsString() + "\t" +
               ShowDate(row.FieldByName("dt_client_created").AsDateTime()) + "\t" +
               ShowLastOnline(row.FieldByName("dt_client_lastonline").AsDateTime()) + "\t" +
               Quote(row.FieldByName("s_client_name").AsString());
      });
  if (lines.empty()) return r.Error("no data available");
  r.AddLine("id\tcreated\tlastonline\tname");
  for (const std::string& line : lines) r.AddLine(line);
  r.Ok();
}

// ---------------------------------------------------------------------------
// Bans of the selected server

void TTCPQuery::CmdBanList(TQueryRequest& r) {
  const std::vector<std::string> lines =
      TScript(*storage_, "read_bans.sql")
          .BindInt(":iServerID", r.Server->ServerID)
          .Rows([](const TStorageRow& row) {
            return row.FieldByName("i_ban_id").AsString() + "\t" + row.FieldByName("s_ban_ip").AsString() + "\t" +
                   ShowDate(row.FieldByName("dt_ban_created").AsDateTime()) + "\t" +
                   row.FieldByName("i_ban_minutes").AsString() + "\t" + Quote(row.FieldByName("s_ban_by").AsString());
          });
  if (lines.empty()) return r.Error("no data available");
  r.AddLine("b_id\tip\tcreated\tmins\tby");
  for (const std::string& line : lines) r.AddLine(line);
  r.Ok();
}

// The common end of CmdBanAdd and CmdBanPlayer, which turns the store's result into the reply. The
// session's login name is recorded as the author of the ban.
void TTCPQuery::StoreBan(TQueryRequest& r, const std::string& ip, int32_t minutes) {
  // There is no default case: a result added to the enumeration needs its own case here, or the
  // command would end without a reply.
  switch (StoreServerBan(*r.Server, ip, minutes, r.Session.Login->LoginName.str())) {
    case TBanStoreResult::Stored:
      return r.Ok();
    case TBanStoreResult::Full:
      return r.Error("maximal record count reached");
    case TBanStoreResult::Failed:
      return r.Error("error");
  }
}

void TTCPQuery::CmdBanAdd(TQueryRequest& r) {
  // The minutes are optional. Left out, 0 is passed on; given, they must be a number, and bad text
  // is refused rather than read as 0.
  int32_t minutes = 0;
  if (r.Params.size() > 1) {
    const auto m = ParseQueryNumber(r.Params[1]);
    if (!m) return r.Error("invalid number format");
    minutes = *m;
  }
  StoreBan(r, r.Params[0], minutes);
}

void TTCPQuery::CmdBanDel(TQueryRequest& r) {
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  if (!DeleteServerBan(*r.Server, *id)) return r.Error("error");
  r.Ok();
}

void TTCPQuery::CmdBanClear(TQueryRequest& r) {
  if (!ClearServerBans(*r.Server)) return r.Error("error");
  r.Ok();
}

// Bans the address of a connected player: the id is turned into an address, which is then stored
// as CmdBanAdd would store it. No kick is posted here.
void TTCPQuery::CmdBanPlayer(TQueryRequest& r) {
  const auto id = ParseQueryNumber(r.Params[0]);
  int32_t minutes = 0;
  if (r.Params.size() > 1) {
    const auto m = ParseQueryNumber(r.Params[1]);
    if (!m) return r.Error("invalid number format");
    minutes = *m;
  }
  if (!id) return r.Error("invalid number format");
  TServerObject& server = *r.Server;
  std::string ip;
  {
    TClientsLock lock(*server.Clients());
    // The player is checked before the address is asked for, and both happen under one lock, so
    // the id cannot lose its player in between. The address is copied out so that the ban is
    // stored after the lock is released.
    if (!server.Clients()->GetClient(*id)) return r.Error("invalid id");
    ip = server.PacketBuffer()->GetConnectionInfo(static_cast<uint32_t>(*id)).PeerIP;
  }
  StoreBan(r, ip, minutes);
}

// ---------------------------------------------------------------------------
// help

void TTCPQuery::CmdHelp(TQueryRequest& r) {
  // Only a single parameter counts as a topic; none, or more than one, gives the overview.
  if (r.Params.size() != 1) {
    r.Reply += HelpOverview();
    return r.Ok();
  }
  const std::string& topic = r.Params[0];
  // The topic comes from the client and becomes part of a file path, so it must pass this test
  // before the path is built. A refused topic gets the same reply as one without a file.
  if (!IsSafeHelpTopic(topic)) return r.Error("no data available");
  // The topic is lowered, so "Kick" opens kick.txt; on a file system that tells letter case apart,
  // the help files need lower-case names.
  std::ifstream in(Paths.TcpQueryDocsPath + "/" + Lower(topic) + ".txt", std::ios::binary);
  if (!in) return r.Error("no data available");
  for (std::string line; std::getline(in, line);) {
    // In binary mode the carriage return of a CRLF file stays at the end of the line; it is
    // removed so that both kinds of line ending give the same reply.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.AddLine(line);
  }
  r.Ok();
}

}  // namespace vx
