// Creating the six tables and bringing old SQLite databases up to date.
//
// The table definitions live in the create_*.sql scripts of the script
// directory; there is no schema version number: the presence of columns
// tells how old a database is.
#pragma once

#include "storage/custom_storage.h"

namespace vx {

// Creates each missing table in the fixed order servers, server privileges,
// channels, channel privileges, clients, bans ("created table <name>").
// False at the first table whose script is missing or runs nothing
// ("unable to create table"); an SQL error is thrown to the caller.
// Call under no lock or the storage lock; it takes the lock itself.
bool CreateTables(TCustomStorage& storage);

// Runs upgrade_1.sql, upgrade_2.sql and upgrade_3.sql where their columns
// are missing; the result is that of the last upgrade run, true when none
// ran. SQLite only.
bool UpgradeDatabase(TCustomStorage& storage);

}  // namespace vx
