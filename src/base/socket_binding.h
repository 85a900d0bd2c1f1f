// An address and port a listening socket binds, as server.ini names them and
// the UDP layer opens them.
#pragma once

#include <string>

namespace vx {

struct TSocketBinding {
  std::string IP;  // empty: every local address
  int Port = 0;
};

}  // namespace vx
