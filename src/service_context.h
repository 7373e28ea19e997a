// What a filter or map run shares between its records: the limits with their
// totals and stop signal, the endpoint, the API key, the HTTP client, the
// question set and the concurrency permits. Built once before any input is read.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_key.h"
#include "cli/cli.h"
#include "config/setting_entry.h"
#include "duration.h"
#include "provider.h"
#include "questions.h"
#include "run_error.h"
#include "run_limits.h"
#include "runtime/event_loop.h"
#include "runtime/permits.h"
#include "service/http_client.h"

struct ServiceContext {
  RunLimits limits;
  std::string api_key;
  std::string endpoint;  // the base address without trailing slashes, then "/v1/mardel", percent-encoded
  std::string model;
  Duration request_timeout;
  std::unique_ptr<HttpClient> client;
  const QuestionSet* questions = nullptr;  // owned by the run, which outlives the context
  Permits permits;
  bool read_files = false;

  ServiceContext(RunLimits run_limits, uint64_t permit_count)
      : limits(std::move(run_limits)), permits(permit_count) {}
};

// Settles provider, endpoint, key, HTTP client and limits; the errors come in
// this order: the spend limit with a provider that reports no cost, the API
// key, the HTTP client, a max time too long.
std::expected<std::unique_ptr<ServiceContext>, RunError> build_service_context(
    EventLoop& loop, const QuestionSet& questions, const RunArgs& run_args,
    const std::vector<SettingEntry>& entries);
