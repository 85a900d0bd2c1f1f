// The query commands for virtual servers, process-wide settings, the log,
// server-wide text messages, the list of query connections and raw SQL.
// They run on the connection's thread; those marked in the command table run
// with the server list's lock held (tcp_query.h).
#include <algorithm>
#include <cmath>
#include <fstream>

#include "base/datetime.h"
#include "base/text.h"
#include "model/channels.h"
#include "model/clients.h"
#include "process/log.h"
#include "process/log_reader.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/start_time.h"
#include "process/version.h"
#include "query/query_text.h"
#include "query/tcp_query.h"
#include "storage/record_operations.h"
#include "storage/script.h"
#include "transport/packet_buffer.h"
#include "transport/protocol.h"
#include "vserver/server_list.h"
#include "vserver/server_object.h"

namespace vx {

namespace {

std::string Num(int64_t v) { return std::to_string(v); }
// Rounds to the nearest whole number, halves away from zero, so 1499.5 is reported as "1500".
// CmdGi has its own rounding because it adds up doubles.
std::string Rate(float v) { return std::to_string(std::lround(v)); }

// Text 8-bit message kind, sender name and text to one player: the text
// message notification of the voice protocol, sent from sender id 255.
void QueueTextMessage(TCustomPacketBuffer& buffer, const TClient& to, uint8_t kind, const std::string& sender,
                      const std::string& text) {
  buffer.Send(
      BuildTextMessage({to.ConnectionID, static_cast<uint32_t>(to.PlayerID)}, {kServerTextValue, kind, sender, text}));
}

}  // namespace

void TTCPQuery::CmdSl(TQueryRequest& r) {
  for (const TServerObject* server : r.Session.Servers) r.AddLine(Num(server->UDPPort));
  r.Ok();
}

void TTCPQuery::CmdSel(TQueryRequest& r) {
  TQuerySession& s = r.Session;
  // The old selection goes first, so the lookup below cannot fall back on it. If the lookup fails,
  // the session is left with no selected server and a SessionServerID of 0.
  r.Select(nullptr);
  s.SessionServerID = 0;
  TServerObject* server = ServerFromSelectionOrParam(r);
  if (!server) return;
  r.Select(server);
  // A super administrator stays logged in and SessionServerID follows to the new server. Any other
  // login is dropped here, so its rights do not carry over from one server to the next.
  if (s.Login) {
    if (s.IsSuper())
      s.SessionServerID = server->ServerID;
    else
      FreeAndClearClient(s.Login);
  }
  r.Ok();
}

void TTCPQuery::CmdSi(TQueryRequest& r) {
  TServerObject* server = ServerFromSelectionOrParam(r);
  if (!server) return;
  const TBufferStatistics st = server->PacketBuffer()->GetStatistics();
  size_t players = 0, channels = 0;
  {
    // The clients' lock is taken before the channels' lock, as in CmdGi. Code that took them the
    // other way round could deadlock with this. The block releases both before the reply is built.
    TClientsLock cl(*server->Clients());
    players = server->Clients()->Players.Count();
    TChannelsLock chl(*server->Channels());
    channels = server->Channels()->Channels.Count();
  }
  r.AddLine("server_id=" + Num(server->ServerID));
  r.AddLine("server_name=" + server->ServerName.Get());
  r.AddLine("server_platform=" + server->PlatformTag);
  r.AddLine("server_welcomemessage=" + server->WelcomeMessage.Get());
  r.AddLine("server_webpost_linkurl=" + server->WebLinkURL.Get());
  r.AddLine("server_webpost_posturl=" + server->WebPostURL.Get());
  // The reply tells whether a password is set, not what it is.
  r.AddLine(std::string("server_password=") + (server->ServerPassword.Get().empty() ? "0" : "1"));
  r.AddLine(std::string("server_clan_server=") + (server->IsClanServer() ? "1" : "0"));
  r.AddLine("server_udpport=" + Num(server->UDPPort));
  r.AddLine("server_maxusers=" + Num(server->MaxUsers));
  // The key names come from the codec table, the same ones CmdServerSet accepts. An allowed codec
  // is shown as "-1" here, whereas CmdServerSet switches one on with "1".
  for (int i = 0; i < kCodecCount; ++i)
    r.AddLine(std::string(CodecTable()[static_cast<size_t>(i)].QueryKey) + "=" + (server->AllowedCodecs[i] ? "-1" : "0"));
  r.AddLine("server_packetssend=" + Num(st.PacketsSent));
  r.AddLine("server_bytessend=" + Num(static_cast<int64_t>(st.BytesSent)));
  r.AddLine("server_packetsreceived=" + Num(st.PacketsReceived));
  r.AddLine("server_bytesreceived=" + Num(static_cast<int64_t>(st.BytesReceived)));
  r.AddLine("server_uptime=" + Num(SecondsBetween(server->StartTime, Now())));
  r.AddLine("server_currentusers=" + Num(static_cast<int64_t>(players)));
  r.AddLine("server_currentchannels=" + Num(static_cast<int64_t>(channels)));
  r.AddLine("server_bwinlastsec=" + Rate(st.ReceiveRateSecond));
  r.AddLine("server_bwoutlastsec=" + Rate(st.SendRateSecond));
  r.AddLine("server_bwinlastmin=" + Rate(st.ReceiveRateMinute));
  r.AddLine("server_bwoutlastmin=" + Rate(st.SendRateMinute));
  r.Ok();
}

void TTCPQuery::CmdGi(TQueryRequest& r) {
  int64_t servers = 0, users = 0, maxUsers = 0, channels = 0;
  uint64_t bytesIn = 0, bytesOut = 0, packetsOut = 0, packetsIn = 0;
  double outMin = 0, outSec = 0, inMin = 0, inSec = 0;
  for (TServerObject* server : r.Session.Servers) {
    if (!ServerUsable(server)) continue;
    ++servers;
    maxUsers += server->MaxUsers;
    {
      TClientsLock cl(*server->Clients());
      users += static_cast<int64_t>(server->Clients()->Players.Count());
      TChannelsLock chl(*server->Channels());
      channels += static_cast<int64_t>(server->Channels()->Channels.Count());
    }
    const TBufferStatistics st = server->PacketBuffer()->GetStatistics();
    bytesIn += st.BytesReceived;
    bytesOut += st.BytesSent;
    packetsOut += st.PacketsSent;
    packetsIn += st.PacketsReceived;
    outMin += st.SendRateMinute;
    outSec += st.SendRateSecond;
    inMin += st.ReceiveRateMinute;
    inSec += st.ReceiveRateSecond;
  }
  auto rate = [](double v) { return std::to_string(std::llround(v)); };
  r.AddLine("total_server_uptime=" + FormatUptime(SecondsBetween(StartTime, Now())));
  r.AddLine("total_server_version=" + VersionNumberText());
  r.AddLine("total_server_platform=" + PlatformTag);
  r.AddLine("total_servers=" + Num(servers));
  r.AddLine("total_users_online=" + Num(users));
  r.AddLine("total_users_maximal=" + Num(maxUsers));
  r.AddLine("total_channels=" + Num(channels));
  r.AddLine("total_bytesreceived=" + std::to_string(bytesIn));
  r.AddLine("total_bytessend=" + std::to_string(bytesOut));
  r.AddLine("total_packetssend=" + std::to_string(packetsOut));
  r.AddLine("total_packetsreceived=" + std::to_string(packetsIn));
  r.AddLine("total_bwoutlastmin=" + rate(outMin));
  r.AddLine("total_bwoutlastsec=" + rate(outSec));
  r.AddLine("total_bwinlastmin=" + rate(inMin));
  r.AddLine("total_bwinlastsec=" + rate(inSec));
  r.AddLine("isp_ispname=" + Settings.ISPName.Get());
  r.AddLine("isp_linkurl=" + Settings.ISPLinkURL.Get());
  r.AddLine("isp_adminemail=" + Settings.AdminEmail.Get());
  r.AddLine("isp_countrynumber=" + Num(Settings.ISPCountryNumber));
  r.Ok();
}

void TTCPQuery::CmdVer(TQueryRequest& r) {
  r.AddLine(VersionNumberText() + " " + PlatformTag);
  r.Ok();
}

// Looks a server id up in read_servers.sql the way "serverstart" and
// "serverdel" do: by the row's id as text against the parameter as typed.
// Writes the error and answers false when there is no such row.
static bool ServerRowExists(TQueryRequest& r, TCustomStorage& storage, const std::string& idText) {
  // The comparison is exact, character by character: "07" does not match a row whose id reads "7",
  // even if it parses to the same number.
  const std::vector<std::string> ids =
      TScript(storage, "read_servers.sql").Rows([](const TStorageRow& row) { return row.FieldByName("i_server_id").AsString(); });
  // The comma operator writes the error first and then yields false, so a caller has to return
  // without adding a reply of its own.
  if (ids.empty()) return r.Error("no data available"), false;
  for (const std::string& id : ids)
    if (id == idText) return true;
  return r.Error("invalid id"), false;
}

// The answer to a server that did not start. When its socket or a thread
// could not be had, a line "reason=..." says which before the error line, so
// that a host out of ports, descriptors or threads is told apart from a
// server that does not exist.
static void StartFailed(TQueryRequest& r, const TServerObject& server) {
  if (!server.StartError().empty()) r.AddLine("reason=" + server.StartError());
  r.Error("unable to initialize server");
}

void TTCPQuery::CmdServerStart(TQueryRequest& r) {
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  if (ServerList->FindServer(*id)) return r.Error("server is running");
  if (!ServerRowExists(r, *storage_, r.Params[0])) return;
  auto server = std::make_unique<TServerObject>(storage_);
  bool started = false;
  try {
    started = server->Start(*id, 0);
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "serverstart Exception: " + DescribeException(e));
  }
  if (!started) return StartFailed(r, *server);
  ServerList->Adopt(std::move(server));
  RefreshServers(r.Session);
  r.WaitAfterMs = 1000;
  r.Ok();
}

