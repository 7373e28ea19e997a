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

// Where an API key comes from, as `config list` shows it.
struct KeySource {
  struct Environment {
    Provider provider;
  };
  struct Keychain {};
  struct NotSet {};
  struct Unavailable {
    std::string message;
  };
  std::variant<Environment, Keychain, NotSet, Unavailable> value;
};

// "from OPENROUTER_API_KEY", "from the keychain", "not set", "keychain unavailable: {}"
std::string key_source_text(const KeySource& source);

struct FoundKey {
  std::string key;
  KeySource source;  // Environment or Keychain
};

// The key in the provider's variable (when it holds a non-empty text), else
// the one in the keychain.
std::expected<FoundKey, KeyError> find_api_key(Provider provider, const std::optional<std::string>& variable);

// The provider's key variable as UTF-8 text; unset or not UTF-8 is nullopt.
std::optional<std::string> read_key_variable(Provider provider);

struct ServiceContext {
  RunLimits limits;
  std::string api_key;
  std::string endpoint;  // the base address without trailing slashes, then "/v1/mardel"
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
