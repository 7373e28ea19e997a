/*
 * Builds the state a run shares, checking in a fixed order so the caller sees the first problem: a
 * spend limit the provider cannot enforce, then the API key, then the HTTP client, then the time
 * limit. The endpoint is the chosen base address with its trailing slashes removed, "/v1/mardel"
 * appended, and the whole address percent-encoded.
 */
#include "service_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "service/url_encoding.h"

namespace {

// The largest permit count, 2^61 − 1; a higher concurrency setting is lowered to it before it
// becomes the permit count.
constexpr uint64_t kMaxPermits = (uint64_t{1} << 61) - 1;

// The provider's own section wins over the top level, which wins over the provider's built-in
// address; within each pass the first matching entry counts. The cast relies on each Provider
// value equalling the SettingScope of its section.
std::string base_address(Provider provider, const std::vector<SettingEntry>& entries) {
  auto section = static_cast<SettingScope>(provider);
  for (const SettingEntry& entry : entries) {
    if (entry.scope == section && entry.key == "base-url") return entry.value;
  }
  for (const SettingEntry& entry : entries) {
    if (entry.scope == SettingScope::TopLevel && entry.key == "base-url") return entry.value;
  }
  return std::string(provider_base_address(provider));
}

const SettingEntry* top_level_max_cost(const std::vector<SettingEntry>& entries) {
  for (const SettingEntry& entry : entries) {
    if (entry.scope == SettingScope::TopLevel && entry.key == "max-cost") return &entry;
  }
  return nullptr;
}

}  // namespace

std::expected<std::unique_ptr<ServiceContext>, RunError> build_service_context(
    EventLoop& loop, const QuestionSet& questions, const RunArgs& run_args,
    const std::vector<SettingEntry>& entries) {
  const Settings& settings = run_args.settings;
  Provider provider = active_provider(entries);

  if (!provider_reports_cost(provider) && settings.max_cost) {
    // Only a top-level entry is named in the error, with its value; a limit set any other way
    // gives CostNotReported.
    if (const SettingEntry* entry = top_level_max_cost(entries)) {
      return std::unexpected(RunError{RunError::GlobalMaxCost{entry->value, provider}});
    }
    return std::unexpected(RunError{RunError::CostNotReported{provider}});
  }

  std::string base = base_address(provider, entries);

  auto key = find_api_key(provider, read_key_variable(provider));
  if (!key) return std::unexpected(RunError{RunError::ApiKey{key.error()}});

  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string endpoint = percent_encode_url(base + "/v1/mardel");

  auto client = HttpClient::create(loop);
  if (!client) return std::unexpected(RunError{RunError::HttpClient{client.error()}});

  std::optional<Dollars> max_cost = settings.max_cost;
  auto limits = make_run_limits(max_cost, settings.max_tokens, settings.max_time, std::chrono::steady_clock::now());
  if (!limits) return std::unexpected(RunError{RunError::MaxTimeTooLong{*settings.max_time}});

  auto context = std::make_unique<ServiceContext>(std::move(*limits), std::min(settings.concurrency, kMaxPermits));
  context->api_key = std::move(key->key);
  context->endpoint = std::move(endpoint);
  context->model = settings.model;
  context->request_timeout = settings.request_timeout;
  context->client = std::move(*client);
  context->questions = &questions;
  context->read_files = run_args.read_files;
  return context;
}