void TTCPQuery::CmdServerStop(TQueryRequest& r) {
  TQuerySession& s = r.Session;
  if (!s.Login) return r.Error("not logged in");
  TServerObject* server = ServerFromSelectionOrParam(r);
  if (!server) return r.Error("unable to initialize server");
  if (!s.IsSuper()) return r.Error("invalid permissions");
  // The server pointer is not used after this call. The selection and SessionServerID are cleared
  // and the session's servers refreshed before the reply, so the session does not go on referring
  // to the stopped server.
  ServerList->StopServer(server->ServerID);
  r.Select(nullptr);
  s.SessionServerID = 0;
  RefreshServers(s);
  r.WaitAfterMs = 2000;
  r.Ok();
}

void TTCPQuery::CmdServerAdd(TQueryRequest& r) {
  const auto port = ParseQueryNumber(r.Params[0]);
  // A UDP port is 1 to 65535; anything else would be stored as typed but
  // bound modulo 65536.
  if (!port || *port < 1 || *port > 65535) return r.Error("invalid number format");
  if (!ServerList->ServersOnPort(static_cast<int>(*port)).empty()) return r.Error("port already in use");
  auto server = std::make_unique<TServerObject>(storage_);
  bool started = false;
  try {
    if (ServerPortInUse(*storage_, *port)) return r.Error("port already in use");
    started = server->Start(0, *port);
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "TCPQUERY", "serveradd Exception: " + DescribeException(e));
  }
  if (!started) {
    const std::string reason = server->StartError();
    // The start wrote the new server's row (active), its six permission
    // rows and, from its listener, a default channel before the port could
    // not be bound; left behind, that server would be tried at every start
    // of the process.
    if (const int32_t id = server->ServerID; id != 0) {
      server.reset();
      try {
        DeleteServerRecord(*storage_, id);
      } catch (const std::exception& e) {
        Log(LMTERROR, LMDALL, "TCPQUERY", "serveradd Exception: " + DescribeException(e));
      }
    }
    if (!reason.empty()) r.AddLine("reason=" + reason);
    return r.Error("unable to initialize server");
  }
  TServerObject* added = server.get();
  ServerList->Adopt(std::move(server));
  RefreshServers(r.Session);
  r.Select(added);
  r.Ok();
}

