#include "storage/storage.h"

namespace vx {

std::unique_ptr<TCustomStorage> Storage;

}  // namespace vx
