/*
 * Runs the filter and map commands over the input records and writes one outcome per record to
 * standard output. The run sets up the event loop, the service context and the reader thread, then
 * keeps a window of record tasks in flight. Outcomes are taken only from the front of that window,
 * so output follows input order even when later records finish first. Each handled outcome updates
 * the counters, is written into the Output buffer and flushed at once. The loop ends when the
 * input and the tasks run out, a limit is reached, stdout closes or an error occurs; then the stop
 * notice, the summary and the exit status follow.
 */
#include "run_driver.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>

#include "messages.h"
#include "json/writer.h"
#include "pipeline.h"
#include "records_stream.h"
#include "runtime/blocking_pool.h"
#include "runtime/in_flight.h"
#include "service_context.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;

// Filter writes only the records whose answers pass the threshold, as their original lines; Map
// writes a JSON object for every record.
enum class Command { Filter, Map };

// Standard output for the whole run: one buffer, written out after every
// record outcome. A reader that went away is not an error: it ends the run.
class Output {
 public:
  enum class Result { Ok, Closed, Failed };

  std::string& buffer() { return buffer_; }

  // The buffer is cleared whether or not the write worked, so a failed write's text is never
  // retried. EPIPE means the reader closed the pipe; any other error is kept in error_ for the
  // WriteOutput run error.
  Result flush() {
    auto written = write_whole(STDOUT_FILENO, buffer_);
    buffer_.clear();
    if (written) return Result::Ok;
    error_ = written.error();
    return error_.code == EPIPE ? Result::Closed : Result::Failed;
  }

  const IoError& error() const { return error_; }

 private:
  std::string buffer_;
  IoError error_;
};

