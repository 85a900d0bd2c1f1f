// The record operations: every read and write of servers, accounts, bans and
// stored channels that more than one subsystem needs, each running its
// named scripts (Paths.SqlDir) through TScript, under the storage lock from
// the first load to the last read. Accounts are TAccount records
// (storage/account.h); the storage knows nothing of players.
//
// Account passwords: operations that write a password store its argon2id
// hash (passwords.h); records read from the database never carry the stored
// value (their Password stays empty). DBSaveUser of a record whose Password
// is empty therefore keeps the account's stored password, so a record loaded,
// changed in its other fields and saved again does not lose it, and costs
// no hash. Hashes are made outside the storage lock, and only when they will
// be stored (an add whose name is taken makes none).
//
// Errors: the account operations catch storage errors, log
// "<operation> Exception: <class>.<message>" in category "CLIENT" and end
// with their failure value; the other operations let EDB reach the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/datetime.h"
#include "base/result_codes.h"
#include "storage/account.h"
#include "storage/custom_storage.h"

namespace vx {

// A registered channel as ReadChannelRecord fills it; all zero when none
// was found.
struct TStoredChannel {
  int32_t DBID = 0;
  int32_t DBParentID = 0;
  uint16_t Flags = 0;  // 2 moderated, 4 has a password, 8 hierarchical, 16 default
  int32_t Codec = 0;
  int32_t Order = 0;
  int32_t MaxUsers = 0;
  std::string Name;         // at most 29
  std::string Topic;        // at most 29
  std::string Description;
  std::string Password;     // at most 29, trimmed
  TDateTime Created = 0;
};

// The values of a server row that SaveServerSettings writes.
struct TServerSettingsRecord {
  int32_t ServerID = 0;
  int32_t MaxUsers = 16;
  int32_t UDPPort = 8767;
  bool ClanServer = true;
  std::array<bool, 13> AllowedCodecs{};  // index = codec number
  std::string Name;
  std::string WelcomeMessage;
  std::string Password;
  std::string WebPostURL;
  std::string WebLinkURL;
};

// Servers.
int32_t NewServerRecord(TCustomStorage& storage, int32_t port);
// Writes the row; the server is always stored as active.
void SaveServerSettings(TCustomStorage& storage, const TServerSettingsRecord& server);
bool ServerPortInUse(TCustomStorage& storage, int32_t port);
// Removes the server row with its channels, privileges, accounts and bans.
bool DeleteServerRecord(TCustomStorage& storage, int32_t serverID);

// Accounts. Super-admin accounts are the accounts of server id 0.
// rcOK, or rcLoginNameInUse when the name is taken in that server, the
// record is null or the account could not be written. Sets the record's DBID.
TResultCode DBAddUser(TCustomStorage& storage, int32_t serverID, TAccount* record);
TResultCode DBAddSuperUser(TCustomStorage& storage, TAccount* record);
// Updates the account of that name or creates it; a DBID of 0 gets the id.
void DBSaveUser(TCustomStorage& storage, int32_t serverID, TAccount* record);
// The same two with the hash of record->Password made beforehand
// (HashPassword), for callers that hold a lock of their own while they
// write and must not hash meanwhile (the query under the server list's lock).
TResultCode DBAddUser(TCustomStorage& storage, int32_t serverID, TAccount* record, const std::string& passwordHash);
void DBSaveUser(TCustomStorage& storage, int32_t serverID, TAccount* record, const std::string& passwordHash);
void _DBSaveSuperUser(TCustomStorage& storage, TAccount* record);
// A privilege change of a connected player: writes the server-admin flag of
// the account the record was logged in with (by its DBID) and nothing else.
// The name and password stored stay as they are (the record's may be stale:
// changed or removed by an administrator meanwhile), and an account that is
// gone is not created again. Error prefix "DBSaveUserPrivileges Exception: ".
void DBSaveUserPrivileges(TCustomStorage& storage, int32_t serverID, const TAccount* record);
// Deletes the record's account; the record then has no name, no password
// and DBID -1.
void DBDeleteUser(TCustomStorage& storage, int32_t serverID, TAccount* record);
void _DBDeleteUser(TCustomStorage& storage, int32_t serverID, int32_t accountID);
// The account (server-admin bit, login name, Created, DBID), or none (also
// on error). Super administrators come without the server-admin bit.
std::optional<TAccount> DBLoadUser(TCustomStorage& storage, int32_t serverID, const std::string& loginName);
std::optional<TAccount> _DBLoadUser(TCustomStorage& storage, int32_t serverID, int32_t accountID);
std::optional<TAccount> DBLoadSuperUser(TCustomStorage& storage, int32_t accountID);
void SetClientLastOnline(TCustomStorage& storage, int32_t accountID);
// Fills `out` (cleared first) with every field but the password, the login
// name cut to 29; true when the account was found.
bool ReadClientRecord(TCustomStorage& storage, int32_t serverID, TAccount& out, int32_t accountID);

// The login check of every interface (voice, query, web; server id 0 for
// super administrators): read_client_login.sql fetches the accounts of that
// name in that server and the password is verified here. An old clear-text
// password that matches, or a hash of another cost than the current one, is
// replaced by a hash of the current cost (through edit_client.sql). A name
// with no account costs the verification of the dummy hash, as a wrong
// password costs one of its own. A success is remembered for the account
// (passwords.h), so checking it again costs no hash. None when no account
// matches. Storage errors are thrown. Hashing runs outside the storage lock.
struct TAccountLogin {
  int32_t DBID = 0;
  std::string LoginName;
  bool ServerAdmin = false;
  TDateTime Created = 0;
};
std::optional<TAccountLogin> CheckAccountLogin(TCustomStorage& storage, int32_t serverID, const std::string& name,
                                               const std::string& password);
// The same in the form DBValidLogin returns: server-admin bit, Created and
// DBID filled, nothing else. None when no account matches.
std::optional<TAccount> DBCheckLogin(TCustomStorage& storage, int32_t serverID, const std::string& name,
                                     const std::string& password);

// Stored channels.
bool ReadChannelRecord(TCustomStorage& storage, int32_t serverID, TStoredChannel& out, int32_t channelID);

// Bans. NewBan returns the new ban's id, -1 when nothing was written.
int32_t NewBan(TCustomStorage& storage, int32_t serverID, int32_t minutes, const std::string& ip,
               const std::string& by);
bool DeleteBan(TCustomStorage& storage, int32_t serverID, int32_t banID);
bool DeleteBanIP(TCustomStorage& storage, int32_t serverID, const std::string& ip);
bool RemoveBans(TCustomStorage& storage, int32_t serverID);

}  // namespace vx
