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
// Lock() around every use (the listener for each event, the query for the
// player commands). This is deliberate: TChannels looks players up here
// while holding the channel lock, and taking the registry lock at that point
// would invert the lock order (registry first, then channels). Section is
// re-entrant because the listener already holds it when it runs external
// commands whose helpers may lock the registry again.
//
// Failures: operations catch, log "SID: <id> <operation> Exception:
// <class>.<message>" in category "CLIENT" and return their neutral value;
// the mute-list helpers log the same without the "SID: " part.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "base/multi_list.h"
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
  TClient* AddClient(TClientPtr client);
  // Unlists the record and hands it back; nullptr when it was not listed.
  TClientPtr DeleteClient(TClient* client);
  TClient* GetClient(int32_t playerID);
  // First player in arrival order with exactly this nickname (letter case
  // counts).
  TClient* GetClientByNickName(std::string_view nickName);
  // Some registered player is logged in with exactly this login name
  // (anonymous players may carry any login name; it names no account).
  bool isLoggedIn(std::string_view loginName);

  // A random session key in 0..16777214 that no listed player uses.
  uint32_t GetNewConnectionID();
  // Player ids count 1, 2, 3, ... from the start and after every reset.
  int32_t NextPlayerID();
  void ResetPlayerID();

  // The account of that name and password in this server as a new record
  // (server-admin bit, Created and DBID filled) that the caller frees, or
  // nullptr when none matches or on error.
  TClientPtr DBValidLogin(const std::string& loginName, const std::string& password);
  // 0, or -141 when the name is taken or nothing could be written.
  int32_t DBAddUser(TClient* client);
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
  static bool IsPlayerMuted(const TClient* client, int32_t playerID);

  void Lock();
  void Unlock();
  bool Locked() const { return locked_.load(std::memory_order_relaxed); }

  int32_t ServerID() const { return serverID_; }
  int32_t LastPlayerID() const { return lastPlayerID_; }

  // The connected players keyed by PlayerID, in order of arrival. Walk it
  // under Lock.
  TMultiList<TClient> Players{512};

 private:
  void LogException(const char* operation, const std::exception& e) const;

  const int32_t serverID_;
  TCustomStorage* const storage_;
  int32_t lastPlayerID_ = 0;
  std::recursive_mutex section_;
  int lockDepth_ = 0;  // nesting of Lock(), under section_
  std::atomic<bool> locked_{false};
};

// Holds a TClients lock for a scope.
class TClientsLock {
 public:
  explicit TClientsLock(TClients& clients) : clients_(clients) { clients_.Lock(); }
  ~TClientsLock() { clients_.Unlock(); }
  TClientsLock(const TClientsLock&) = delete;
  TClientsLock& operator=(const TClientsLock&) = delete;

 private:
  TClients& clients_;
};

}  // namespace vx
