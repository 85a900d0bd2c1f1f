// TAccount: an account of the database as the record operations read and
// write it. Server administrator accounts are the accounts of a server;
// super administrator accounts are those of server id 0.
//
// Password is a clear text to store (operations that write hash it first);
// accounts read from the database never carry the stored value, so it stays
// empty there, and saving an account whose Password is empty keeps the
// stored one.
#pragma once

#include <cstdint>

#include "base/datetime.h"
#include "base/short_text.h"

namespace vx {

struct TAccount {
  int32_t DBID = 0;
  TShortString29 LoginName;
  TShortString29 Password;
  bool ServerAdmin = false;
  TDateTime Created = 0;
  TDateTime LastOnline = 0;
};

}  // namespace vx
