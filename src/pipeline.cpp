/*
 * Runs one input record to a single outcome as a state machine driven by callbacks. process_record
 * sends bad lines and bad files straight to finish. A usable line first waits for a permit. It
 * then either sends its text, or submits a file read to the blocking pool, whose completion calls
 * on_file_read. Each service reply reaches on_decision, which may halve the file content and call
 * send_file again. Every path ends in finish, which stores the outcome that done and take_outcome
 * expose and gives the permit back.
 */
#include "pipeline.h"

#include "service_context.h"
#include "text.h"

namespace {

// A file record is sent at most four times, halved after each "too large".
constexpr int kMaxFileRequests = 4;
// Content shorter than this is not halved again. A 3000-character file answered "too large" is cut
// to 1500; a second "too large" then ends the record as failed.
constexpr size_t kHalvingFloor = 2000;

// True only for a failed reply whose failure is the TooLarge kind. Answers and every other failure
// give false.
bool is_too_large(const DecisionResult& result) {
  const auto* failed = std::get_if<DecisionResult::Failed>(&result.value);
  return failed != nullptr && std::holds_alternative<RecordFailure::TooLarge>(failed->failure.value);
}

}  // namespace

RecordTask::RecordTask(ServiceContext& context, BlockingPool& pool, InputRecord record)
    : context_(context), pool_(pool), input_(std::move(record)) {}

// Members go in reverse order: the request and the file job are abandoned
// before the permit is given back by the PermitWaiter base.
RecordTask::~RecordTask() = default;

void RecordTask::process_record() {
  // Unusable inputs end here, without asking for a permit or touching the service.
  if (auto* bad_file = std::get_if<InputRecord::BadFile>(&input_.value)) {
    finish(RecordOutcome{RecordOutcome::BadFile{std::move(bad_file->path), std::move(bad_file->failure)}});
    return;
  }
  if (auto* bad_line = std::get_if<InputRecord::BadLine>(&input_.value)) {
    OutcomeRecord record{std::move(bad_line->text), bad_line->line, bad_line->ending};
    finish(RecordOutcome{RecordOutcome::Failed{std::move(record), std::move(bad_line->failure)}});
    return;
  }
  auto& line = std::get<InputRecord::Line>(input_.value);
  // record_ is filled before the permit request because begin_work may run now or later from
  // on_permit, and both paths read record_.text.
  record_ = OutcomeRecord{std::move(line.text), line.line, line.ending};
  // When acquire_permit returns false, begin_work runs later through on_permit instead.
  if (acquire_permit(context_.permits)) begin_work();
}

void RecordTask::on_permit() { begin_work(); }

void RecordTask::begin_work() {
  if (!context_.read_files) {
    // In text mode content_ stays empty, so on_decision never halves a text request. A result
    // returned by start is handled at once; otherwise the reply arrives later through on_decision,
    // since call_ was built with this task as its handler.
    if (auto result = call_.start(context_, RequestState{RequestState::Text{record_.text}}, false)) {
      on_decision(std::move(*result));
    }
    return;
  }
  // A read whose job was lost (its worker died or could not be started) is
  // an "other error".
  file_job_ = pool_.submit([path = record_.text] { return read_file_record(path); },
                           [this](std::expected<FileRead, JobLost> result) {
                             // The read closure holds its own copy of the path. A lost job is
                             // turned into an Unreadable failure with IoKind::Other, so the record
                             // still ends in an outcome.
                             on_file_read(result ? std::move(*result)
                                                 : FileRead{RecordFailure{RecordFailure::Unreadable{IoKind::Other}}});
                           });
}

void RecordTask::on_file_read(FileRead result) {
  // The job has delivered, so its ticket is cleared before the record finishes or sends.
  file_job_ = {};
  if (auto* reason = std::get_if<SkipReason>(&result)) {
    finish(RecordOutcome{RecordOutcome::Skipped{std::move(record_), *reason}});
  } else if (auto* failure = std::get_if<RecordFailure>(&result)) {
    finish(RecordOutcome{RecordOutcome::Failed{std::move(record_), std::move(*failure)}});
  } else {
    // Kept in content_ so that later halvings shorten this same text.
    content_ = std::move(std::get<FileContent>(result));
    send_file();
  }
}

void RecordTask::send_file() {
  // Counted before sending. With kMaxFileRequests at 4, the reply to the fourth request is final,
  // so at most three halvings happen.
  ++file_requests_;
  RequestState state{RequestState::File{record_.text, content_->text}};
  if (auto result = call_.start(context_, state, content_->truncated)) on_decision(std::move(*result));
}

void RecordTask::on_decision(DecisionResult result) {
  // A 10000-character file answered "too large" every time is sent at 10000, 5000, 2500 and 1250
  // characters. The fourth reply fails the halving test and ends the record as failed.
  if (content_ && is_too_large(result) && file_requests_ < kMaxFileRequests) {
    size_t chars = count_chars(content_->text);
    if (chars >= kHalvingFloor) {
      cut_chars(content_->text, chars / 2);
      content_->truncated = true;
      send_file();
      return;
    }
  }
  // Any reply that does not lead to another halving maps to exactly one outcome. Answered and
  // Failed keep the record, NotSent becomes NotProcessed without it, and the remaining alternative
  // becomes Fatal with its error.
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DecisionResult::Answered>) {
          finish(RecordOutcome{RecordOutcome::Answered{std::move(record_), r.tokens, r.cost, std::move(r.answers),
                                                       std::move(r.answer_map), r.truncated}});
        } else if constexpr (std::is_same_v<R, DecisionResult::Failed>) {
          finish(RecordOutcome{RecordOutcome::Failed{std::move(record_), std::move(r.failure)}});
        } else if constexpr (std::is_same_v<R, DecisionResult::NotSent>) {
          finish(RecordOutcome{RecordOutcome::NotProcessed{}});
        } else {
          finish(RecordOutcome{RecordOutcome::Fatal{std::move(r.error)}});
        }
      },
      result.value);
}

void RecordTask::finish(RecordOutcome outcome) {
  // Frees the file text, which nothing reads once an outcome exists.
  content_.reset();
  // Setting outcome_ is what makes done() return true.
  outcome_ = std::move(outcome);
  // Given back before the driver sees the outcome, so a waiting record starts now.
  return_permit();
}
