#include "web/web_commands.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/byte_io.h"
#include "base/errors.h"
#include "base/result_codes.h"
#include "base/text.h"
#include "model/channel.h"
#include "model/client.h"
#include "process/ini_file.h"
#include "process/log.h"
#include "process/settings.h"
#include "storage/custom_storage.h"
#include "storage/record_operations.h"
#include "storage/storage_fields.h"
#include "vserver/external_command.h"
#include "vserver/server_bans.h"
#include "vserver/server_list.h"
#include "vserver/server_object.h"
#include "web/live_pages.h"
#include "web/live_server.h"
#include "web/template_data.h"
#include "web/templates.h"
#include "web/web_front_text.h"
#include "web/web_interface.h"
#include "web/web_request.h"
#include "web/web_session.h"

namespace vx {

namespace {

// The answers' fixed texts.
constexpr const char* kErrorTitle = "error occured";
constexpr const char* kOKTitle = "operation successfully";
constexpr const char* kChoiceTitle = "please choose";
constexpr const char* kNoRights = "invalid permissions";
constexpr const char* kPasswordsDiffer = "the passwords dont match";
constexpr const char* kEmptyPassword = "empty password";
constexpr const char* kEmptyUsername = "empty username";
constexpr const char* kNameTaken = "a user with name already exists";
constexpr const char* kPortTaken = "there is already an server with the same udpport";
constexpr const char* kConfigChanged = "server config has been changed";
constexpr const char* kBanListFull = "maximal record count reached";
constexpr const char* kFailed = "error";
// Our own text for an action on the players of a server that does not run.
constexpr const char* kNotRunning = "the server is not running";
// Our own texts where a value the records cannot hold is refused.
constexpr const char* kBadPort = "the udpport must be a number from 1 to 65535";
constexpr const char* kBadMaxUsers = "the maximum of users must be a number from 0 to 65535";
// Our own texts for a permission form that does not belong to the group the
// session showed last: nothing is saved then.
constexpr const char* kNoPermissionGroup = "no permission group is open, please open the group's page again";
constexpr const char* kStalePermissionPage =
    "this permission page is out of date (another group's page was opened since), please open it again";

// How long a command waits for the listener of a running server.
constexpr int64_t kPermissionsWaitMs = 5500;
constexpr int64_t kSettingsWaitMs = 1500;

void Error(TWebCommands::TCall& c, const std::string& text) { DisplayError(c.Page, kErrorTitle, text, "index.html"); }
void OK(TWebCommands::TCall& c, const std::string& text, const std::string& url) {
  DisplayOK(c.Page, kOKTitle, text, url);
}
// The "yes" link runs a command, so it carries the session's token like
// every command link of the pages.
void Choice(TWebCommands::TCall& c, const std::string& text, const std::string& yesURL) {
  const std::string url = yesURL + (yesURL.find('?') == std::string::npos ? "?" : "&") + kCommandTokenField + "=" +
                          c.Session.CommandToken();
  DisplayChoice(c.Page, kChoiceTitle, text, url, "index.html", "yes", "no");
}

// "%1" (and "%2") of a fixed text replaced in one pass, so a value that
// itself holds "%2" stays as it is.
std::string Fill(const std::string& templ, const std::string& a, const std::string& b = "") {
  std::string out;
  for (size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '%' && i + 1 < templ.size() && (templ[i + 1] == '1' || templ[i + 1] == '2')) {
      out += templ[i + 1] == '1' ? a : b;
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

void LogServerAdmin(const char* templ, const std::string& by, const std::string& whom) {
  if (Settings.LogServerAdmin) Log(LMTALL, LMDINFO, "SALog", Fill(templ, by, whom));
}

// Where the OK box of a server command leads back to: the page of this
// site the form came from, as its path. Without a Referer, with one of
// another site, or when it is a box page (the question that led to a
// deletion), the overview.
std::string BackURL(const TWebInterface& front, const TWebRequest& request) {
  const std::string back = front.OwnPathOf(request, request.Referer());
  if (back.empty()) return "index.html";
  const std::string path = Lower(back.substr(0, back.find_first_of("?#")));
  const size_t slash = path.find_last_of('/');
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  for (const char* box : {"error_box.html", "ok_box.html", "choice_box.html"})
    if (file == box) return "index.html";
  return back;
}

// A number that must fit a record's u16 field (ports, player maximums).
bool InRange(int32_t v, int32_t low, int32_t high) { return v >= low && v <= high; }

std::optional<TUserGroup> GroupByName(const std::string& name) {
  for (int g = 0; g < kUserGroupCount; ++g)
    if (EqualsNoCase(name, UserGroupName(static_cast<TUserGroup>(g)))) return static_cast<TUserGroup>(g);
  return std::nullopt;
}

TServerSettingsRecord RecordOf(const ServerSettings& s) {
  TServerSettingsRecord r;
  r.ServerID = s.ServerID;
  r.MaxUsers = s.MaxUsers;
  r.UDPPort = s.UDPPort;
  r.ClanServer = (s.ServerFlags & kServerFlagClan) != 0;
  for (int n = 0; n < kCodecCount; ++n)
    r.AllowedCodecs[static_cast<size_t>(n)] = s.AllowedCodecs[static_cast<size_t>(n)];
  r.Name = s.ServerName;
  r.WelcomeMessage = s.WelcomeMessage;
  r.Password = s.ServerPassword;
  r.WebPostURL = s.WebPostURL;
  r.WebLinkURL = s.WebLinkURL;
  return r;
}

// The flags a server type field asks for: 5 (clan) for "1", 6 (public) for
// "2", none for anything else.
std::optional<uint16_t> FlagsOfType(const std::string& type) {
  if (type == "1") return static_cast<uint16_t>(kServerFlagClan | kServerFlagStarted);
  if (type == "2") return static_cast<uint16_t>(kServerFlagPublic | kServerFlagStarted);
  return std::nullopt;
}

void ReadCodecFields(const TWebCommands::TCall& c, ServerSettings& s) {
  for (int n = 0; n < kCodecCount; ++n) s.AllowedCodecs[static_cast<size_t>(n)] = c.Field(CodecTable()[static_cast<size_t>(n)].FormField) == "1";
}

}  // namespace

int32_t WebFieldToInt(const std::string& text) {
  long long v = 0;
  if (!ParseConfigInteger(text, v) || v < INT32_MIN || v > INT32_MAX)
    throw EConvertError("'" + text + "' is not a valid integer value");
  return static_cast<int32_t>(v);
}

std::string TWebCommands::TCall::Field(const char* name) const { return Request.Param(name); }
bool TWebCommands::TCall::SuperAdmin() const { return Session.Get("superadmin") == "1"; }

// ---------------------------------------------------------------------------
// The dispatch table

const std::vector<TWebCommands::TCommand>& TWebCommands::Table() {
  using T = TWebCommands;
  constexpr auto Super = TScope::SuperAdmin;
  constexpr auto Server = TScope::SelectedServer;
  constexpr int InHandler = kRightInHandler;
  // "LOGIN.VXCMD" and "LOGOUT.VXCMD", open to anybody, are the front's.
  static const std::vector<TCommand> kTable = {
      {"SETTINGS_BASIC.VXCMD", &T::SettingsBasic, Super, InHandler, false},
      {"ASK_DELETE_SCLIENT.VXCMD", &T::AskDeleteSuperClient, Super, InHandler, false},
      {"DELETE_SCLIENT.VXCMD", &T::DeleteSuperClient, Super, InHandler, false},
      {"ADD_SCLIENT.VXCMD", &T::AddSuperClient, Super, InHandler, false},
      {"EDIT_SCLIENT.VXCMD", &T::EditSuperClient, Super, InHandler, false},
      {"SELECT_SERVER.VXCMD", &T::SelectServer, Super, InHandler, false},
      {"ADD_SERVER.VXCMD", &T::AddServer, Super, InHandler, false},
      {"STOP_SERVER.VXCMD", &T::StopServer, Super, InHandler, true},
      {"ASK_DELETE_SERVER.VXCMD", &T::AskDeleteServer, Super, InHandler, true},
      {"DELETE_SERVER.VXCMD", &T::DeleteServer, Super, InHandler, true},
      {"START_SERVER.VXCMD", &T::StartServer, Super, InHandler, true},
      {"PERMISSIONS_SERVER.VXCMD", &T::PermissionsServer, Server, upAdminSetServerPermissions, true},
      {"SETTINGS_SERVER.VXCMD", &T::SettingsServer, Server, InHandler, true},
      {"ASK_DELETE_CLIENT.VXCMD", &T::AskDeleteClient, Server, InHandler, false},
      {"DELETE_CLIENT.VXCMD", &T::DeleteClient, Server, InHandler, false},
      {"ADD_CLIENT.VXCMD", &T::AddClient, Server, upAdminRegisterPlayer, false},
      {"EDIT_CLIENT.VXCMD", &T::EditClient, Server, InHandler, false},
      // The live server. The rights are those of the matching query
      // commands: "mptc", "kick" and the voice kick from the channel what
      // the groups grant, "msgu", "banplayer", the ban list and
      // "channelset" a super administrator's only.
      {"PLAYER_MESSAGE.VXCMD", &T::PlayerMessage, Server, InHandler, true},
      {"PLAYER_MOVE.VXCMD", &T::PlayerMove, Server, upAdminMovePlayer, true},
      {"PLAYER_KICK.VXCMD", &T::PlayerKick, Server, upKickPlayerFromServer, true},
      {"PLAYER_KICK_CHANNEL.VXCMD", &T::PlayerKickChannel, Server, upKickPlayerFromChannel, true},
      {"PLAYER_BAN.VXCMD", &T::PlayerBan, Server, InHandler, true},
      {"BAN_ADD.VXCMD", &T::BanAdd, Server, InHandler, true},
      {"BAN_DELETE.VXCMD", &T::BanDelete, Server, InHandler, true},
      {"BAN_CLEAR.VXCMD", &T::BanClear, Server, InHandler, true},
      {"CHANNEL_SET.VXCMD", &T::ChannelSet, Server, InHandler, true},
      // Channels change as the voice commands change them: the listener
      // checks the rights, as it checks a player's.
      {"CHANNEL_CREATE.VXCMD", &T::ChannelCreate, Server, InHandler, true},
      {"CHANNEL_EDIT.VXCMD", &T::ChannelEdit, Server, InHandler, true},
      {"CHANNEL_DELETE.VXCMD", &T::ChannelDelete, Server, InHandler, true},
      // Read-only, but behind the token like every command, so that no
      // other site can read the players or the channels through the
      // session's cookie.
      {"PLAYERS_JSON.VXCMD", &T::PlayersJson, Server, InHandler, true},
      {"CHANNELS_JSON.VXCMD", &T::ChannelsJson, Server, InHandler, true},
  };
  return kTable;
}

TWebCommands::TWebCommands(TWebInterface& front, TCustomStorage& storage, TServerList* servers)
    : front_(front), storage_(storage), servers_(servers) {}

void TWebCommands::Run(const std::string& command, TWebRequest& request, TWebResponse& response) {
  if (!request.Session) return;
  const auto& table = Table();
  const auto found = std::find_if(table.begin(), table.end(), [&](const TCommand& r) { return command == r.Name; });
  const TCommand* row = found == table.end() ? nullptr : &*found;

  std::unique_lock<TRecursiveMutex> listLock;
  if (row && row->UsesServers && servers_) listLock = std::unique_lock<TRecursiveMutex>(servers_->Lock());

  TCall c{request, response, TFrontPageRequest(front_, request, response), *request.Session, {}, nullptr};
  const bool loggedIn = c.Session.Get("LOGGEDIN") == "1";
  if (row && row->Scope == TScope::SuperAdmin) {
    if (loggedIn && c.SuperAdmin()) return (this->*row->Run)(c);
    row = nullptr;  // for anybody else it names no command
  }

  // Everything else works on the selected server.
  if (!loggedIn || !LoadSelectedServer(c)) return Error(c, "your selected server is invalid");
  if (!row) return;
  if (row->UsesServers && servers_) {
    TServerObject* server = servers_->FindServerByText(c.Session.Get("serverid"));
    if (server && server->Running && server->ServerID == c.Settings.ServerID) c.Running = server;
  }
  if (row->Right != kRightInHandler && !Allowed(c, row->Right)) return Error(c, kNoRights);
  (this->*row->Run)(c);
}

bool TWebCommands::LoadSelectedServer(TCall& c) {
  const std::string id = c.Session.Get("serverid");
  if (id.empty()) return false;
  try {
    c.Settings = front_.GetServerSettings(c.Session, WebFieldToInt(id));
  } catch (const std::exception&) {
    return false;
  }
  return c.Settings.ServerID != 0;
}

bool TWebCommands::Allowed(TCall& c, int right) {
  return front_.HasWebPermission(static_cast<TUserPermissions>(right), c.Settings.GroupPermissions, c.Request);
}

bool TWebCommands::OwnAccount(TCall& c, int32_t serverID, int32_t accountID, bool* exists) {
  const std::optional<TAccount> account = _DBLoadUser(storage_, serverID, accountID);
  if (exists) *exists = account.has_value();
  if (!account) return false;
  return account->LoginName.str() == CutText(c.Session.Get("username"), 29);
}

void TWebCommands::NotifyRunningServer(TServerObject& server, int64_t waitMs) {
  // A listener that does not answer in time still applies the change when
  // it gets to it; the settings are stored either way.
  server.RunExternalCommand(TNotifyChangedServerProperties{}, waitMs);
}

// ---------------------------------------------------------------------------
// Super administrators: process settings and super-admin accounts

void TWebCommands::SettingsBasic(TCall& c) {
  // The country is the one field without a fallback: it is read before
  // anything changes, so a form it ends leaves every setting as it was.
  const int32_t country = WebFieldToInt(c.Field("basic_country"));
  Settings.AdminEmail = CutText(c.Field("BASIC_ADMINEMAIL"), 255);
  Settings.ISPLinkURL = CutText(c.Field("BASIC_ISPLINKURL"), 255);
  Settings.ISPName = CutText(c.Field("BASIC_ISPNAME"), 29);
  Settings.ISPCountryNumber = country;
  Settings.PostURL = CutText(c.Field("WEBPOST_POSTURL"), 255);
  Settings.WebPostEnabled = c.Field("WEBPOST_ENABLED") == "1";
  Settings.ListPublic = c.Field("BASIC_LISTPUBLIC") == "1";
  // The flood settings in turn; the first that is not a number ends the
  // two, an empty one is left as it is.
  for (auto [field, setting] : {std::pair{"SPAM_MAXCOMMANDS", &Settings.SpamMaxCommands},
                                std::pair{"SPAM_INSECONDS", &Settings.SpamInSeconds}}) {
    const std::string text = c.Field(field);
    if (text.empty()) continue;
    long long v = 0;
    if (!ParseConfigInteger(text, v) || v < INT_MIN || v > INT_MAX) break;
    *setting = static_cast<int>(v);
  }
  SaveBasicSettings();
  c.Response.Redirect("index.html");
}

void TWebCommands::AskDeleteSuperClient(TCall& c) {
  const std::string client = c.Field("CLIENT");
  c.Session.Set("CLIENT_TO_DELETE", c.Field("CLIENTID"));
  Choice(c, Fill("you really want do delete %1", client), "DELETE_SCLIENT.VXCMD?client=" + UrlEncodeValue(client));
}

void TWebCommands::DeleteSuperClient(TCall& c) {
  // Always the account of the question, never an id of this request.
  const int32_t id = WebFieldToInt(c.Session.Get("CLIENT_TO_DELETE"));
  _DBDeleteUser(storage_, 0, id);
  OK(c, "user deleted", "index.html");
  c.Session.Remove("CLIENT_TO_DELETE");
}

void TWebCommands::AddSuperClient(TCall& c) {
  const std::string name = c.Field("CLIENTLOGINNAME");
  const std::string pw1 = c.Field("CLIENTPW1");
  // Every check runs; the last one that fails is the answer.
  const char* error = nullptr;
  if (pw1 != c.Field("CLIENTPW2")) error = kPasswordsDiffer;
  if (Trim(pw1).empty()) error = kEmptyPassword;
  if (Trim(name).empty()) error = kEmptyUsername;
  if (DBLoadUser(storage_, 0, CutText(name, 29))) error = kNameTaken;
  if (error) return Error(c, error);

  TAccount account;
  account.LoginName = CutText(name, 29);
  account.Password = CutText(pw1, 29);
  account.ServerAdmin = true;
  const int32_t result = DBAddUser(storage_, 0, &account);
  // The name may have been taken meanwhile, or the account not written.
  if (result != 0) return Error(c, kNameTaken);
  OK(c, Fill("the user %1 was added to server", name), "index.html");
  LogServerAdmin("web : superserveradmin created by [LoginName: %1] for [LoginName: %2]", c.Session.Get("username"),
                 name);
}

void TWebCommands::EditSuperClient(TCall& c) {
  std::optional<TAccount> account = _DBLoadUser(storage_, 0, WebFieldToInt(c.Field("CLIENTID")));
  if (!account) return OK(c, Fill("the user %1 was edited", c.Field("CLIENT")), "index.html");
  const std::string pw1 = c.Field("CLIENTPW1");
  if (Trim(pw1).empty()) return Error(c, kEmptyPassword);
  const bool matched = pw1 == c.Field("CLIENTPW2");
  const bool own = account->LoginName.str() == CutText(c.Session.Get("username"), 29);
  // A record read from the database carries no password: saved as it is,
  // the account keeps the one it has.
  if (matched) account->Password = CutText(pw1, 29);
  DBSaveUser(storage_, 0, &*account);
  if (!matched) return Error(c, kPasswordsDiffer);
  // The acting session stays valid with its new password.
  if (own) front_.RememberSessionPassword(c.Session, pw1);
  OK(c, Fill("the user %1 was edited", c.Field("CLIENT")), "index.html");
}

// ---------------------------------------------------------------------------
// Super administrators: servers

void TWebCommands::SelectServer(TCall& c) {
  c.Session.Set("serverid", c.Field("serverid"));
  c.Response.Redirect("index.html");
}

void TWebCommands::AddServer(TCall& c) {
  const int32_t port = WebFieldToInt(c.Field("SERVERUDPPORT"));
  // A port outside 1..65535 would be stored as typed but bound modulo 65536.
  if (!InRange(port, 1, 65535)) return Error(c, kBadPort);

  ServerSettings s;
  s.UDPPort = port;
  s.ServerName = CutText(c.Field("SERVERNAME"), 29);
  s.WelcomeMessage = CutText(c.Field("SERVERWELCOMEMESSAGE"), 255);
  long long maxUsers = 0;
  if (!ParseConfigInteger(c.Field("SERVERMAXUSERS"), maxUsers)) maxUsers = 0;
  s.MaxUsers = static_cast<int32_t>(std::clamp<long long>(maxUsers, INT32_MIN, INT32_MAX));
  s.ServerPassword = CutText(Trim(c.Field("SERVERPASSWORD")), 29);
  s.ServerFlags = FlagsOfType(c.Field("SERVERTYPE")).value_or(0);
  ReadCodecFields(c, s);
  s.WebLinkURL = CutText(Trim(c.Field("SERVERWEBPOSTLINKURL")), 255);
  s.WebPostURL = CutText(Trim(c.Field("SERVERWEBPOSTPOSTURL")), 255);
  s.GroupPermissions = DefaultGroupPermissions();

  {
    // One lock from the port check to the last write, so two forms cannot
    // both take the same port.
    TStorageLock lock(storage_);
    if (ServerPortInUse(storage_, port)) return Error(c, kPortTaken);
    // The running server keeps its maximum in 16 bits.
    if (!InRange(s.MaxUsers, 0, 65535)) return Error(c, kBadMaxUsers);
    s.ServerID = NewServerRecord(storage_, port);
    if (s.ServerID <= 0) throw EDB("the new server record was not written");
    try {
      for (int g = 0; g < kUserGroupCount; ++g)
        WriteGroupPermissions(&storage_, s.ServerID, UserGroupKey(static_cast<TUserGroup>(g)),
                              s.GroupPermissions[static_cast<size_t>(g)]);
      SaveServerSettings(storage_, RecordOf(s));
    } catch (...) {
      // Half a server (a row without its permissions or settings) would be
      // started at the next start of the process: nothing of it stays.
      try {
        DeleteServerRecord(storage_, s.ServerID);
      } catch (const std::exception& e) {
        Log(LMTERROR, LMDALL, "WEBINTERFACE", "Progress_COMMAND Exception: " + DescribeException(e));
      }
      throw;
    }
  }
  // The session's lock is never taken while the storage's is held.
  TWebInterface::MarkSettingsStale(c.Session);
  OK(c, kConfigChanged, BackURL(front_, c.Request));
}

void TWebCommands::StopServer(TCall& c) {
  const int32_t id = WebFieldToInt(c.Field("serverid"));
  if (!servers_ || !servers_->FindServer(id)) return Error(c, "server has been NOT stopped");
  try {
    servers_->StopServer(id);
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "WEBINTERFACE", "Progress_COMMAND Exception: " + DescribeException(e));
    return Error(c, "server has been NOT stopped");
  }
  OK(c, "server has been stopped", BackURL(front_, c.Request));
}

void TWebCommands::AskDeleteServer(TCall& c) {
  const std::string field = c.Field("serverid");
  const int32_t id = WebFieldToInt(field);
  if (servers_ && servers_->FindServer(id)) return Error(c, "server is running, cant delete it");
  c.Session.Set("SERVER_TO_DELETE", field);
  Choice(c, Fill("you really want do delete server %1", field),
         "DELETE_SERVER.VXCMD?serverid=" + UrlEncodeValue(field));
}

void TWebCommands::DeleteServer(TCall& c) {
  // Always the server of the question, never an id of this request.
  const int32_t id = WebFieldToInt(c.Session.Get("SERVER_TO_DELETE"));
  if (servers_ && servers_->FindServer(id)) return Error(c, "server is running, cant delete it");
  DeleteServerRecord(storage_, id);
  TWebInterface::MarkSettingsStale(c.Session);
  OK(c, "server was deleted", BackURL(front_, c.Request));
}

void TWebCommands::StartServer(TCall& c) {
  const std::string field = c.Field("serverid");
  const int32_t id = WebFieldToInt(field);
  // Id 0 would make Start create a new server instead of starting one.
  if (id <= 0 || !servers_ || servers_->FindServer(id)) return Error(c, "server has been NOT started");
  auto server = std::make_unique<TServerObject>(&storage_);
  bool started = false;
  try {
    started = server->Start(id, 0);
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "WEBINTERFACE", "Progress_COMMAND Exception: " + DescribeException(e));
  }
  // The object goes with `server`; a socket or thread it could not get is
  // named.
  if (!started)
    return Error(c, server->StartError().empty() ? std::string("server has been NOT started")
                                                 : "server has been NOT started: " + server->StartError());
  servers_->Adopt(std::move(server));
  c.Session.Set("serverid", field);
  OK(c, "server has been started", BackURL(front_, c.Request));
}

// ---------------------------------------------------------------------------
// The selected server

void TWebCommands::PermissionsServer(TCall& c) {
  // The group of the permission page this session showed last.
  const std::optional<TUserGroup> group = GroupByName(c.Session.Get("permissiongroup"));
  if (!group) return Error(c, kNoPermissionGroup);
  // Each group's form names its group; a form from a page shown before
  // another group's page (a second tab) would otherwise be saved as the
  // later group's rights.
  const std::string formGroup = c.Field("permissiongroup");
  if (!formGroup.empty() && !EqualsNoCase(formGroup, UserGroupName(*group)))
    return Error(c, kStalePermissionPage);

  // Every member the group can hold is set by its field: what the page does
  // not offer ends up not granted.
  const std::string prefix = std::string(UserGroupName(*group)) + "_up";
  TPermissionSet set;
  for (const TPermissionInfo& p : PermissionTable()) set.Set(p.Permission, c.Field((prefix + p.Name).c_str()) == "1");

  c.Session.Remove("permissiongroup");
  // Only this group is written: the other sets of the cached copy may be
  // older than what another administrator saved meanwhile.
  WriteGroupPermissions(&storage_, c.Settings.ServerID, UserGroupKey(*group), set);
  TWebInterface::MarkSettingsStale(c.Session);

  if (c.Running) {
    TGroupPermissions groups = c.Running->GetGroupPermissions();
    groups[*group] = set;
    c.Running->SetGroupPermissions(groups);
    NotifyRunningServer(*c.Running, kPermissionsWaitMs);
  }
  OK(c, kConfigChanged, BackURL(front_, c.Request));
}

void TWebCommands::SettingsServer(TCall& c) {
  const ServerSettings& current = c.Settings;
  const bool super = c.SuperAdmin();
  ServerSettings s = current;

  // The port and the player maximum: a super administrator's only.
  if (super) {
    const int32_t port = WebFieldToInt(c.Field("SERVERUDPPORT"));
    if (port != current.UDPPort) {
      if (c.Running) return Error(c, "if you want to edit udpport, please stop first the server");
      if (!InRange(port, 1, 65535)) return Error(c, kBadPort);
      if (ServerPortInUse(storage_, port)) return Error(c, kPortTaken);
    }
    s.UDPPort = port;
    s.MaxUsers = WebFieldToInt(c.Field("SERVERMAXUSERS"));
    if (s.MaxUsers != current.MaxUsers && !InRange(s.MaxUsers, 0, 65535)) return Error(c, kBadMaxUsers);
  }

  // Every right is checked before anything changes. Texts compare as they
  // would be stored.
  const std::string name = CutText(c.Field("SERVERNAME"), 29);
  const std::string welcome = CutText(c.Field("SERVERWELCOMEMESSAGE"), 255);
  const std::string password = CutText(c.Field("SERVERPASSWORD"), 29);
  const std::string type = c.Field("SERVERTYPE");
  const std::string linkURL = CutText(Trim(c.Field("SERVERWEBPOSTLINKURL")), 255);
  const std::string postURL = CutText(Trim(c.Field("SERVERWEBPOSTPOSTURL")), 255);
  const struct {
    bool Changed;
    int Right;  // kRightInHandler: super administrators only
  } checks[] = {
      {name != current.ServerName, upAdminEditServerName},
      {welcome != current.WelcomeMessage, upAdminEditServerWelcomeMessage},
      {password != current.ServerPassword, upAdminEditServerPassword},
      {s.MaxUsers != current.MaxUsers, kRightInHandler},
      {(type == "1" && (current.ServerFlags & kServerFlagPublic)) ||
           (type == "2" && (current.ServerFlags & kServerFlagClan)),
       upAdminEditServerType},
      {linkURL != current.WebLinkURL || postURL != current.WebPostURL, upAdminEditServerWebpostUrl},
  };
  for (const auto& check : checks) {
    if (!check.Changed) continue;
    if (check.Right == kRightInHandler ? !super : !Allowed(c, check.Right)) return Error(c, kNoRights);
  }

  s.ServerName = name;
  s.WelcomeMessage = welcome;
  s.ServerPassword = CutText(Trim(password), 29);
  if (const auto flags = FlagsOfType(type)) s.ServerFlags = *flags;
  if (super) ReadCodecFields(c, s);
  s.WebLinkURL = linkURL;
  s.WebPostURL = postURL;
  SaveServerSettings(storage_, RecordOf(s));
  TWebInterface::MarkSettingsStale(c.Session);

  if (TServerObject* server = c.Running) {
    server->ServerName = s.ServerName;
    server->WelcomeMessage = s.WelcomeMessage;
    server->MaxUsers = static_cast<uint16_t>(std::clamp(s.MaxUsers, 0, 65535));
    server->ServerPassword = s.ServerPassword;
    // Only the type comes from the form; the server's other flag bits stay.
    constexpr uint16_t kType = kServerFlagClan | kServerFlagPublic;
    const uint16_t before = server->ServerFlags;
    const uint16_t after = static_cast<uint16_t>((before & ~kType) | (s.ServerFlags & kType));
    // The listener sends the players the lists of the new type.
    if ((before ^ after) & kServerFlagClan) server->ServerTypeChanged = true;
    server->ServerFlags = after;
    for (int n = 0; n < kCodecCount; ++n)
      server->AllowedCodecs[static_cast<size_t>(n)] = s.AllowedCodecs[static_cast<size_t>(n)];
    server->WebPostURL = s.WebPostURL;
    // The link and the port take effect at the next start.
    NotifyRunningServer(*server, kSettingsWaitMs);
  }
  OK(c, kConfigChanged, BackURL(front_, c.Request));
}

void TWebCommands::AskDeleteClient(TCall& c) {
  const std::string idText = c.Field("CLIENTID");
  const int32_t id = WebFieldToInt(idText);
  if (!OwnAccount(c, c.Settings.ServerID, id) && !Allowed(c, upPrivilegePlayerDelete)) return Error(c, kNoRights);
  const std::string client = c.Field("CLIENT");
  c.Session.Set("CLIENT_TO_DELETE", idText);
  Choice(c, Fill("you really want do delete %1", client), "DELETE_CLIENT.VXCMD?client=" + UrlEncodeValue(client));
}

void TWebCommands::DeleteClient(TCall& c) {
  // Always the account of the question, never an id of this request.
  const int32_t id = WebFieldToInt(c.Session.Get("CLIENT_TO_DELETE"));
  if (!OwnAccount(c, c.Settings.ServerID, id) && !Allowed(c, upPrivilegePlayerDelete)) return Error(c, kNoRights);
  _DBDeleteUser(storage_, c.Settings.ServerID, id);
  OK(c, "user deleted", "index.html");
  c.Session.Remove("CLIENT_TO_DELETE");
}

void TWebCommands::AddClient(TCall& c) {
  const bool serverAdmin = c.Field("CLIENTSERVERADMIN") == "1";
  if (serverAdmin && !Allowed(c, upPrivilegeGrantSA)) return Error(c, kNoRights);
  const std::string name = c.Field("CLIENTLOGINNAME");
  const std::string pw1 = c.Field("CLIENTPW1");
  if (Trim(pw1).empty()) return Error(c, kEmptyPassword);
  if (Trim(name).empty()) return Error(c, kEmptyUsername);
  if (pw1 != c.Field("CLIENTPW2")) return Error(c, kPasswordsDiffer);
  if (DBLoadUser(storage_, c.Settings.ServerID, CutText(name, 29))) return Error(c, kNameTaken);

  TAccount account;
  account.LoginName = CutText(name, 29);
  account.Password = CutText(pw1, 29);
  account.ServerAdmin = serverAdmin;
  const int32_t result = DBAddUser(storage_, c.Settings.ServerID, &account);
  if (result != 0) return Error(c, kNameTaken);
  if (serverAdmin)
    LogServerAdmin("web : serveradmin created by [LoginName: %1] for [LoginName: %2]", c.Session.Get("username"), name);
  OK(c, Fill("the user %1 was added to server", name), "index.html");
}

void TWebCommands::EditClient(TCall& c) {
  const std::string pw1 = c.Field("CLIENTPW1");
  if (Trim(pw1).empty()) return Error(c, kEmptyPassword);
  const int32_t serverID = c.Settings.ServerID;
  std::optional<TAccount> account = _DBLoadUser(storage_, serverID, WebFieldToInt(c.Field("CLIENTID")));
  const bool own = account && account->LoginName.str() == CutText(c.Session.Get("username"), 29);
  const auto refuse = [&] { Error(c, kNoRights); };
  if (!Allowed(c, own ? upAdminChangeOwnPassword : upAdminChangeUserPassword)) return refuse();
  const std::string edited = Fill("the user %1 was edited", c.Field("CLIENT"));
  if (!account) return OK(c, edited, "index.html");

  const bool requested = c.Field("CLIENTSERVERADMIN") == "1";
  const bool isAdmin = account->ServerAdmin;
  const bool granting = !isAdmin && requested;
  const bool revoking = isAdmin && !requested;
  if (granting && !Allowed(c, upPrivilegeGrantSA)) return refuse();
  if (revoking && !Allowed(c, upPrivilegeRevokeSA)) return refuse();

  if (pw1 != c.Field("CLIENTPW2")) return Error(c, kPasswordsDiffer);
  account->Password = CutText(pw1, 29);
  const std::string login = account->LoginName.str();
  if (granting)
    LogServerAdmin("web : serveradmin granted by [LoginName: %1] for [LoginName: %2]", c.Session.Get("username"),
                   login);
  if (revoking)
    LogServerAdmin("web : serveradmin revoked by [LoginName: %1] for [LoginName: %2]", c.Session.Get("username"),
                   login);
  account->ServerAdmin = requested;
  DBSaveUser(storage_, serverID, &*account);
  if (own) front_.RememberSessionPassword(c.Session, pw1);
  OK(c, edited, "index.html");
}

// ---------------------------------------------------------------------------
// The players and bans of the selected running server

void TWebCommands::Answer(TCall& c, int32_t result, const std::string& done) {
  if (result == 0) return OK(c, done, BackURL(front_, c.Request));
  Error(c, ResultCodeText(result));
}

void TWebCommands::PlayerMessage(TCall& c) {
  if (!c.SuperAdmin()) return Error(c, kNoRights);
  if (!c.Running) return Error(c, kNotRunning);
  const int32_t id = WebFieldToInt(c.Field("playerid"));
  const std::string sender = CutText("web." + c.Session.Get("username"), 29);
  Answer(c, RunSendMessage(*c.Running, id, sender, CutText(c.Field("text"), 255)), "the message has been sent");
}

void TWebCommands::PlayerMove(TCall& c) {
  if (!c.Running) return Error(c, kNotRunning);
  const int32_t id = WebFieldToInt(c.Field("playerid"));
  const int32_t channel = WebFieldToInt(c.Field("channelid"));
  Answer(c, RunMove(*c.Running, id, channel), "the player has been moved");
}

void TWebCommands::PlayerKick(TCall& c) {
  if (!c.Running) return Error(c, kNotRunning);
  const int32_t id = WebFieldToInt(c.Field("playerid"));
  Answer(c, RunKick(*c.Running, id, CutText(c.Field("reason"), 255), CutText(c.Session.Get("username"), 29)),
         "the player has been kicked");
}

void TWebCommands::PlayerKickChannel(TCall& c) {
  if (!c.Running) return Error(c, kNotRunning);
  const int32_t id = WebFieldToInt(c.Field("playerid"));
  Answer(c,
         RunKickFromChannel(*c.Running, id, CutText(c.Field("reason"), 255), CutText(c.Session.Get("username"), 29),
                            c.SuperAdmin()),
         "the player has been kicked from the channel");
}

namespace {

void AnswerBan(TWebCommands::TCall& c, TBanStoreResult stored, const std::string& back) {
  switch (stored) {
    case TBanStoreResult::Stored:
      return OK(c, "the ban has been stored", back);
    case TBanStoreResult::Full:
      return Error(c, kBanListFull);
    case TBanStoreResult::Failed:
      return Error(c, kFailed);
  }
}

// The minutes of a ban form: empty for ever (0), like the query's.
int32_t BanMinutes(const TWebCommands::TCall& c) {
  const std::string text = Trim(c.Field("minutes"));
  return text.empty() ? 0 : WebFieldToInt(text);
}

// Who bans, and why when the form gives a reason: what "s_ban_by" stores.
std::string BanAuthorOf(const TWebCommands::TCall& c) {
  return BanAuthorText(CutText(c.Session.Get("username"), 29), CutText(Trim(c.Field("reason")), 255));
}

}  // namespace

void TWebCommands::PlayerBan(TCall& c) {
  if (!c.SuperAdmin()) return Error(c, kNoRights);
  if (!c.Running) return Error(c, kNotRunning);
  const int32_t id = WebFieldToInt(c.Field("playerid"));
  const int32_t minutes = BanMinutes(c);
  TBanStoreResult stored = TBanStoreResult::Failed;
  const int32_t result = RunBanPlayer(*c.Running, id, minutes, BanAuthorOf(c), stored);
  if (result != 0) return Error(c, ResultCodeText(result));
  AnswerBan(c, stored, BackURL(front_, c.Request));
}

void TWebCommands::BanAdd(TCall& c) {
  if (!c.SuperAdmin()) return Error(c, kNoRights);
  if (!c.Running) return Error(c, kNotRunning);
  const std::string ip = Trim(c.Field("ip"));
  if (ip.empty()) return Error(c, kFailed);
  const int32_t minutes = BanMinutes(c);
  AnswerBan(c, StoreServerBan(*c.Running, CutText(ip, 255), minutes, BanAuthorOf(c)), BackURL(front_, c.Request));
}

void TWebCommands::BanDelete(TCall& c) {
  if (!c.SuperAdmin()) return Error(c, kNoRights);
  if (!c.Running) return Error(c, kNotRunning);
  if (!DeleteServerBan(*c.Running, WebFieldToInt(c.Field("banid")))) return Error(c, kFailed);
  OK(c, "the ban has been removed", BackURL(front_, c.Request));
}

void TWebCommands::BanClear(TCall& c) {
  if (!c.SuperAdmin()) return Error(c, kNoRights);
  if (!c.Running) return Error(c, kNotRunning);
  if (!ClearServerBans(*c.Running)) return Error(c, kFailed);
  OK(c, "every ban has been removed", BackURL(front_, c.Request));
}

void TWebCommands::ChannelSet(TCall& c) {
  if (!c.SuperAdmin()) return Error(c, kNoRights);
  if (!c.Running) return Error(c, kNotRunning);
  const int32_t id = WebFieldToInt(c.Field("channelid"));
  Answer(c, RunSetChannel(*c.Running, id, c.Field("what")), "the channel has been changed");
}

namespace {

// The administrator a channel change is made for: the player its session
// counts as, and its name.
TChannelAdministrator AdministratorOf(const TWebCommands::TCall& c) {
  return {TWebInterface::WebPlayerPrivileges(c.Session), CutText(c.Session.Get("username"), 29)};
}

// A form field as sent, or nothing when the form has no such field.
std::optional<std::string> SentField(const TWebCommands::TCall& c, std::string_view name) {
  for (const auto& [key, value] : c.Request.Params)
    if (EqualsNoCase(key, name)) return value;
  return std::nullopt;
}

// The channel flags of a form's check boxes.
uint16_t ChannelFlagsOf(const TWebCommands::TCall& c) {
  uint16_t flags = 0;
  if (c.Field("moderated") == "1") flags |= cfModerated;
  if (c.Field("subchannels") == "1") flags |= cfHierarchical;
  if (c.Field("default") == "1") flags |= cfDefault;
  return flags;
}

// A number of a channel form that must fit a u16 field, or nothing.
std::optional<uint16_t> ChannelNumber(const std::string& text) {
  const int32_t v = WebFieldToInt(Trim(text));
  if (!InRange(v, 0, 65535)) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

void TWebCommands::AnswerChannel(TCall& c, int32_t result, const std::string& done) {
  // Refused rights read as every refused web command does; a result
  // without a text of its own as a plain error.
  if (result == rcInsufficientRights) return Error(c, kNoRights);
  if (result != 0 && ResultCodeText(result).empty()) return Error(c, kFailed);
  Answer(c, result, done);
}

void TWebCommands::ChannelCreate(TCall& c) {
  if (!c.Running) return Error(c, kNotRunning);
  TCreateChannel command;
  command.by = AdministratorOf(c);
  command.parentID = WebFieldToInt(c.Field("parentid"));
  const std::optional<uint16_t> maxUsers = ChannelNumber(c.Field("maxusers"));
  if (!maxUsers) return Error(c, kBadMaxUsers);
  const std::optional<uint16_t> codec = ChannelNumber(c.Field("codec"));
  if (!codec) return Error(c, ResultCodeText(rcBadArgument));
  command.maxUsers = *maxUsers;
  command.codec = *codec;
  // A registered channel: it stays when the server restarts.
  command.flags = ChannelFlagsOf(c);
  command.name = c.Field("channelname");
  command.topic = c.Field("topic");
  command.description = c.Field("description");
  command.password = c.Field("password");
  AnswerChannel(c, RunCreateChannel(*c.Running, command), "the channel has been created");
}

void TWebCommands::ChannelEdit(TCall& c) {
  if (!c.Running) return Error(c, kNotRunning);
  TEditChannel command;
  command.by = AdministratorOf(c);
  command.channelID = WebFieldToInt(c.Field("channelid"));
  command.name = SentField(c, "channelname");
  command.topic = SentField(c, "topic");
  command.description = SentField(c, "description");
  // The password field shows nothing: left empty it keeps the password,
  // which only the box removes.
  if (c.Field("clearpassword") == "1")
    command.password = "";
  else if (const std::string password = c.Field("password"); !password.empty())
    command.password = password;
  if (const auto text = SentField(c, "maxusers")) {
    command.maxUsers = ChannelNumber(*text);
    if (!command.maxUsers) return Error(c, kBadMaxUsers);
  }
  if (const auto text = SentField(c, "codec")) {
    command.codec = ChannelNumber(*text);
    if (!command.codec) return Error(c, ResultCodeText(rcBadArgument));
  }
  // Unchecked boxes are not sent: the form says that it carries them.
  if (c.Field("setflags") == "1") command.flags = ChannelFlagsOf(c);
  AnswerChannel(c, RunEditChannel(*c.Running, command), "the channel has been changed");
}

void TWebCommands::ChannelDelete(TCall& c) {
  if (!c.Running) return Error(c, kNotRunning);
  const int32_t id = WebFieldToInt(c.Field("channelid"));
  AnswerChannel(c, RunDeleteChannel(*c.Running, TDeleteChannel{AdministratorOf(c), id}),
                "the channel has been deleted");
}

void TWebCommands::PlayersJson(TCall& c) {
  c.Response.ContentType = "application/json";
  c.Response.Headers.emplace_back("Cache-Control", "no-store");
  if (!c.Running) {
    c.Response.Body = "{\"running\":false,\"players\":[]}";
    return;
  }
  TLiveViewer viewer;
  viewer.ShowAddress = c.SuperAdmin() || c.Session.Get("admin") == "1";
  c.Response.Body = vx::PlayersJson(ReadLiveServer(*c.Running), StatisticsOf(*c.Running), viewer);
}

void TWebCommands::ChannelsJson(TCall& c) {
  c.Response.ContentType = "application/json";
  c.Response.Headers.emplace_back("Cache-Control", "no-store");
  c.Response.Body = c.Running ? vx::ChannelsJson(ReadLiveServer(*c.Running)) : "{\"running\":false,\"channels\":[]}";
}

}  // namespace vx
