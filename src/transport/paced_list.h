// TPacedList: one of the server's own long lists (the channel and player
// lists of a login) that a connection builds a command at a time, as its
// window drains, rather than holding every command built from the moment
// the list was asked for.
//
// A burst of N players logging in at once sends each of them a list of
// everyone already in: held as built packets that is about N²/20 commands
// until the windows drain (hundreds of megabytes for a few thousand
// players). A list built on the way out only needs what it is made from,
// which the lists of one burst can share.
//
// A list belongs to one connection and is used only under the lock of the
// packet buffer that holds it; what it reads must not change while it is
// queued.
#pragma once

#include <cstddef>
#include <memory>

#include "transport/packet.h"

namespace vx {

class TPacedList {
 public:
  virtual ~TPacedList() = default;
  // Commands still to come.
  virtual size_t Remaining() const = 0;
  // The next command, addressed to its recipient. REQUIRES: Remaining() > 0.
  virtual PacketPtr Next() = 0;
};
using TPacedListPtr = std::unique_ptr<TPacedList>;

}  // namespace vx