void TTCPQuery::CmdServerDel(TQueryRequest& r) {
  if (ServerList->FindServerByText(r.Params[0])) return r.Error("server is running");
  if (!ServerRowExists(r, *storage_, r.Params[0])) return;
  const auto id = ParseQueryNumber(r.Params[0]);
  if (!id) return r.Error("invalid number format");
  DeleteServerRecord(*storage_, *id);
  r.Ok();
}

void TTCPQuery::CmdServerSet(TQueryRequest& r) {
  TServerObject& server = *r.Server;
  const std::string key = Lower(r.Params[0]);
  const std::string& value = r.Params[1];
  bool known = true;
  if (key == "server_clan_server") {
    const bool wasClan = server.IsClanServer();
    const bool clan = value == "1";
    server.ServerFlags = clan ? (kServerFlagClan | kServerFlagStarted) : (kServerFlagPublic | kServerFlagStarted);
    if (wasClan != clan) server.ServerTypeChanged = true;
  } else if (key == "server_maxusers") {
    const auto n = ParseQueryNumber(value);
    // The maximum is a u16 everywhere it goes (record, packets): refuse what
    // would wrap rather than store something else than was asked.
    if (!n || *n < 0 || *n > 65535) return r.Error("invalid number format");
    server.MaxUsers = static_cast<uint16_t>(*n);
  } else if (key == "server_password") {
    server.ServerPassword = value == "#CLEAR#" ? std::string() : value.substr(0, 29);
  } else if (key == "server_name") {
    server.ServerName = JoinParams(r.Params, 1).substr(0, 29);
  } else if (key == "server_welcomemessage") {
    server.WelcomeMessage = JoinParams(r.Params, 1).substr(0, 255);
  } else if (key == "server_webpost_posturl") {
    server.WebPostURL = value.substr(0, 255);
  } else if (key == "server_webpost_linkurl") {
    server.WebLinkURL = value.substr(0, 255);
  } else {
    known = false;
    for (int i = 0; i < kCodecCount; ++i)
      if (key == CodecTable()[static_cast<size_t>(i)].QueryKey) {
        server.AllowedCodecs[i] = value == "1";
        known = true;
      }
  }
  if (!known) return r.Error("error");
  server.SaveServerSettings();
  ReplyExternal(r, TNotifyChangedServerProperties{});
}

