#include "storage/record_operations.h"

#include <exception>
#include <string_view>
#include <vector>

#include "process/byte_io.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/text.h"
#include "storage/passwords.h"
#include "vserver/codecs.h"
#include "vserver/result_codes.h"

namespace vx {

namespace {

bool Load(TCustomStorage& storage, const char* script) { return storage.LoadSQL(Paths.SqlDir + script); }

void LogClientError(const char* operation, const std::exception& e) {
  Log(LMTERROR, LMDALL, "CLIENT", std::string(operation) + " Exception: " + DescribeException(e));
}

bool IsServerAdmin(const TClient& c) { return (c.PlayerPrivileges & ppServerAdmin) != 0; }

// The account of that name in that server: its id and stored password, or
// none. Caller holds the lock.
struct TFoundAccount {
  int32_t ID = 0;
  std::string StoredPassword;
};
std::optional<TFoundAccount> FindAccountByName(TCustomStorage& storage, int32_t serverID, const std::string& name,
                                               bool& scriptMissing) {
  scriptMissing = !Load(storage, "read_clients_name.sql");
  if (scriptMissing) return std::nullopt;
  storage.SetParamString(":sName", name);
  storage.SetParamInteger(":iServerID", serverID);
  TStorageContainerPtr rows = storage.OpenSQL();
  if (!rows) return std::nullopt;
  return TFoundAccount{rows->FieldByName("i_client_id").AsInteger(),
                       rows->FieldByName("s_client_password").AsString()};
}

int32_t AddUser(const char* operation, TCustomStorage& storage, int32_t serverID, TClient* record, bool serverAdmin) {
  if (!record) return rcLoginNameInUse;
  try {
    const std::string hash = HashPassword(record->Password.str());
    TStorageLock lock(storage);
    bool missing = false;
    if (FindAccountByName(storage, serverID, record->LoginName, missing) || missing) return rcLoginNameInUse;
    if (!Load(storage, "new_client.sql")) return rcLoginNameInUse;
    storage.SetParamString(":sName", record->LoginName.str());
    storage.SetParamString(":sPassword", hash);
    storage.SetParamInteger(":iServerID", serverID);
    storage.SetParamDateTime(":dtCreated", Now());
    storage.SetParamBool(":bServerAdmin", serverAdmin);
    storage.ExecSQL();
    record->DBID = static_cast<int32_t>(storage.GetLastInsertID());
    return rcOK;
  } catch (const std::exception& e) {
    LogClientError(operation, e);
    return rcLoginNameInUse;
  }
}

void SaveUser(const char* operation, TCustomStorage& storage, int32_t serverID, TClient* record, bool serverAdmin) {
  if (!record || Trim(record->LoginName.str()).empty()) return;
  try {
    // Hash before taking the lock: hashing is slow on purpose.
    const std::string hash = HashPassword(record->Password.str());
    TStorageLock lock(storage);
    bool missing = false;
    const std::optional<TFoundAccount> found = FindAccountByName(storage, serverID, record->LoginName, missing);
    if (missing) return;
    if (found) {
      if (!Load(storage, "edit_client.sql")) return;
      storage.SetParamInteger(":iClientId", found->ID);
      // An empty password means "not changed": records read from the
      // database never carry the stored one.
      storage.SetParamString(":sPassword", record->Password.empty() ? found->StoredPassword : hash);
    } else {
      if (!Load(storage, "new_client.sql")) return;
      storage.SetParamDateTime(":dtCreated", Now());
      storage.SetParamString(":sPassword", hash);
    }
    storage.SetParamString(":sName", record->LoginName.str());
    storage.SetParamBool(":bServerAdmin", serverAdmin);
    storage.SetParamInteger(":iServerID", serverID);
    storage.ExecSQL();
    if (record->DBID == 0) record->DBID = found ? found->ID : static_cast<int32_t>(storage.GetLastInsertID());
  } catch (const std::exception& e) {
    LogClientError(operation, e);
  }
}

// Fills a new record from a row of read_clients_id.sql / read_clients_name.sql.
TClientPtr RecordFromRow(const TStorageContainer& rows, bool withAdminBit) {
  TClientPtr c = NewClient();
  if (!c) return nullptr;
  if (withAdminBit && rows.FieldByName("b_client_privilege_serveradmin").AsBoolean())
    c->PlayerPrivileges |= ppServerAdmin;
  c->LoginName = rows.FieldByName("s_client_name").AsString();
  c->Created = rows.FieldByName("dt_client_created").AsDateTime();
  c->DBID = rows.FieldByName("i_client_id").AsInteger();
  return c;
}

TClientPtr LoadById(const char* operation, TCustomStorage& storage, int32_t serverID, int32_t accountID,
                    bool withAdminBit) {
  try {
    TStorageLock lock(storage);
    if (!Load(storage, "read_clients_id.sql")) return nullptr;
    storage.SetParamInteger(":iClientID", accountID);
    storage.SetParamInteger(":iServerID", serverID);
    TStorageContainerPtr rows = storage.OpenSQL();
    return rows ? RecordFromRow(*rows, withAdminBit) : nullptr;
  } catch (const std::exception& e) {
    LogClientError(operation, e);
    return nullptr;
  }
}

void DeleteAccount(TCustomStorage& storage, int32_t serverID, int32_t accountID) {
  TStorageLock lock(storage);
  if (!Load(storage, "delete_client.sql")) return;
  storage.SetParamInteger(":iServerID", serverID);
  storage.SetParamInteger(":iClientID", accountID);
  storage.ExecSQL();
}

bool ExecServerScript(TCustomStorage& storage, const char* script, int32_t serverID) {
  TStorageLock lock(storage);
  if (!Load(storage, script)) return false;
  storage.SetParamInteger(":iServerID", serverID);
  return storage.ExecSQL();
}

}  // namespace

// ---- servers ---------------------------------------------------------------

int32_t NewServerRecord(TCustomStorage& storage, int32_t port) {
  TStorageLock lock(storage);
  if (!Load(storage, "new_server.sql")) return 0;
  storage.SetParamInteger(":iServerPort", port);
  storage.SetParamDateTime(":dtServerCreated", Now());
  storage.ExecSQL();
  return static_cast<int32_t>(storage.GetLastInsertID());
}

void SaveServerSettings(TCustomStorage& storage, const TServerSettingsRecord& server) {
  TStorageLock lock(storage);
  if (!Load(storage, "edit_server.sql")) return;
  storage.SetParamInteger(":iServerID", server.ServerID);
  storage.SetParamInteger(":iMaxUser", server.MaxUsers);
  storage.SetParamInteger(":iServerPort", server.UDPPort);
  storage.SetParamBool(":bActive", true);
  storage.SetParamBool(":bClanServer", server.ClanServer);
  for (const TCodecInfo& codec : CodecTable()) storage.SetParamBool(codec.Parameter, server.AllowedCodecs[codec.Number]);
  storage.SetParamString(":sName", CutText(server.Name, 29));
  storage.SetParamString(":sWelcome", CutText(server.WelcomeMessage, 255));
  storage.SetParamString(":sPassword", CutText(server.Password, 29));
  storage.SetParamString(":sWebPostURL", CutText(server.WebPostURL, 255));
  storage.SetParamString(":sWebLinkURL", CutText(server.WebLinkURL, 255));
  storage.ExecSQL();
}

bool ServerPortInUse(TCustomStorage& storage, int32_t port) {
  TStorageLock lock(storage);
  if (!Load(storage, "read_server_port.sql")) return false;
  storage.SetParamInteger(":iPort", port);
  return storage.OpenSQL() != nullptr;
}

bool DeleteServerRecord(TCustomStorage& storage, int32_t serverID) {
  return ExecServerScript(storage, "delete_server.sql", serverID);
}

// ---- accounts --------------------------------------------------------------

int32_t DBAddUser(TCustomStorage& storage, int32_t serverID, TClient* record) {
  return AddUser("DBAddUser", storage, serverID, record, record && IsServerAdmin(*record));
}

int32_t DBAddSuperUser(TCustomStorage& storage, TClient* record) {
  return AddUser("DBAddSuperUser", storage, 0, record, true);
}

void DBSaveUser(TCustomStorage& storage, int32_t serverID, TClient* record) {
  SaveUser("DBSaveUser", storage, serverID, record, record && IsServerAdmin(*record));
}

void _DBSaveSuperUser(TCustomStorage& storage, TClient* record) {
  SaveUser("_DBSaveSuperUser", storage, 0, record, true);
}

void DBSaveUserPrivileges(TCustomStorage& storage, int32_t serverID, const TClient* record) {
  if (!record || record->DBID <= 0) return;
  try {
    // One hold of the lock from reading the row to writing it, so a
    // password change on another thread is never undone.
    TStorageLock lock(storage);
    if (!Load(storage, "read_clients_id.sql")) return;
    storage.SetParamInteger(":iClientID", record->DBID);
    storage.SetParamInteger(":iServerID", serverID);
    TStorageContainerPtr rows = storage.OpenSQL();
    if (!rows) return;
    const std::string name = rows->FieldByName("s_client_name").AsString();
    const std::string stored = rows->FieldByName("s_client_password").AsString();
    if (!Load(storage, "edit_client.sql")) return;
    storage.SetParamInteger(":iClientId", record->DBID);
    storage.SetParamString(":sName", name);
    storage.SetParamString(":sPassword", stored);
    storage.SetParamBool(":bServerAdmin", IsServerAdmin(*record));
    storage.SetParamInteger(":iServerID", serverID);
    storage.ExecSQL();
  } catch (const std::exception& e) {
    LogClientError("DBSaveUserPrivileges", e);
  }
}

void DBDeleteUser(TCustomStorage& storage, int32_t serverID, TClient* record) {
  if (!record) return;
  try {
    DeleteAccount(storage, serverID, record->DBID);
    record->LoginName.clear();
    record->Password.clear();
    record->DBID = -1;
  } catch (const std::exception& e) {
    LogClientError("DBDeleteUser", e);
  }
}

void _DBDeleteUser(TCustomStorage& storage, int32_t serverID, int32_t accountID) {
  try {
    DeleteAccount(storage, serverID, accountID);
  } catch (const std::exception& e) {
    LogClientError("_DBDeleteUser", e);
  }
}

TClientPtr DBLoadUser(TCustomStorage& storage, int32_t serverID, const std::string& loginName) {
  try {
    TStorageLock lock(storage);
    if (!Load(storage, "read_clients_name.sql")) return nullptr;
    storage.SetParamString(":sName", loginName);
    storage.SetParamInteger(":iServerID", serverID);
    TStorageContainerPtr rows = storage.OpenSQL();
    return rows ? RecordFromRow(*rows, true) : nullptr;
  } catch (const std::exception& e) {
    LogClientError("DBLoadUser", e);
    return nullptr;
  }
}

TClientPtr _DBLoadUser(TCustomStorage& storage, int32_t serverID, int32_t accountID) {
  return LoadById("_DBLoadUser", storage, serverID, accountID, true);
}

TClientPtr DBLoadSuperUser(TCustomStorage& storage, int32_t accountID) {
  return LoadById("DBLoadSuperUser", storage, 0, accountID, false);
}

void SetClientLastOnline(TCustomStorage& storage, int32_t accountID) {
  TStorageLock lock(storage);
  if (!Load(storage, "edit_client_lastonline.sql")) return;
  storage.SetParamInteger(":iClientID", accountID);
  storage.SetParamDateTime(":dtLastOnline", Now());
  storage.ExecSQL();
}

bool ReadClientRecord(TCustomStorage& storage, int32_t serverID, TAccountRecord& out, int32_t accountID) {
  out = TAccountRecord{};
  TStorageLock lock(storage);
  if (!Load(storage, "read_clients_id.sql")) return false;
  storage.SetParamInteger(":iClientID", accountID);
  storage.SetParamInteger(":iServerID", serverID);
  TStorageContainerPtr rows = storage.OpenSQL();
  if (!rows) return false;
  out.DBID = rows->FieldByName("i_client_id").AsInteger();
  out.LoginName = CutText(rows->FieldByName("s_client_name").AsString(), 29);
  out.Created = rows->FieldByName("dt_client_created").AsDateTime();
  out.LastOnline = rows->FieldByName("dt_client_lastonline").AsDateTime();
  out.Flags = rows->FieldByName("b_client_privilege_serveradmin").AsBoolean() ? 1 : 0;
  return true;
}

std::optional<TAccountLogin> CheckAccountLogin(TCustomStorage& storage, int32_t serverID, const std::string& name,
                                               const std::string& password) {
  struct TCandidate {
    TAccountLogin Login;
    std::string Stored;
  };
  std::vector<TCandidate> candidates;
  {
    TStorageLock lock(storage);
    if (!Load(storage, "read_client_login.sql")) return std::nullopt;
    storage.SetParamString(":sName", name);
    storage.SetParamInteger(":iServerID", serverID);
    storage.SetParamBool(":bServerChecksPassword", true);
    TStorageContainerPtr rows = storage.OpenSQL();
    if (!rows) return std::nullopt;
    for (rows->First(); !rows->Eof(); rows->Next()) {
      TCandidate c;
      c.Login.DBID = rows->FieldByName("i_client_id").AsInteger();
      c.Login.LoginName = rows->FieldByName("s_client_name").AsString();
      c.Login.ServerAdmin = rows->FieldByName("b_client_privilege_serveradmin").AsBoolean();
      c.Login.Created = rows->FieldByName("dt_client_created").AsDateTime();
      c.Stored = rows->FieldByName("s_client_password").AsString();
      candidates.push_back(std::move(c));
    }
  }
  // Verifying is slow on purpose; the storage stays free meanwhile.
  for (const TCandidate& c : candidates) {
    if (!VerifyPassword(c.Stored, password)) continue;
    if (!IsPasswordHash(c.Stored)) {
      // An account from before hashing: store the hash now, unless the
      // password changed since we read it.
      const std::string hash = HashPassword(password);
      TStorageLock lock(storage);
      if (Load(storage, "read_clients_id.sql")) {
        storage.SetParamInteger(":iClientID", c.Login.DBID);
        storage.SetParamInteger(":iServerID", serverID);
        TStorageContainerPtr now = storage.OpenSQL();
        if (now && now->FieldByName("s_client_password").AsString() == c.Stored && Load(storage, "edit_client.sql")) {
          storage.SetParamInteger(":iClientId", c.Login.DBID);
          storage.SetParamString(":sName", now->FieldByName("s_client_name").AsString());
          storage.SetParamString(":sPassword", hash);
          storage.SetParamBool(":bServerAdmin", now->FieldByName("b_client_privilege_serveradmin").AsBoolean());
          storage.SetParamInteger(":iServerID", serverID);
          storage.ExecSQL();
        }
      }
    }
    return c.Login;
  }
  return std::nullopt;
}

TClientPtr DBCheckLogin(TCustomStorage& storage, int32_t serverID, const std::string& name,
                        const std::string& password) {
  const std::optional<TAccountLogin> login = CheckAccountLogin(storage, serverID, name, password);
  if (!login) return nullptr;
  TClientPtr c = NewClient();
  if (!c) return nullptr;
  if (login->ServerAdmin) c->PlayerPrivileges |= ppServerAdmin;
  c->Created = login->Created;
  c->DBID = login->DBID;
  return c;
}

// ---- channels --------------------------------------------------------------

bool ReadChannelRecord(TCustomStorage& storage, int32_t serverID, TStoredChannel& out, int32_t channelID) {
  out = TStoredChannel{};
  TStorageLock lock(storage);
  if (!Load(storage, "read_channel.sql")) return false;
  storage.SetParamInteger(":iServerID", serverID);
  storage.SetParamInteger(":iChannelID", channelID);
  TStorageContainerPtr rows = storage.OpenSQL();
  if (!rows) return false;
  out.DBID = rows->FieldByName("i_channel_id").AsInteger();
  out.DBParentID = rows->FieldByName("i_channel_parent_id").AsInteger();
  out.Codec = rows->FieldByName("i_channel_codec").AsInteger();
  out.Order = rows->FieldByName("i_channel_order").AsInteger();
  out.MaxUsers = rows->FieldByName("i_channel_maxusers").AsInteger();
  out.Name = CutText(rows->FieldByName("s_channel_name").AsString(), 29);
  out.Topic = CutText(rows->FieldByName("s_channel_topic").AsString(), 29);
  out.Description = rows->FieldByName("s_channel_description").AsString();
  out.Password = Trim(CutText(rows->FieldByName("s_channel_password").AsString(), 29));
  out.Created = rows->FieldByName("dt_channel_created").AsDateTime();
  if (rows->FieldByName("b_channel_flag_moderated").AsBoolean()) out.Flags |= 2;
  if (!out.Password.empty()) out.Flags |= 4;
  if (rows->FieldByName("b_channel_flag_hierarchical").AsBoolean()) out.Flags |= 8;
  if (rows->FieldByName("b_channel_flag_default").AsBoolean()) out.Flags |= 16;
  return true;
}

// ---- bans ------------------------------------------------------------------

int32_t NewBan(TCustomStorage& storage, int32_t serverID, int32_t minutes, const std::string& ip,
               const std::string& by) {
  TStorageLock lock(storage);
  if (!Load(storage, "new_ban.sql")) return -1;
  storage.SetParamInteger(":iServerID", serverID);
  storage.SetParamString(":sBy", by);
  storage.SetParamString(":sIP", ip);
  storage.SetParamDateTime(":dtCreated", Now());
  storage.SetParamInteger(":iMinutes", minutes);
  storage.ExecSQL();
  return static_cast<int32_t>(storage.GetLastInsertID());
}

bool DeleteBan(TCustomStorage& storage, int32_t serverID, int32_t banID) {
  TStorageLock lock(storage);
  if (!Load(storage, "delete_ban.sql")) return false;
  storage.SetParamInteger(":iServerID", serverID);
  storage.SetParamInteger(":iBanID", banID);
  return storage.ExecSQL();
}

bool DeleteBanIP(TCustomStorage& storage, int32_t serverID, const std::string& ip) {
  TStorageLock lock(storage);
  if (!Load(storage, "delete_ban_ip.sql")) return false;
  storage.SetParamInteger(":iServerID", serverID);
  storage.SetParamString(":sIP", ip);
  return storage.ExecSQL();
}

bool RemoveBans(TCustomStorage& storage, int32_t serverID) {
  return ExecServerScript(storage, "remove_bans.sql", serverID);
}

}  // namespace vx
