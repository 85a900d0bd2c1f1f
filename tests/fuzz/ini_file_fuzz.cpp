// libFuzzer target: server.ini as the server reads and rewrites it.
//
// The input is the whole file. It goes through the ini reader, the settings
// table (every setting read with its default), the log filters, the bind
// addresses (which rewrite the file), a save of the basic settings and one
// more read-modify-write, and the file is read once more at the end. The
// file lives in a temporary directory of the target's own (temp_dir.h).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "process/ini_file.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "temp_dir.h"

using namespace vx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vxfuzz::TTempDir dir;
  const std::string path = dir.File("server.ini");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Paths.IniPath = path;
  ResetSettings();
  {
    TIniFile ini;
    if (!ini.Open(path)) return 0;
    LoadSettings(ini);
    ini.ReadString("Main Config", "BoundToIp1", "");
    ini.ReadInteger("Main Config", "HTTPServer Port", 14534);
    ini.ReadBool("DBEXPRESS", "sqlite", true);
    ini.KeyExists("debug", "MessageTypes");
  }
  TLogFile log("/dev/null");
  log.LoadFilters(path);
  std::vector<TSocketBinding> bindings;
  ReadBindAddresses(8767, bindings);
  SaveBasicSettings();
  {
    TLockGuard<TRecursiveMutex> lock(TIniFile::FileLock());
    TIniFile ini;
    if (!ini.Open(path)) return 0;
    ini.WriteString("Main Config", "ServerName", "fuzz");
    ini.WriteInteger("Main Config", "TCPQueryPort", 51234);
    ini.DeleteKey("Main Config", "BoundToIp2");
    ini.UpdateFile();
  }
  TIniFile again;
  if (again.Open(path)) LoadSettings(again);
  long long n;
  ParseConfigInteger(std::string(reinterpret_cast<const char*>(data), size < 32 ? size : 32), n);
  return 0;
}
