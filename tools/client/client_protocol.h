// What the client adds to the protocol vocabulary of transport/protocol.h:
// readable descriptions of what the server sends, for the command-line client
// and for test diagnostics.
#pragma once

#include <string>

#include "transport/protocol.h"

namespace vx::client {

// Readable one-line form of a delivered command.
std::string DescribeCommand(const Bytes& packet);

}  // namespace vx::client
