// TClients: the registry of the players connected to one virtual server.
//
// Hands out player ids and session keys, finds players by id, nickname and
// login name, checks account logins and passes the account writes on to the
// record operations of the storage (storage/record_operations.h) with this
// server's id. The records in Players come from NewClient and are owned by
// the registry while listed: AddClient takes the record, DeleteClient hands
// it back to the caller, who frees it (FreeAndClearClient). Whatever is
// still listed when the registry is destroyed is freed with it. The Players
// lists of the channels only refer to these records.
//
// Locking: Section guards Players, LastPlayerID and the fields of every
// record in Players. Operations do NOT take it themselves: the caller holds
// it (TClientsLock) around every use, and the registry operations say so
// with REQUIRES, which the thread-safety build checks. TChannels follows the
// same contract. The listener holds both locks for the whole handling of an
// event, the query and web threads take them the same way, registry first.
// Section is re-entrant because threads that hold it call helpers that take
// it again; within one function the lock is taken once. The account
// operations (DB...) and the mute-list helpers touch no registry state; the
// fields of a listed record they read or write are the caller's to guard.
//
// Failures: operations catch, log "SID: <id> <operation> Exception:
// <class>.<message>" in category "CLIENT" and return their neutral value;
// the mute-list helpers log the same without the "SID: " part.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/multi_list.h"
#include "base/result_codes.h"
#include "base/thread_annotations.h"
#include "model/client.h"

namespace vx {

class TCustomStorage;

class TClients {
 public:
  // `storage` is shared with the rest of the virtual server and must outlive
  // this object.
  TClients(int32_t serverID, TCustomStorage* storage);
  // Frees every record still listed.
  ~TClients();
  TClients(const TClients&) = delete;
  TClients& operator=(const TClients&) = delete;

  // Lists the record under its PlayerID and keeps it. Returns the listed
  // record, or nullptr (logged; the record is freed) when the id is taken.
  TClient* AddClient(TClientPtr client) REQUIRES(section_);
  // Unlists the record and hands it back; nullptr when it was not listed.
  TClientPtr DeleteClient(TClient* client) REQUIRES(section_);
  TClient* GetClient(int32_t playerID) REQUIRES(section_);
  // First player in arrival order with exactly this nickname (letter case
  // counts).
  TClient* GetClientByNickName(std::string_view nickName) REQUIRES(section_);
  // Some registered player is logged in with exactly this login name
  // (anonymous players may carry any login name; it names no account).
  bool isLoggedIn(std::string_view loginName) REQUIRES(section_);

  // A random session key over the whole 32 bits, never 0, that no listed
  // player uses.
  uint32_t GetNewConnectionID() REQUIRES(section_);
  // Player ids count 1, 2, 3, ... from the start and after every reset.
  int32_t NextPlayerID() REQUIRES(section_);
  void ResetPlayerID() REQUIRES(section_);

  // The account of that name and password in this server as a new record
  // (server-admin bit, Created and DBID filled) that the caller frees, or
  // nullptr when none matches or on error. `storageFailed`, when given,
  // tells the two apart: true when the database could not be asked, which
  // is no verdict on the password.
  TClientPtr DBValidLogin(const std::string& loginName, const std::string& password, bool* storageFailed = nullptr);
  // rcOK, or rcLoginNameInUse when the name is taken or nothing could be
  // written.
  TResultCode DBAddUser(TClient* client);
  void DBSaveUser(TClient* client);
  // Writes only the privilege column of the account the player logged in
  // with; never its password, never a new account (record operations).
  void DBSaveUserPrivileges(const TClient* client);
  void DBDeleteUser(TClient* client);
  TClientPtr _DBLoadUser(int32_t accountID);
  void _DBDeleteUser(int32_t accountID);

  // True when the id was added; false when it was there already or the
  // record has no mute list.
  static bool AddToPlayerMuteList(TClient* client, int32_t playerID);
  // False when the id was removed; true when it was not listed or there is
  // no record or list.
  static bool RemoveFromPlayerMuteList(TClient* client, int32_t playerID);
  static bool IsPlayerMuted(const TClient* client, int32_t playerID) {
    return client && client->MutesAnyone && client->MuteList && client->MuteList->Exists(playerID);
  }

  void Lock() ACQUIRE(section_) { section_.Lock(); }
  void Unlock() RELEASE(section_) { section_.Unlock(); }
  // Some thread holds the lock (a snapshot, for diagnostics and tests).
  bool Locked() const { return section_.Locked(); }
  // The lock itself, for REQUIRES on the functions of other classes that run
  // with it held.
  TRecursiveMutex& Section() RETURN_CAPABILITY(section_) { return section_; }

  int32_t ServerID() const { return serverID_; }
  int32_t LastPlayerID() const REQUIRES(section_) { return lastPlayerID_; }

  // The connected players keyed by PlayerID, in order of arrival. Walk it
  // under Lock.
  TMultiList<TClient> Players GUARDED_BY(section_){16};

 private:
  void LogException(const char* operation, const std::exception& e) const;

  const int32_t serverID_;
  TCustomStorage* const storage_;
  TRecursiveMutex section_;
  int32_t lastPlayerID_ GUARDED_BY(section_) = 0;
};

// Holds a TClients lock for a scope.
class SCOPED_CAPABILITY TClientsLock {
 public:
  explicit TClientsLock(TClients& clients) ACQUIRE(clients.Section()) : clients_(clients) { clients_.Lock(); }
  ~TClientsLock() RELEASE() { clients_.Unlock(); }
  TClientsLock(const TClientsLock&) = delete;
  TClientsLock& operator=(const TClientsLock&) = delete;

 private:
  TClients& clients_;
};

}  // namespace vx
