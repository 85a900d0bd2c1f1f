/*
 * Builds one ServerSettings value from the database: a single row of the server script supplies
 * the plain fields, the type bits and the codec flags, and the permission sets follow in a loop
 * over the user groups. Errors are not caught here, so a caller gets a full record, the zero
 * record or an exception.
 */
#include "web/server_settings.h"

#include "base/byte_io.h"
#include "process/paths.h"
#include "storage/custom_storage.h"
#include "storage/script.h"
#include "vserver/server_object.h"

namespace vx {

ServerSettings LoadServerSettings(TCustomStorage& storage, int32_t serverID) {
  ServerSettings s;
  TScript script(storage, "read_server.sql");
  TStorageContainerPtr rows = script.BindInt(":iServerID", serverID).Open();
  if (!rows) return s;
  const TStorageRow& row = rows->Row(0);
  s.ServerName = CutText(row.FieldByName("s_server_name").AsString(), 29);
  s.WelcomeMessage = CutText(row.FieldByName("s_server_welcomemessage").AsString(), 255);
  s.MaxUsers = row.FieldByName("i_server_maxusers").AsInteger();
  s.UDPPort = row.FieldByName("i_server_udpport").AsInteger();
  s.ServerPassword = CutText(row.FieldByName("s_server_password").AsString(), 29);
  // Only the clan and public bits come from the row; the others stay as
  // the zero record has them.
  if (row.FieldByName("b_server_clan_server").AsBoolean())
    s.ServerFlags = static_cast<uint16_t>((s.ServerFlags | kServerFlagClan) & ~kServerFlagPublic);
  else
    s.ServerFlags = static_cast<uint16_t>((s.ServerFlags & ~kServerFlagClan) | kServerFlagPublic);
  for (const TCodecInfo& codec : CodecTable())
    s.AllowedCodecs[codec.Number] = row.FieldByName(codec.Column).AsBoolean();
  s.WebLinkURL = row.FieldByName("s_server_weblinkurl").AsString();
  s.WebPostURL = row.FieldByName("s_server_webposturl").AsString();
  // Set only once a row was found, so a ServerID other than 0 is the sign that the server exists;
  // SetVariables relies on it.
  s.ServerID = serverID;
  for (int g = 0; g < kUserGroupCount; ++g)
    s.GroupPermissions[static_cast<size_t>(g)] =
        ReadGroupPermissions(&storage, serverID, UserGroupKey(static_cast<TUserGroup>(g)));
  return s;
}

}  // namespace vx
