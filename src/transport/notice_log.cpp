#include "transport/notice_log.h"

#include <utility>

namespace vx {

TNoticeLog::Seq TNoticeLog::Append(PacketPtr notice, uint32_t recipients) {
  const Seq seq = first_ + entries_.size();
  entries_.push_back({std::move(notice), recipients});
  if (entries_.size() > highWater_) highWater_ = entries_.size();
  return seq;
}

PacketPtr TNoticeLog::Take(Seq seq, uint32_t playerID) {
  TEntry& e = At(seq);
  // The last recipient takes the notice itself rather than a copy.
  PacketPtr out = e.recipients == 1 ? std::move(e.packet) : e.packet->Clone();
  out->SetU32At(kOffPlayerID, playerID);
  Done(e);
  return out;
}

void TNoticeLog::Release(Seq seq) { Done(At(seq)); }

void TNoticeLog::Done(TEntry& e) {
  if (--e.recipients != 0) return;
  e.packet.reset();
  while (!entries_.empty() && entries_.front().recipients == 0) {
    entries_.pop_front();
    ++first_;
  }
  if (entries_.empty()) drained_ = true;
}

bool TNoticeLog::TakeDrained(size_t threshold) {
  if (!drained_ || !entries_.empty()) return false;
  drained_ = false;
  const bool big = highWater_ >= threshold;
  highWater_ = 0;
  // A deque keeps its block map at the largest it has been: a burst's map
  // would stay for the process's life.
  if (big) entries_.shrink_to_fit();
  return big;
}

}  // namespace vx
