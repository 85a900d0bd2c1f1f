/*
 * Reads and writes servers, accounts, stored channels and bans by loading a named SQL script,
 * binding its parameters and mapping the rows to records. Account adds go through AddUser, saves
 * through SaveUser and look-ups by id through LoadById, which also catch and log exceptions for
 * their callers. The lifetime of a TScript sets how long the storage is held, so steps that belong
 * together share one script, while password work is done with no script alive. A login runs from
 * CheckAccountLogin through the verification in passwords.h to ReplaceCheckedPassword when the
 * stored form is outdated. Super administrators are account rows under server id 0.
 */
#include "storage/record_operations.h"

#include <exception>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "base/codecs.h"
#include "base/result_codes.h"
#include "base/text.h"
#include "process/log.h"
#include "storage/passwords.h"
#include "storage/script.h"

namespace vx {

namespace {

// The operation name is passed in because AddUser, SaveUser and LoadById serve several public
// calls; each failure is then logged under the call that was really made, for example
// "DBAddSuperUser Exception: " and not "AddUser".
void LogClientError(const char* operation, const std::exception& e) {
  Log(LMTERROR, LMDALL, "CLIENT", std::string(operation) + " Exception: " + DescribeException(e));
}

// The account of that name in that server: its id and stored password, or
// none. Runs on the caller's script, so the caller's hold of the lock
// covers the look-up and what it does next.
struct TFoundAccount {
  int32_t ID = 0;
  std::string StoredPassword;
};
std::optional<TFoundAccount> FindAccountByName(TScript& script, int32_t serverID, const std::string& name,
                                               bool& scriptMissing) {
  // An empty result alone is ambiguous: the name may be free, or the look-up script could not be
  // loaded. The flag separates the two, so that a caller does not take an unreadable script for a
  // free name and insert a second account of that name.
  scriptMissing = !script.Load("read_clients_name.sql");
  if (scriptMissing) return std::nullopt;
  script.BindText(":sName", name).BindInt(":iServerID", serverID);
  return script.First([](const TStorageRow& row) {
    return TFoundAccount{row.FieldByName("i_client_id").AsInteger(), row.FieldByName("s_client_password").AsString()};
  });
}

// Hashing is slow on purpose, so it runs outside the storage lock and only
// once the name is known to be free: a refused name costs one look-up. The
// name is looked up again under the lock that writes it, as another thread
// may have taken it meanwhile.
TResultCode AddUser(const char* operation, TCustomStorage& storage, int32_t serverID, TAccount* record, bool serverAdmin,
                    const std::string* preparedHash) {
  // Null is refused with the same code as a taken name; the callers have no separate code for "not
  // written".
  if (!record) return rcLoginNameInUse;
  try {
    std::string hash;
    if (preparedHash) {
      // With a hash made beforehand there is nothing slow left to avoid, so the early look-up is
      // skipped and the one under the writing lock decides alone.
      hash = *preparedHash;
    } else {
      {
        // This script lives in a block of its own so that it is gone, and the storage free, before
        // HashPassword starts. Moving the hash inside the block would hold up every other storage
        // user for the length of a hash.
        TScript script(storage);
        bool missing = false;
        // The call must stand left of the "||": it sets `missing`, which is read only when no
        // account was found.
        if (FindAccountByName(script, serverID, record->LoginName, missing) || missing) return rcLoginNameInUse;
      }
      hash = HashPassword(record->Password.str());
    }
    TScript script(storage);
    bool missing = false;
    // This look-up and the insert below share one script and so one hold of the lock. If two
    // threads add "bob" at once, both may pass the first look-up and both hash, but the second to
    // get here finds the row and is refused.
    if (FindAccountByName(script, serverID, record->LoginName, missing) || missing) return rcLoginNameInUse;
    if (!script.Load("new_client.sql")) return rcLoginNameInUse;
    script.BindText(":sName", record->LoginName.str())
        .BindText(":sPassword", hash)
        .BindInt(":iServerID", serverID)
        .BindDateTime(":dtCreated", Now())
        .BindBool(":bServerAdmin", serverAdmin);
    script.Exec();
    // The id is read from the script that did the insert, before the lock is given up, so an
    // insert by another thread cannot come between.
    record->DBID = static_cast<int32_t>(script.LastInsertID());
    return rcOK;
  } catch (const std::exception& e) {
    LogClientError(operation, e);
    return rcLoginNameInUse;
  }
}

void SaveUser(const char* operation, TCustomStorage& storage, int32_t serverID, TAccount* record, bool serverAdmin,
              const std::string* preparedHash) {
  // A name that is empty or only blanks is ignored without a log entry. The trimming is for this
  // test alone; the name is looked up and stored as the record has it.
  if (!record || Trim(record->LoginName.str()).empty()) return;
  try {
    // An empty password means "not changed" (records read from the
    // database never carry the stored one), so it is not hashed: a
    // privilege or flag change must not cost a deliberately slow hash.
    // A non-empty one is hashed before taking the lock.
    std::optional<std::string> hash;
    // From here on `hash` is empty only when no hash was handed in and the record's password is
    // empty. The lambda below relies on this when it dereferences it.
    if (preparedHash) hash = *preparedHash;
    else if (!record->Password.empty()) hash = HashPassword(record->Password.str());
    // False when the account is gone and would be created anew without a
    // hash: even an empty password is then stored hashed, made outside the
    // lock before the name is looked up again.
    auto write = [&]() -> bool {
      TScript script(storage);
      bool missing = false;
      // The row is chosen by login name within the server, not by the record's DBID. A record
      // whose name was changed therefore updates the account that has the new name, or creates
      // one.
      const std::optional<TFoundAccount> found = FindAccountByName(script, serverID, record->LoginName, missing);
      // True means "nothing more to do", not "written": a script that cannot be loaded would fail
      // the same way again, so no second attempt with a new hash is made.
      if (missing) return true;
      if (!found && !hash) return false;
      if (found) {
        if (!script.Load("edit_client.sql")) return true;
        script.BindInt(":iClientId", found->ID);
        // The update script takes a password every time, so an unchanged one is written back from
        // the row read just above under the same lock. The record's password decides, not the
        // hash: with an empty password and a hash handed in, an existing account keeps its stored
        // value and the hash goes unused.
        script.BindText(":sPassword", record->Password.empty() ? found->StoredPassword : *hash);
        // A new password ends what a successful check of the old one let
        // pass without hashing.
        if (!record->Password.empty()) ForgetVerifiedPassword(serverID, found->ID);
      } else {
        if (!script.Load("new_client.sql")) return true;
        script.BindDateTime(":dtCreated", Now()).BindText(":sPassword", *hash);
      }
      script.BindText(":sName", record->LoginName.str())
          .BindBool(":bServerAdmin", serverAdmin)
          .BindInt(":iServerID", serverID);
      script.Exec();
      // The new id must be taken from this script after Exec and before it ends. Only a DBID of 0
      // is filled in; another value in the record is left alone.
      if (record->DBID == 0) record->DBID = found ? found->ID : static_cast<int32_t>(script.LastInsertID());
      return true;
    };
    if (!write()) {
      // Reached when the password is empty, no hash was given and no account has the name. The
      // first script has ended with the lambda, so this hash too is made with the storage free.
      // The second call cannot return false, as `hash` is now set; if another thread has created
      // the account meanwhile, it finds that row and keeps its password.
      hash = HashPassword(record->Password.str());
      write();
    }
  } catch (const std::exception& e) {
    LogClientError(operation, e);
  }
}

// An account from a row of read_clients_id.sql / read_clients_name.sql.
TAccount AccountFromRow(const TStorageRow& row, bool withAdminBit) {
  // The stored password is left out on purpose: an empty Password is what tells SaveUser to keep
  // the stored one. Copying the hash here would make a later save treat it as a new clear password
  // and hash it again.
  TAccount a;
  a.ServerAdmin = withAdminBit && row.FieldByName("b_client_privilege_serveradmin").AsBoolean();
  a.LoginName = row.FieldByName("s_client_name").AsString();
  a.Created = row.FieldByName("dt_client_created").AsDateTime();
  a.DBID = row.FieldByName("i_client_id").AsInteger();
  return a;
}

std::optional<TAccount> LoadById(const char* operation, TCustomStorage& storage, int32_t serverID, int32_t accountID,
                                 bool withAdminBit) {
  try {
    TScript script(storage, "read_clients_id.sql");
    if (!script.Loaded()) return std::nullopt;
    script.BindInt(":iClientID", accountID).BindInt(":iServerID", serverID);
    // The id must belong to the given server as well, since both are bound; an account id of
    // another server is meant to give none.
    return script.First([&](const TStorageRow& row) { return AccountFromRow(row, withAdminBit); });
  } catch (const std::exception& e) {
    LogClientError(operation, e);
    return std::nullopt;
  }
}

// Does not catch: both callers do, each logging under its own name. The remembered password check
// goes first, so it is dropped even when the delete then throws.
void DeleteAccount(TCustomStorage& storage, int32_t serverID, int32_t accountID) {
  ForgetVerifiedPassword(serverID, accountID);
  TScript script(storage, "delete_client.sql");
  script.BindInt(":iServerID", serverID).BindInt(":iClientID", accountID);
  script.Exec();
}

// For scripts whose one parameter is the server id. The result is that of Exec, and exceptions
// pass through to the caller.
bool ExecServerScript(TCustomStorage& storage, const char* name, int32_t serverID) {
  TScript script(storage, name);
  script.BindInt(":iServerID", serverID);
  return script.Exec();
}

}  // namespace

// ---- servers ---------------------------------------------------------------

int32_t NewServerRecord(TCustomStorage& storage, int32_t port) {
  TScript script(storage, "new_server.sql");
  // 0 means no server was created. It is also the server id that super administrators are filed
  // under, so a caller must test for it before using the result as a server.
  if (!script.Loaded()) return 0;
  script.BindInt(":iServerPort", port).BindDateTime(":dtServerCreated", Now());
  script.Exec();
  return static_cast<int32_t>(script.LastInsertID());
}

void SaveServerSettings(TCustomStorage& storage, const TServerSettingsRecord& server) {
  TScript script(storage, "edit_server.sql");
  if (!script.Loaded()) return;
  script.BindInt(":iServerID", server.ServerID)
      .BindInt(":iMaxUser", server.MaxUsers)
      .BindInt(":iServerPort", server.UDPPort)
      .BindBool(":bActive", true)
      .BindBool(":bClanServer", server.ClanServer);
  // Each codec in the table names its own script parameter, and its number is the index into
  // AllowedCodecs. The array has 13 entries and the index is not checked, so a codec added to the
  // table needs a number from 0 to 12 or a larger array.
  for (const TCodecInfo& codec : CodecTable()) script.BindBool(codec.Parameter, server.AllowedCodecs[codec.Number]);
  // Texts are cut here without notice to the caller: names and passwords to 29, the welcome
  // message and URLs to 255. A 40-character ASCII name, for example, is stored as its first 29
  // characters. The server password is written as given, not hashed, unlike account passwords.
  script.BindText(":sName", CutText(server.Name, 29))
      .BindText(":sWelcome", CutText(server.WelcomeMessage, 255))
      .BindText(":sPassword", CutText(server.Password, 29))
      .BindText(":sWebPostURL", CutText(server.WebPostURL, 255))
      .BindText(":sWebLinkURL", CutText(server.WebLinkURL, 255));
  script.Exec();
}

bool ServerPortInUse(TCustomStorage& storage, int32_t port) {
  TScript script(storage, "read_server_port.sql");
  // A script that cannot be loaded gives the same answer as a free port.
  if (!script.Loaded()) return false;
  script.BindInt(":iPort", port);
  return script.Open() != nullptr;
}

bool DeleteServerRecord(TCustomStorage& storage, int32_t serverID) {
  return ExecServerScript(storage, "delete_server.sql", serverID);
}

// ---- accounts --------------------------------------------------------------

TResultCode DBAddUser(TCustomStorage& storage, int32_t serverID, TAccount* record) {
  // The null test is needed here because the flag is read before AddUser gets to make its own test
  // of the record.
  return AddUser("DBAddUser", storage, serverID, record, record && record->ServerAdmin, nullptr);
}

TResultCode DBAddUser(TCustomStorage& storage, int32_t serverID, TAccount* record, const std::string& passwordHash) {
  return AddUser("DBAddUser", storage, serverID, record, record && record->ServerAdmin, &passwordHash);
}

TResultCode DBAddSuperUser(TCustomStorage& storage, TAccount* record) {
  // The admin flag is stored as true whatever the record says; server id 0 is what makes the
  // account a super administrator's.
  return AddUser("DBAddSuperUser", storage, 0, record, true, nullptr);
}

void DBSaveUser(TCustomStorage& storage, int32_t serverID, TAccount* record) {
  SaveUser("DBSaveUser", storage, serverID, record, record && record->ServerAdmin, nullptr);
}

void DBSaveUser(TCustomStorage& storage, int32_t serverID, TAccount* record, const std::string& passwordHash) {
  SaveUser("DBSaveUser", storage, serverID, record, record && record->ServerAdmin, &passwordHash);
}

void _DBSaveSuperUser(TCustomStorage& storage, TAccount* record) {
  SaveUser("_DBSaveSuperUser", storage, 0, record, true, nullptr);
}

void DBSaveUserPrivileges(TCustomStorage& storage, int32_t serverID, const TAccount* record) {
  // 0 is a record that was never stored and -1 one that DBDeleteUser has emptied; neither has a
  // row to update.
  if (!record || record->DBID <= 0) return;
  try {
    // One hold of the lock from reading the row to writing it, so a
    // password change on another thread is never undone.
    TScript script(storage, "read_clients_id.sql");
    if (!script.Loaded()) return;
    script.BindInt(":iClientID", record->DBID).BindInt(":iServerID", serverID);
    struct TStored {
      std::string Name, Password;
    };
    const std::optional<TStored> stored = script.First([](const TStorageRow& row) {
      return TStored{row.FieldByName("s_client_name").AsString(), row.FieldByName("s_client_password").AsString()};
    });
    if (!stored) return;
    // Loading the second script into the same object keeps the hold of the lock. With a new
    // TScript, another thread could change the password between the read and the write, and the
    // old value bound below would overwrite it.
    if (!script.Load("edit_client.sql")) return;
    // The update script spells this parameter ":iClientId", while the read scripts use
    // ":iClientID"; each binding follows its own script.
    script.BindInt(":iClientId", record->DBID)
        .BindText(":sName", stored->Name)
        .BindText(":sPassword", stored->Password)
        .BindBool(":bServerAdmin", record->ServerAdmin)
        .BindInt(":iServerID", serverID);
    script.Exec();
  } catch (const std::exception& e) {
    LogClientError("DBSaveUserPrivileges", e);
  }
}

void DBDeleteUser(TCustomStorage& storage, int32_t serverID, TAccount* record) {
  if (!record) return;
  try {
    DeleteAccount(storage, serverID, record->DBID);
    // The record is emptied only after the delete went through; if it throws, the record keeps its
    // name and id. Once emptied, a later SaveUser stops at the blank name and DBSaveUserPrivileges
    // at the DBID of -1, so the account does not come back.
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

std::optional<TAccount> DBLoadUser(TCustomStorage& storage, int32_t serverID, const std::string& loginName) {
  try {
    TScript script(storage, "read_clients_name.sql");
    if (!script.Loaded()) return std::nullopt;
    script.BindText(":sName", loginName).BindInt(":iServerID", serverID);
    return script.First([](const TStorageRow& row) { return AccountFromRow(row, true); });
  } catch (const std::exception& e) {
    LogClientError("DBLoadUser", e);
    return std::nullopt;
  }
}

std::optional<TAccount> _DBLoadUser(TCustomStorage& storage, int32_t serverID, int32_t accountID) {
  // Keeps the server-admin bit of the row, unlike DBLoadSuperUser, which passes false and so
  // leaves ServerAdmin off even though the row has it set.
  return LoadById("_DBLoadUser", storage, serverID, accountID, true);
}

std::optional<TAccount> DBLoadSuperUser(TCustomStorage& storage, int32_t accountID) {
  return LoadById("DBLoadSuperUser", storage, 0, accountID, false);
}

void SetClientLastOnline(TCustomStorage& storage, int32_t accountID) {
  TScript script(storage, "edit_client_lastonline.sql");
  if (!script.Loaded()) return;
  // The account id alone is bound, with no server id, so the caller must already know that the id
  // is the right one. Exceptions are not caught here.
  script.BindInt(":iClientID", accountID).BindDateTime(":dtLastOnline", Now());
  script.Exec();
}

bool ReadClientRecord(TCustomStorage& storage, int32_t serverID, TAccount& out, int32_t accountID) {
  // Cleared before anything can fail, so `out` holds no values of an earlier account when the
  // result is false or an exception leaves the function.
  out = TAccount{};
  TScript script(storage, "read_clients_id.sql");
  if (!script.Loaded()) return false;
  script.BindInt(":iClientID", accountID).BindInt(":iServerID", serverID);
  std::optional<TAccount> found = script.First([](const TStorageRow& row) {
    TAccount a;
    a.DBID = row.FieldByName("i_client_id").AsInteger();
    a.LoginName = row.FieldByName("s_client_name").AsString();
    a.Created = row.FieldByName("dt_client_created").AsDateTime();
    a.LastOnline = row.FieldByName("dt_client_lastonline").AsDateTime();
    a.ServerAdmin = row.FieldByName("b_client_privilege_serveradmin").AsBoolean();
    return a;
  });
  if (!found) return false;
  out = std::move(*found);
  return true;
}

namespace {

// Stores the hash of a password that was just checked against `checked`,
// through the account's usual update script, unless the stored password
// changed since it was read. The hash is made before the storage lock.
void ReplaceCheckedPassword(TCustomStorage& storage, int32_t serverID, int32_t accountID, const std::string& checked,
                            const std::string& password) {
  // Must stay above the script: the slow hash is then made while other threads can use the
  // storage. The price is that the row may change meanwhile, which the comparison below deals
  // with.
  const std::string hash = HashPassword(password);
  TScript script(storage, "read_clients_id.sql");
  if (!script.Loaded()) return;
  script.BindInt(":iClientID", accountID).BindInt(":iServerID", serverID);
  struct TNow {
    std::string Name, Password;
    bool ServerAdmin;
  };
  const std::optional<TNow> now = script.First([](const TStorageRow& row) {
    return TNow{row.FieldByName("s_client_name").AsString(), row.FieldByName("s_client_password").AsString(),
                row.FieldByName("b_client_privilege_serveradmin").AsBoolean()};
  });
  // The row is compared with the text that was verified. If an administrator set a new password
  // while the hash was being made, the two differ and nothing is written, so the new password
  // stands. The name and admin flag written back come from this fresh read, not from the login's
  // earlier one.
  if (!now || now->Password != checked || !script.Load("edit_client.sql")) return;
  script.BindInt(":iClientId", accountID)
      .BindText(":sName", now->Name)
      .BindText(":sPassword", hash)
      .BindBool(":bServerAdmin", now->ServerAdmin)
      .BindInt(":iServerID", serverID);
  script.Exec();
  // Remembered checks cover the stored hash as well as the password, so the one made against the
  // old value no longer fits. Without this line the next login would cost a full verification. It
  // follows Exec, so nothing is remembered when the write throws.
  RememberVerifiedPassword(serverID, accountID, hash, password);
}

}  // namespace

std::optional<TAccountLogin> CheckAccountLogin(TCustomStorage& storage, int32_t serverID, const std::string& name,
                                               const std::string& password) {
  struct TCandidate {
    TAccountLogin Login;
    std::string Stored;
  };
  // Filled inside the block and used after it: the rows are copied out so that the script, and
  // with it the lock, can end before any verification starts.
  std::vector<TCandidate> candidates;
  {
    TScript script(storage, "read_client_login.sql");
    if (!script.Loaded()) return std::nullopt;
    script.BindText(":sName", name).BindInt(":iServerID", serverID).BindBool(":bServerChecksPassword", true);
    candidates = script.Rows([](const TStorageRow& row) {
      TCandidate c;
      c.Login.DBID = row.FieldByName("i_client_id").AsInteger();
      c.Login.LoginName = row.FieldByName("s_client_name").AsString();
      c.Login.ServerAdmin = row.FieldByName("b_client_privilege_serveradmin").AsBoolean();
      c.Login.Created = row.FieldByName("dt_client_created").AsDateTime();
      c.Stored = row.FieldByName("s_client_password").AsString();
      return c;
    });
  }
  // Verifying is slow on purpose; the storage stays free meanwhile. A name
  // with no account costs the same verification as a wrong password, so
  // the time of a refusal does not tell which names exist.
  if (candidates.empty()) {
    VerifyUnknownAccount(password);
    return std::nullopt;
  }
  for (const TCandidate& c : candidates) {
    // A wrong password for one candidate moves on to the next, and the first match wins. With a
    // single account of that name, a refusal costs one full verification, the same as the dummy
    // check above.
    if (!VerifyAccountPassword(serverID, c.Login.DBID, c.Stored, password)) continue;
    // An account from before hashing, or hashed with another cost than the
    // current one: store the hash of the current cost now.
    if (!IsPasswordHash(c.Stored) || PasswordNeedsRehash(c.Stored))
      ReplaceCheckedPassword(storage, serverID, c.Login.DBID, c.Stored, password);
    return c.Login;
  }
  return std::nullopt;
}

std::optional<TAccount> DBCheckLogin(TCustomStorage& storage, int32_t serverID, const std::string& name,
                                     const std::string& password) {
  const std::optional<TAccountLogin> login = CheckAccountLogin(storage, serverID, name, password);
  if (!login) return std::nullopt;
  // LoginName stays empty here, so the result is no record to pass to DBSaveUser, which ignores
  // blank names; DBSaveUserPrivileges works with it, as it goes by DBID. Storage errors are not
  // caught.
  TAccount a;
  a.ServerAdmin = login->ServerAdmin;
  a.Created = login->Created;
  a.DBID = login->DBID;
  return a;
}

// ---- channels --------------------------------------------------------------

bool ReadChannelRecord(TCustomStorage& storage, int32_t serverID, TStoredChannel& out, int32_t channelID) {
  // Reset first, so a channel that is not found leaves the defaults and not the values of an
  // earlier call.
  out = TStoredChannel{};
  TScript script(storage, "read_channel.sql");
  if (!script.Loaded()) return false;
  script.BindInt(":iServerID", serverID).BindInt(":iChannelID", channelID);
  std::optional<TStoredChannel> found = script.First([](const TStorageRow& row) {
    TStoredChannel c;
    c.DBID = row.FieldByName("i_channel_id").AsInteger();
    c.DBParentID = row.FieldByName("i_channel_parent_id").AsInteger();
    c.Codec = row.FieldByName("i_channel_codec").AsInteger();
    c.Order = row.FieldByName("i_channel_order").AsInteger();
    c.MaxUsers = row.FieldByName("i_channel_maxusers").AsInteger();
    c.Name = CutText(row.FieldByName("s_channel_name").AsString(), 29);
    c.Topic = CutText(row.FieldByName("s_channel_topic").AsString(), 29);
    c.Description = row.FieldByName("s_channel_description").AsString();
    // Cut first, then trimmed: text behind 29 leading blanks is lost and the password ends up
    // empty. Trimming first would give another result for such values.
    c.Password = Trim(CutText(row.FieldByName("s_channel_password").AsString(), 29));
    c.Created = row.FieldByName("dt_channel_created").AsDateTime();
    // Flags is built from separate columns, one bit each. A moderated default channel with a
    // password gets 2 + 4 + 16 = 22.
    if (row.FieldByName("b_channel_flag_moderated").AsBoolean()) c.Flags |= 2;
    // This bit has no column of its own; it follows the password as cut and trimmed above, so a
    // stored password of blanks only does not mark the channel as protected by one.
    if (!c.Password.empty()) c.Flags |= 4;
    if (row.FieldByName("b_channel_flag_hierarchical").AsBoolean()) c.Flags |= 8;
    if (row.FieldByName("b_channel_flag_default").AsBoolean()) c.Flags |= 16;
    return c;
  });
  if (!found) return false;
  out = std::move(*found);
  return true;
}

// ---- bans ------------------------------------------------------------------

int32_t NewBan(TCustomStorage& storage, int32_t serverID, int32_t minutes, const std::string& ip,
               const std::string& by) {
  TScript script(storage, "new_ban.sql");
  if (!script.Loaded()) return -1;
  // The length is stored in minutes beside the creation time; no end time is worked out here, and
  // the number is passed on unchecked.
  script.BindInt(":iServerID", serverID)
      .BindText(":sBy", by)
      .BindText(":sIP", ip)
      .BindDateTime(":dtCreated", Now())
      .BindInt(":iMinutes", minutes);
  script.Exec();
  return static_cast<int32_t>(script.LastInsertID());
}

bool DeleteBan(TCustomStorage& storage, int32_t serverID, int32_t banID) {
  TScript script(storage, "delete_ban.sql");
  // False covers a script that cannot be loaded as well as a false result of Exec, so the caller
  // cannot tell the two apart.
  if (!script.Loaded()) return false;
  script.BindInt(":iServerID", serverID).BindInt(":iBanID", banID);
  return script.Exec();
}

bool DeleteBanIP(TCustomStorage& storage, int32_t serverID, const std::string& ip) {
  TScript script(storage, "delete_ban_ip.sql");
  if (!script.Loaded()) return false;
  script.BindInt(":iServerID", serverID).BindText(":sIP", ip);
  return script.Exec();
}

bool RemoveBans(TCustomStorage& storage, int32_t serverID) {
  return ExecServerScript(storage, "remove_bans.sql", serverID);
}

}  // namespace vx