void TTCPQuery::CmdDbServerList(TQueryRequest& r) {
  struct TServerRow {
    int32_t ID;
    std::string Port, Name;
  };
  // Read first, then looked up in the server list: the list's lock comes
  // before the storage lock, never inside it.
  const std::vector<TServerRow> rows = TScript(*storage_, "read_servers.sql").Rows([](const TStorageRow& row) {
    // The fields are copied into a plain struct, so the lines below can be built without going
    // back to the storage.
    return TServerRow{row.FieldByName("i_server_id").AsInteger(), row.FieldByName("i_server_udpport").AsString(),
                      row.FieldByName("s_server_name").AsString()};
  });
  if (rows.empty()) return r.Error("no data available");
  r.AddLine("id\tudpport\tname\tstatus");
  for (const TServerRow& row : rows)
    r.AddLine(Num(row.ID) + "\t" + row.Port + "\t\"" + row.Name + "\"\t" + (ServerList->FindServer(row.ID) ? "1" : "0") +
              "\t");
  r.Ok();
}

void TTCPQuery::CmdGlobalSet(TQueryRequest& r) {
  const std::string key = Lower(r.Params[0]);
  const std::string value = JoinParams(r.Params, 1);
  if (key == "hoster_gfx_url")
    Settings.GFXURL = value.substr(0, 255);
  else if (key == "allowedclientnamechars")
    Settings.AllowedClientNameChars = value;
  else if (key == "disallowedclientnamechars")
    Settings.DisAllowedClientNameChars = value;
  else
    return r.Error("error");
  SaveBasicSettings();
  r.Ok();
}

void TTCPQuery::CmdRehash(TQueryRequest& r) {
  r.Server->RunExternalCommand(TNotifyChangedServerProperties{}, 5000);
  r.Ok();
}

void TTCPQuery::CmdCheckServerOk(TQueryRequest& r) {
  int32_t result = 0;
  try {
    result = r.Server->RunExternalCommand(TCheckServerOK{}, 1500);
  } catch (const std::exception&) {
    result = 0;
  }
  if (result == kCheckServerOKResult)
    r.Ok();
  else
    r.Error("server looks dead");
}

void TTCPQuery::CmdLog(TQueryRequest& r) {
  // The default applies unless exactly one parameter is given; with two or more the count stays at
  // 30.
  int32_t count = 30;
  if (r.Params.size() == 1) {
    const auto n = ParseQueryNumber(r.Params[0]);
    if (!n) return r.Error("invalid number format");
    count = *n;
  }
  std::vector<std::string> kept;
  const bool opened = ReadLogBackwards(Paths.LogPath, [&](const std::string& line) {
    // Needed for a count of zero or less, where the first line would otherwise be kept before the
    // limit is tested.
    if (static_cast<int64_t>(kept.size()) >= count) return false;
    kept.push_back(line);
    // Answering false as soon as the count is reached saves reading the older part of the file.
    // With a count of 2, the first line gives 1 < 2 and goes on, the second gives 2 < 2 and stops.
    return static_cast<int64_t>(kept.size()) < count;
  });
  if (!opened) return r.Error("error");
  // The lines were gathered newest first; walking backwards puts them in the order of the file.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) r.AddLine(*it);
  r.Ok();
}

