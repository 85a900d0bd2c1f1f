#include "vserver/external_command.h"

#include "process/byte_io.h"

namespace vx {

void TExternalCommandBlock::Post(const TExternalCommand& command) {
  std::lock_guard<std::mutex> l(mutex_);
  command_ = command;
  command_.Text1 = CutText(command.Text1, 255);
  command_.Text2 = CutText(command.Text2, 255);
  result_ = kExternalCommandPending;
}

int32_t TExternalCommandBlock::Result() const {
  std::lock_guard<std::mutex> l(mutex_);
  return result_;
}

TExternalCommand TExternalCommandBlock::Take() {
  std::lock_guard<std::mutex> l(mutex_);
  TExternalCommand taken = command_;
  command_ = TExternalCommand{};
  result_ = kExternalCommandPending;
  return taken;
}

bool TExternalCommandBlock::HasPending() const {
  std::lock_guard<std::mutex> l(mutex_);
  return command_.Kind != eckNone;
}

void TExternalCommandBlock::Finish(int32_t result) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    result_ = result;
  }
  SendEvent.SetEvent();
}

}  // namespace vx