// The answers as the service sent them, but with every CR and LF turned into a
// space: in valid JSON they only stand between tokens, so the value is the
// same and a pretty-printed reply still makes one output line per record.
void write_answers(std::string& out, std::string_view answers) {
  // Only the part appended here is scanned, so anything already in the buffer keeps its line
  // breaks. For example "{\n \"a\": 1\r\n}" becomes "{  \"a\": 1  }", where each CR and each LF
  // turns into its own space.
  size_t from = out.size();
  out.append(answers);
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

// The comma, the key and the colon of every pair after the first.
void write_key(std::string& out, std::string_view key) {
  out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

void write_truncated_flag(std::string& out) {
  write_key(out, "truncated");
  out.append("true");
}

void write_object_end(std::string& out) { out.push_back('}'); }

// One map line: {"record": ..., then the answers or the outcome and its reason.
void write_map_object(std::string& out, const RecordOutcome& outcome) {
  // Every object starts with the record text as its first pair, so the later pairs all begin with
  // a comma via write_key.
  auto begin = [&](const OutcomeRecord& record) {
    out.push_back('{');
    append_json_string(out, "record");
    out.push_back(':');
    append_json_string(out, record.text);
  };
  auto outcome_pairs = [&](std::string_view kind, std::string_view reason) {
    write_key(out, "outcome");
    append_json_string(out, kind);
    write_key(out, "reason");
    append_json_string(out, reason);
  };
  if (const auto* answered = std::get_if<RecordOutcome::Answered>(&outcome.value)) {
    begin(answered->record);
    write_key(out, "answers");
    write_answers(out, answered->answers);
    if (answered->truncated) write_truncated_flag(out);
  } else if (const auto* skipped = std::get_if<RecordOutcome::Skipped>(&outcome.value)) {
    begin(skipped->record);
    outcome_pairs("skipped", skip_reason_text(skipped->reason));
  } else {
    // Only Answered, Skipped and Failed outcomes reach here, because handle returns earlier for
    // Fatal, NotProcessed and BadFile.
    const auto& failed = std::get<RecordOutcome::Failed>(outcome.value);
    begin(failed.record);
    outcome_pairs("failed", record_failure_text(failed.failure));
  }
  write_object_end(out);
  out.push_back('\n');
}

void write_line(std::string& out, const OutcomeRecord& record) {
  out.append(record.text);
  // The record's own line ending is kept, so a CRLF input gives CRLF output in filter mode.
  out.append(record.ending == LineEnding::CrLf ? "\r\n" : "\n");
}

bool kept(const RecordOutcome::Answered& answered, double threshold) {
  // A record is kept only if the answer map has a "match" answer of the Noul kind at or above the
  // threshold. With threshold 0.5, a value of 0.5 is kept and 0.49 is not; a missing answer or
  // another kind drops the record.
  auto answer = find_answer(answered.answer_map, "match");
  if (!answer) return false;
  const auto* noul = std::get_if<Answer::Noul>(&answer->value);
  return noul != nullptr && noul->noul >= threshold;  // false for a NaN on either side
}

int error_end(const RunError& error) {
  print_error(run_error_text(error));
  // Every run error ends with exit status 2, the same status as a run with failed records.
  return 2;
}

class RunDriver {
 public:
  RunDriver(Command command, double threshold) : command_(command), threshold_(threshold) {}

  int run(const QuestionSet& questions, const RunArgs& run_args, const std::vector<SettingEntry>& entries,
          unsigned workers);

 private:
  enum class Step { Continue, End, Error };

  Step handle(RecordOutcome outcome);

  Command command_;
  double threshold_;
  // records_ counts every outcome that is counted, bad files included. done_ counts the kept
  // records in filter mode and every answered record in map mode. truncated_ counts answered
  // records with a truncated flag, whether or not they are kept.
  uint64_t records_ = 0, done_ = 0, skipped_ = 0, failed_ = 0, truncated_ = 0;
  // The line after the last handled record, passed to final_stop_reason. It stays at 1 when no
  // record was handled, and bad files do not move it.
  uint64_t resume_line_ = 1;
  // Cleared by the first NotProcessed outcome. From then on, every outcome except a Fatal one is
  // dropped without being counted or written.
  bool emitting_ = true;
  bool output_closed_ = false;
  Output output_;
  std::optional<RunError> error_;
};

RunDriver::Step RunDriver::handle(RecordOutcome outcome) {
  // A fatal outcome is checked before emitting_, so it ends the run even after a NotProcessed
  // outcome.
  if (auto* fatal = std::get_if<RecordOutcome::Fatal>(&outcome.value)) {
    error_ = std::move(fatal->error);
    return Step::Error;
  }
  if (!emitting_) return Step::Continue;
  if (std::holds_alternative<RecordOutcome::NotProcessed>(outcome.value)) {
    emitting_ = false;
    return Step::Continue;
  }
  if (auto* bad_file = std::get_if<RecordOutcome::BadFile>(&outcome.value)) {
    // A bad file has no record line, so its failure is printed with the path and nothing goes to
    // stdout.
    print_message(fmt::format("{}: {}", bad_file->path, record_failure_text(bad_file->failure)));
    ++records_;
    ++failed_;
    return Step::Continue;
  }

  const OutcomeRecord* record = nullptr;
  bool keep = false;
  if (auto* answered = std::get_if<RecordOutcome::Answered>(&outcome.value)) {
    record = &answered->record;
    if (answered->truncated) ++truncated_;
    keep = command_ == Command::Map || kept(*answered, threshold_);
    if (keep) ++done_;
  } else if (auto* skipped = std::get_if<RecordOutcome::Skipped>(&outcome.value)) {
    record = &skipped->record;
    ++skipped_;
  } else {
    auto& failed = std::get<RecordOutcome::Failed>(outcome.value);
    record = &failed.record;
    ++failed_;
    print_message(fmt::format("line {}: {}", record->line, record_failure_text(failed.failure)));
  }
  resume_line_ = record->line + 1;
  ++records_;

  if (command_ == Command::Map) {
    write_map_object(output_.buffer(), outcome);
  } else if (keep) {
    write_line(output_.buffer(), *record);
  }
  // The flush runs even when filter mode dropped the record, so an empty buffer can also be
  // written.
  switch (output_.flush()) {
    case Output::Result::Ok: return Step::Continue;
    // A closed reader ends the run without an error; output_closed_ later makes the exit status 0.
    case Output::Result::Closed: output_closed_ = true; return Step::End;
    case Output::Result::Failed:
      error_ = RunError{RunError::WriteOutput{output_.error()}};
      return Step::Error;
  }
  return Step::Continue;
}

int RunDriver::run(const QuestionSet& questions, const RunArgs& run_args, const std::vector<SettingEntry>& entries,
                   unsigned workers) {
  auto loop = EventLoop::create();
  if (!loop) {
    // A loop that cannot be woken is the run time failing, not the HTTP client.
    if (loop.error().kind == LoopError::Kind::NoWakeUp) {
      print_runtime_failure(loop.error().cause);
      return kRuntimeFailureStatus;
    }
    return error_end(RunError{RunError::HttpClient{loop.error().cause}});
  }
  auto built = build_service_context(**loop, questions, run_args, entries);
  if (!built) return error_end(built.error());
  ServiceContext& context = **built;
  auto receiver = start_reader(run_args.files);
  if (!receiver) return error_end(RunError{RunError::ReadInput{receiver.error()}});

  BlockingPool pool(**loop, workers);
  RecordsStream stream(std::move(*receiver), context.limits, **loop);
  uint64_t concurrency = run_args.settings.concurrency;
  // The window allows fifty times the concurrency in tasks, saturating instead of overflowing: a
  // concurrency of 8 gives 400.
  uint64_t window = concurrency > std::numeric_limits<uint64_t>::max() / 50 ? std::numeric_limits<uint64_t>::max()
                                                                              : concurrency * 50;
  // The time limit only needs to wake the loop; every pass looks at the clock.
  struct Wake final : TimerHandler {
    void on_timer(Timer&) override {}
  } wake;
  Timer time_limit_timer;
  // Without a time limit no timer is started, and the loop waits only on the stream and on
  // transfers.
  if (auto deadline = time_limit_deadline(context.limits)) time_limit_timer.start(**loop, *deadline, wake);

  auto started = Clock::now();
  InFlight<RecordTask> tasks;
  bool input_ended = false;
  Step step = Step::Continue;
  while (step == Step::Continue) {
    if (time_limit(context.limits, Clock::now())) break;
    // Pending stops the refill but leaves input_ended false, so the next pass asks again after the
    // stream has woken the loop.
    while (!input_ended && tasks.size() < window) {
      auto next = stream.next_record();
      if (auto* record = std::get_if<InputRecord>(&next)) {
        tasks.emplace_back(context, pool, std::move(*record)).process_record();
      } else {
        input_ended = std::holds_alternative<RecordsStream::End>(next);
        break;
      }
    }
    bool progressed = false;
    // Only the front task is taken, so a finished task waits behind an unfinished one and outcomes
    // stay in input order.
    while (step == Step::Continue && !tasks.empty() && tasks.front().done()) {
      // A write can block past the time limit; what finished meanwhile is
      // dropped (the check at the top of the loop then ends the run).
      if (progressed && time_limit(context.limits, Clock::now())) break;
      step = handle(tasks.front().take_outcome());
      tasks.pop_front();
      progressed = true;
    }
    if (step != Step::Continue) break;
    if (tasks.empty() && input_ended) break;
    // The loop waits only when no outcome was handled in this pass; after progress it goes back to
    // refill the window first.
    if (!progressed) {
      // A loop that can no longer wait or drive its transfers cannot go on:
      // the run ends with libcurl's reason.
      if (auto waited = (*loop)->run_once(); !waited) {
        error_ = RunError{RunError::HttpClientFailed{std::move(waited.error())}};
        step = Step::Error;
      }
    }
  }

  // Tasks still in the window are dropped here, and their outcomes are neither written nor
  // counted.
  tasks.clear();
  if (step == Step::Error) return error_end(*error_);

  auto notice = final_stop_reason(context.limits, resume_line_);
  RunSummary summary;
  summary.records = records_;
  summary.done = done_;
  summary.done_label = command_ == Command::Filter ? "kept" : "answered";
  summary.skipped = skipped_;
  summary.failed = failed_;
  summary.truncated = truncated_;
  if (context.limits.token_limit.reported) summary.tokens = context.limits.token_limit.used.load();
  if (context.limits.cost_limit.reported) summary.cost = Dollars{context.limits.cost_limit.used.load()};
  summary.started = started;
  if (notice) print_message(stop_notice_text(*notice));
  print_message(summary_text(summary));

  // A closed stdout gives status 0 even with a stop notice or failures. Otherwise a stop gives 3,
  // failures give 2, and a filter that kept nothing gives 1.
  if (output_closed_) return 0;
  if (notice) return 3;
  if (failed_ > 0) return 2;
  if (command_ == Command::Filter && done_ == 0) return 1;
  return 0;
}

}  // namespace

int run_filter(const QuestionSet& question, double threshold, const RunArgs& run_args,
               const std::vector<SettingEntry>& entries, unsigned workers) {
  return RunDriver(Command::Filter, threshold).run(question, run_args, entries, workers);
}

int run_map(const QuestionSet& questions, const RunArgs& run_args, const std::vector<SettingEntry>& entries,
            unsigned workers) {
  // The threshold is never read in map mode, because every answered record is kept.
  return RunDriver(Command::Map, 0).run(questions, run_args, entries, workers);
}