void TTCPQuery::CmdLogFind(TQueryRequest& r) {
  const std::string needle = Lower(JoinParams(r.Params, 0));
  std::vector<std::string> kept;
  const bool opened = ReadLogBackwards(Paths.LogPath, [&](const std::string& line) {
    if (Lower(line).find(needle) != std::string::npos) kept.push_back(line);
    return true;
  });
  if (!opened) return r.Error("error");
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) r.AddLine(*it);
  r.Ok();
}

void TTCPQuery::CmdLogMark(TQueryRequest& r) {
  LogFmt(LMTALL, LMDINFO, "Info", "*remark by %1* %2", {r.Session.Login->LoginName.str(), JoinParams(r.Params, 0)});
  r.Ok();
}

// The body of "msg" without its final "OK" (shared with "msgall"); the
// text has at least one word.
void TTCPQuery::SendServerMessage(TQueryRequest& r) {
  std::string text = JoinParamsTrailing(r.Params, 0);
  std::string sender;
  if (text[0] == '@')
    text.erase(0, 1);
  else
    sender = ("telnet." + r.Session.Login->LoginName.str()).substr(0, 29);
  TServerObject& server = *r.Server;
  TClientsLock lock(*server.Clients());
  TMultiList<TClient>& players = server.Clients()->Players;
  for (size_t i = 0; i < players.Count(); ++i) {
    try {
      QueueTextMessage(*server.PacketBuffer(), *players.Item(i), 0, sender, text);
    } catch (const std::exception&) {
      // A player whose connection is closing simply misses the message.
    }
  }
}

void TTCPQuery::CmdMsg(TQueryRequest& r) {
  SendServerMessage(r);
  r.Ok();
}

void TTCPQuery::CmdMsgAll(TQueryRequest& r) {
  // Each running server in turn is the one the message goes to. Without a
  // text, each server's turn is answered with the error, and the whole
  // with "OK" still.
  TServerObject* selected = r.Server;
  for (TServerObject* server : r.Session.Servers) {
    if (!ServerUsable(server)) continue;
    r.Server = server;
    if (r.Params.empty())
      r.Error("invalid paramcount");
    else
      SendServerMessage(r);
  }
  r.Server = selected;
  r.Ok();
}

void TTCPQuery::CmdLc(TQueryRequest& r) {
  r.AddLine("login_name\tserver_id\tssa\tsa\tip\tlast_command");
  server_.ForEachConnection([&](const TQueryConnection& c) {
    if (!c.HasSession()) return;
    const TQuerySessionView v = c.View();
    r.AddLine("\"" + (v.LoggedIn ? v.LoginName : std::string("<not_logged_in>")) + "\"\t" +
              Num(v.SessionServerID) + "\t" + (v.SuperAdmin ? "1" : "0") + "\t" + (v.ServerAdmin ? "1" : "0") +
              "\t\"" + c.PeerIP() + "\"\t\"" + v.LastCommand + "\"");
  });
  r.Ok();
}

void TTCPQuery::CmdSql(TQueryRequest& r) {
  // Running what the super administrator typed is the purpose of this
  // command; it is reachable only after a super administrator login. Its
  // errors are answered in its own way: the error line, then "error".
  TStorageFailureWatch ownErrors;
  TScript script(*storage_);
  try {
    script.SetStatement(JoinParams(r.Params, 0));
    TStorageContainerPtr rows = script.Open();
    std::string text;
    if (rows)
      for (rows->First(); !rows->Eof(); rows->Next()) {
        const TStorageRow& row = rows->CurrentRow();
        for (size_t i = 0; i < row.FieldCount(); ++i) {
          const TCustomStorageField& f = row.Field(i);
          text += f.FieldName() + "=\"" + f.AsString() + "\"\t";
        }
        text += kCRLF;
      }
    script.SetStatement("");
    r.Reply += text;
    r.Ok();
  } catch (const std::exception& e) {
    script.SetStatement("");
    r.AddLine(e.what());
    r.Error("error");
  }
}

}  // namespace vx
