#include "model/clients.h"

#include <sodium.h>

#include <string>

#include "base/errors.h"
#include "base/result_codes.h"
#include "process/log.h"
#include "storage/record_operations.h"

namespace vx {

namespace {

// Session keys travel in every datagram and are all that guards a
// connection against forged packets from a peer that knows its player id, so
// they use the whole 32 bits and come from the cryptographic generator. A key
// of 24 bits was found by a player relaying guesses through its own channel
// within a minute. 0 is never drawn: it is the key of a login request.

VX_DECLARE_ERROR(ENoStorage, EVoxtrel);

TCustomStorage& RequireStorage(TCustomStorage* storage) {
  if (!storage) throw ENoStorage("no storage");
  return *storage;
}

void LogWithoutServer(const char* operation, const std::exception& e) {
  Log(LMTERROR, LMDALL, "CLIENT", std::string(operation) + " Exception: " + DescribeException(e));
}

}  // namespace

TClients::TClients(int32_t serverID, TCustomStorage* storage) : serverID_(serverID), storage_(storage) {
  try {
    // Idempotent and thread-safe; makes the generator ready before the first
    // session key is drawn.
    if (sodium_init() < 0) throw EVoxtrel("libsodium cannot be initialised");
  } catch (const std::exception& e) {
    LogException("Create", e);
  }
}

TClients::~TClients() {
  try {
    TLockGuard<TRecursiveMutex> guard(section_);
    Players.FreeAll();
  } catch (const std::exception& e) {
    LogException("Destroy", e);
  }
}

void TClients::LogException(const char* operation, const std::exception& e) const {
  Log(LMTERROR, LMDALL, "CLIENT",
      "SID: " + std::to_string(serverID_) + " " + operation + " Exception: " + DescribeException(e));
}

TClient* TClients::AddClient(TClientPtr client) {
  try {
    if (!client) return nullptr;
    Players.Add(client.get(), client->PlayerID);
    return client.release();
  } catch (const std::exception& e) {
    LogException("AddClient", e);
    return nullptr;
  }
}

TClientPtr TClients::DeleteClient(TClient* client) {
  try {
    if (!client || Players.Find(client->PlayerID) != client) return nullptr;
    return TClientPtr(Players.Remove(client->PlayerID));
  } catch (const std::exception& e) {
    LogException("DeleteClient", e);
    return nullptr;
  }
}

TClient* TClients::GetClient(int32_t playerID) { return Players.Find(playerID); }

TClient* TClients::GetClientByNickName(std::string_view nickName) {
  try {
    for (size_t i = 0; i < Players.Count(); ++i)
      if (Players.Item(i)->NickName == nickName) return Players.Item(i);
  } catch (const std::exception& e) {
    LogException("GetClientByNickName", e);
  }
  return nullptr;
}

bool TClients::isLoggedIn(std::string_view loginName) {
  try {
    // Only a player logged in with the account holds its name: an anonymous
    // login may send any login name, and must not lock the account's owner
    // out with it.
    for (size_t i = 0; i < Players.Count(); ++i) {
      const TClient& p = *Players.Item(i);
      if ((p.PlayerPrivileges & ppRegistered) && p.LoginName == loginName) return true;
    }
  } catch (const std::exception& e) {
    LogException("isLoggedIn", e);
  }
  return false;
}

uint32_t TClients::GetNewConnectionID() {
  uint32_t id = 0;
  try {
    // The list is bounded by the server's maximum number of players, far
    // below the key range, so a free key turns up after a draw or two.
    for (;;) {
      id = randombytes_random();
      if (id == 0) continue;
      bool used = false;
      for (size_t i = 0; i < Players.Count() && !used; ++i) used = Players.Item(i)->ConnectionID == id;
      if (!used) return id;
    }
  } catch (const std::exception& e) {
    LogException("GetNewConnectionID", e);
  }
  return id;
}

int32_t TClients::NextPlayerID() { return ++lastPlayerID_; }

void TClients::ResetPlayerID() { lastPlayerID_ = 0; }

TClientPtr TClients::DBValidLogin(const std::string& loginName, const std::string& password, bool* storageFailed) {
  if (storageFailed) *storageFailed = false;
  try {
    const std::optional<TAccount> account = DBCheckLogin(RequireStorage(storage_), serverID_, loginName, password);
    return account ? NewClientFromAccount(*account) : nullptr;
  } catch (const std::exception& e) {
    LogException("DBValidLogin", e);
    if (storageFailed) *storageFailed = true;
    return nullptr;
  }
}

// The account operations log their own failures (record_operations.h); what
// they change in the account (its id, or the name and password a delete
// clears) goes back into the player's record.
TResultCode TClients::DBAddUser(TClient* client) {
  if (!storage_ || !client) return rcLoginNameInUse;
  TAccount account = AccountOf(*client);
  const TResultCode result = vx::DBAddUser(*storage_, serverID_, &account);
  client->DBID = account.DBID;
  return result;
}

void TClients::DBSaveUser(TClient* client) {
  if (!storage_ || !client) return;
  TAccount account = AccountOf(*client);
  vx::DBSaveUser(*storage_, serverID_, &account);
  client->DBID = account.DBID;
}

void TClients::DBSaveUserPrivileges(const TClient* client) {
  if (!storage_ || !client) return;
  const TAccount account = AccountOf(*client);
  vx::DBSaveUserPrivileges(*storage_, serverID_, &account);
}

void TClients::DBDeleteUser(TClient* client) {
  if (!storage_ || !client) return;
  TAccount account = AccountOf(*client);
  vx::DBDeleteUser(*storage_, serverID_, &account);
  client->LoginName = account.LoginName.str();
  client->Password = account.Password.str();
  client->DBID = account.DBID;
}

TClientPtr TClients::_DBLoadUser(int32_t accountID) {
  if (!storage_) return nullptr;
  const std::optional<TAccount> account = vx::_DBLoadUser(*storage_, serverID_, accountID);
  return account ? NewClientFromAccount(*account) : nullptr;
}

void TClients::_DBDeleteUser(int32_t accountID) {
  if (storage_) vx::_DBDeleteUser(*storage_, serverID_, accountID);
}

bool TClients::AddToPlayerMuteList(TClient* client, int32_t playerID) {
  try {
    if (!client || !client->MuteList || client->MuteList->Exists(playerID)) return false;
    client->MuteList->Add(nullptr, playerID);
    client->MutesAnyone = true;
    return true;
  } catch (const std::exception& e) {
    LogWithoutServer("AddToPlayerMuteList", e);
    return false;
  }
}

bool TClients::RemoveFromPlayerMuteList(TClient* client, int32_t playerID) {
  try {
    if (!client || !client->MuteList || !client->MuteList->Exists(playerID)) return true;
    client->MuteList->Remove(playerID);
    client->MutesAnyone = client->MuteList->Count() != 0;
    return false;
  } catch (const std::exception& e) {
    LogWithoutServer("RemoveFromPlayerMuteList", e);
    return true;
  }
}

}  // namespace vx
