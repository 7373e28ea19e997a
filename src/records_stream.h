// The run's source of records: the record channel that the input thread
// fills, cut off as soon as a stop reason is published, so that no record is
// started after a stop. Both sources wake the event loop when they change.
#pragma once

#include <variant>

#include "record.h"
#include "run_limits.h"
#include "runtime/event_loop.h"

class RecordsStream {
 public:
  struct Pending {};  // nothing yet; the loop is woken when that changes
  struct End {};      // the input is exhausted or the run is stopping
  using Next = std::variant<InputRecord, Pending, End>;

  // The stream borrows `limits` (for its stop signal) and `loop` for its whole life.
  RecordsStream(RecordReceiver records, RunLimits& limits, EventLoop& loop);
  RecordsStream(const RecordsStream&) = delete;
  RecordsStream& operator=(const RecordsStream&) = delete;

  // The stop signal is looked at first, so no record is handed out after a
  // stop, even with records waiting.
  Next next_record();

 private:
  RecordReceiver records_;
  RunLimits& limits_;
  bool stop_seen_ = false;
  StopWatch::Subscription stopped_;
};
