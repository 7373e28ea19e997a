#include "records_stream.h"

RecordsStream::RecordsStream(RecordReceiver records, RunLimits& limits, EventLoop& loop)
    : records_(std::move(records)), limits_(limits) {
  // Both run on other threads or inside a publish: they only wake the loop,
  // which then asks again.
  records_.set_notifier([&loop] { loop.wake(); });
  stopped_ = limits_.stop_watch->subscribe([&loop] { loop.wake(); });
}

RecordsStream::Next RecordsStream::next_record() {
  if (!stop_seen_ && limits_.stop_watch->current().has_value()) {
    stop_seen_ = true;
    stopped_.reset();
  }
  if (stop_seen_) return End{};
  auto taken = records_.try_receive();
  if (auto* record = std::get_if<InputRecord>(&taken)) return std::move(*record);
  if (std::holds_alternative<ChannelClosed>(taken)) {
    stopped_.reset();
    return End{};
  }
  return Pending{};
}
