/*
 * Builds and frees player records and copies account fields between them and TAccount; both
 * builders return null on a failed allocation, so callers must check.
 */
#include "model/client.h"

#include <exception>

#include "process/log.h"

namespace vx {

TClientPtr NewClient() {
  try {
    auto client = std::make_unique<TClient>();
    // Without this list TClients::AddToPlayerMuteList refuses every id; if allocating it throws,
    // the unique_ptr frees the half-built record.
    client->MuteList = std::make_unique<TMuteList>(8);
    return client;
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "CLIENT", "NewClient Exception: " + DescribeException(e));
    return nullptr;
  }
}

void FreeAndClearClient(TClientPtr& client) {
  if (!client) return;
  // The mute list holds keys only; dropping it frees nothing else.
  client->MuteList.reset();
  client.reset();
}

TAccount AccountOf(const TClient& client) {
  TAccount a;
  a.DBID = client.DBID;
  a.LoginName = client.LoginName.str();
  a.Password = client.Password.str();
  // Other bits are dropped: privileges 5 (ppServerAdmin with ppRegistered) come back from
  // NewClientFromAccount as 1.
  a.ServerAdmin = (client.PlayerPrivileges & ppServerAdmin) != 0;
  a.Created = client.Created;
  return a;
}

TClientPtr NewClientFromAccount(const TAccount& account) {
  TClientPtr c = NewClient();
  if (!c) return nullptr;
  // ppRegistered stays clear, so TClients::isLoggedIn skips this record until that bit is set.
  if (account.ServerAdmin) c->PlayerPrivileges |= ppServerAdmin;
  c->LoginName = account.LoginName.str();
  c->Created = account.Created;
  c->DBID = account.DBID;
  return c;
}

}  // namespace vx
