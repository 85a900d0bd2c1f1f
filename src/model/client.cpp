#include "model/client.h"

#include <exception>

#include "process/log.h"

namespace vx {

TClientPtr NewClient() {
  try {
    auto client = std::make_unique<TClient>();
    client->MuteList = std::make_unique<TMuteList>(8);
    return client;
  } catch (const std::exception& e) {
    Log(LMTERROR, LMDALL, "CLIENT", "NewClient Exception: " + DescribeException(e));
    return nullptr;
  }
}

void FreeAndClearClient(TClientPtr& client) {
  if (!client) return;
  // The mute list holds keys only; dropping it frees nothing else.
  client->MuteList.reset();
  client.reset();
}

}  // namespace vx
