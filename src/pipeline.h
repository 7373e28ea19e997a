// The work for one record: a bad line or a bad input file passes straight
// through; a usable line takes a concurrency permit, is sent to the service
// (or, with --read-files, names a file that is read on the blocking pool and
// sent, halved while the service finds it too large) and ends in exactly one
// outcome. A task is a state machine that the loop's events advance; dropping
// it abandons its file read or request and gives its permit back.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "file.h"
#include "record.h"
#include "run_error.h"
#include "runtime/blocking_pool.h"
#include "runtime/permits.h"
#include "service/decision_request.h"

struct ServiceContext;

// The record a run prints: its text, number and line ending.
struct OutcomeRecord {
  std::string text;
  uint64_t line = 0;
  LineEnding ending = LineEnding::None;
};

struct RecordOutcome {
  struct Answered {
    OutcomeRecord record;
    std::optional<uint64_t> tokens;
    std::optional<Dollars> cost;
    std::string answers;
    AnswerMap answer_map;
    bool truncated = false;
  };
  struct Skipped {
    OutcomeRecord record;
    SkipReason reason;
  };
  struct Failed {
    OutcomeRecord record;
    RecordFailure failure;
  };
  struct BadFile {
    std::string path;
    RecordFailure failure;
  };
  struct NotProcessed {};
  struct Fatal {
    RunError error;
  };
  std::variant<Answered, Skipped, Failed, BadFile, NotProcessed, Fatal> value;
};

class RecordTask final : private PermitWaiter, private DecisionHandler {
 public:
  RecordTask(ServiceContext& context, BlockingPool& pool, InputRecord record);
  RecordTask(const RecordTask&) = delete;
  RecordTask& operator=(const RecordTask&) = delete;
  ~RecordTask();

  // Begins the record's work; the outcome may be ready on return.
  void process_record();
  bool done() const { return outcome_.has_value(); }
  RecordOutcome take_outcome() { return std::move(*outcome_); }

 private:
  void on_permit() override;
  void begin_work();
  void on_file_read(FileRead result);
  void send_file();
  void on_decision(DecisionResult result) override;
  void finish(RecordOutcome outcome);

  ServiceContext& context_;
  BlockingPool& pool_;
  InputRecord input_;
  OutcomeRecord record_;
  std::optional<FileContent> content_;
  int file_requests_ = 0;
  BlockingPool::Ticket file_job_;
  DecisionCall call_{*this};
  std::optional<RecordOutcome> outcome_;
};
