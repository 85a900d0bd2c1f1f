// The process's one storage object. Start-up creates it (SQLite or MySQL),
// shut-down destroys it after every virtual server has stopped; everything
// in between uses it under its lock (custom_storage.h).
#pragma once

#include <memory>

#include "storage/custom_storage.h"

namespace vx {

extern std::unique_ptr<TCustomStorage> Storage;

}  // namespace vx
