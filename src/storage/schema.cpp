#include "storage/schema.h"

#include <exception>

#include "process/log.h"
#include "process/paths.h"
#include "storage/script.h"

namespace vx {

namespace {

struct TTableScript {
  const char* Table;
  const char* Script;
};

// Creation order: servers first, the tables that refer to them after.
constexpr TTableScript kTables[] = {
    {"vx2_servers", "create_servers.sql"},
    {"vx2_server_privileges", "create_server_privileges.sql"},
    {"vx2_channels", "create_channels.sql"},
    {"vx2_channel_privileges", "create_channel_privileges.sql"},
    {"vx2_clients", "create_clients.sql"},
    {"vx2_bans", "create_bans.sql"},
};

bool RunUpgrade(TCustomStorage& storage, const std::string& script) {
  Log(LMTALL, LMDINFO, "db", "Upgrading database script " + script);
  bool ok = false;
  try {
    TScript run(storage);
    ok = run.Load(script) && run.Exec();
  } catch (const std::exception&) {
    ok = false;  // ExecSQL has logged the statement and the error
  }
  if (ok) {
    Log(LMTALL, LMDINFO, "db", "Upgrading successfully");
  } else {
    Log(LMTERROR, LMDALL, "db", "Upgrading failed!");
  }
  return ok;
}

}  // namespace

bool CreateTables(TCustomStorage& storage) {
  TScript run(storage);  // one hold of the lock for every table
  for (const TTableScript& t : kTables) {
    if (storage.TableExists(t.Table)) continue;
    if (run.Load(t.Script) && run.Exec()) {
      LogFmt(LMTWARNING, LMDINFO, "SQL", "created table %1", {t.Table});
    } else {
      // The line names no table: its text has no placeholder.
      LogFmt(LMTERROR, LMDALL, "SQL", "unable to create table", {t.Table});
      return false;
    }
  }
  return true;
}

bool UpgradeDatabase(TCustomStorage& storage) {
  TStorageLock lock(storage);
  bool result = true;
  if (!storage.FieldExists("vx2_servers", "b_server_allow_codec_speex2150")) result = RunUpgrade(storage, "upgrade_1.sql");
  if (!storage.FieldExists("vx2_servers", "b_server_allow_codec_speex15000")) result = RunUpgrade(storage, "upgrade_2.sql");
  if (storage.FieldExists("vx2_clients", "dt_client_lastonline")) return result;
  return RunUpgrade(storage, "upgrade_3.sql");
}

}  // namespace vx
