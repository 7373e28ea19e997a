// What a run settles before it reads any input: the provider, its address and
// key, and the limits a provider can enforce.
#include <gtest/gtest.h>

#include "run_fixture.h"

namespace {

struct Outcome {
  ProcessResult result;
  std::vector<MockRequest> requests;
};

// A filter run of the one record "a" under `config`, where {mock} and
// {refused} stand for the mock's address and one where nothing listens.
Outcome run_with_config(const std::string& config, const std::vector<std::string>& extra_args) {
  MockService mock(answer_by_record([](const std::string&) { return noul_answer(0.9); }));
  TempDir dir;
  std::string text = std::regex_replace(std::regex_replace(config, std::regex("\\{mock\\}"), mock.base_url()),
                                        std::regex("\\{refused\\}"), refused_url());
  ProcessOptions options;
  options.stdin_data = "a\n";
  options.env = {{"TOLVANE_CONFIG", dir.write("config.toml", text)},
                 {"HOME", dir.path()},
                 {"OPENROUTER_API_KEY", "or-key"},
                 {"KESTRIN_API_KEY", "ke-key"}};
  std::vector<std::string> args = {"filter", "Keep?"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  ProcessResult result = run_tolvane(args, options);
  result.err = normalise_elapsed(result.err);
  return {std::move(result), mock.requests()};
}

}  // namespace

TEST(RunContext, TheActiveProviderGivesTheAddressAndTheKey) {
  struct Case {
    std::string config;
    std::string authorization;
    std::string target = "/v1/mardel";
  };
  std::vector<Case> cases = {
      {"base-url = \"{refused}\"\n[openrouter]\nbase-url = \"{mock}/\"\n[kestrin]\nbase-url = \"{refused}\"\n",
       "Bearer or-key"},
      {"provider = \"kestrin\"\n[openrouter]\nbase-url = \"{refused}\"\n[kestrin]\nbase-url = \"{mock}\"\n",
       "Bearer ke-key"},
      {"provider = \"kestrin\"\nbase-url = \"{mock}\"\n[openrouter]\nbase-url = \"{refused}\"\n", "Bearer ke-key"},
      // What the settings accept is sent percent-encoded where the URL parser
      // encodes, and the rest as written.
      {"base-url = \"{mock}/my path\"\n", "Bearer or-key", "/my%20path/v1/mardel"},
      {"base-url = \"{mock}/a?x=1 2\"\n", "Bearer or-key", "/a?x=1%202/v1/mardel"},
      {"base-url = \"{mock}/caf\u00e9/\\\"<>`{}|%41/?'\\\"<>`{}|%41\"\n", "Bearer or-key",
       "/caf%C3%A9/%22%3C%3E%60%7B%7D|%41/?%27%22%3C%3E`{}|%41/v1/mardel"},
      {"base-url = \"{mock}/a#b c\"\n", "Bearer or-key", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Outcome outcome = run_with_config(c.config, {});
    EXPECT_EQ(outcome.result.out, "a\n");
    EXPECT_EQ(outcome.result.err, summary_line("1 records, 1 kept, 0 skipped, 0 failed"));
    EXPECT_EQ(outcome.result.status, 0);
    ASSERT_EQ(outcome.requests.size(), 1u);
    EXPECT_EQ(outcome.requests[0].target, c.target);
    EXPECT_EQ(outcome.requests[0].header("Authorization"), c.authorization);
  }
}

// Kestrin reports no cost, so a spend limit cannot be kept with it; the run
// ends before it reads any input.
TEST(RunContext, ASpendLimitIsRefusedForKestrin) {
  const std::string kestrin = "provider = \"kestrin\"\nbase-url = \"{mock}\"\n";
  struct Case {
    std::string config;
    std::vector<std::string> args;
    std::string error;  // empty: the run goes on
  };
  std::vector<Case> cases = {
      {kestrin, {"--max-cost", "1"},
       "Kestrin reports no cost, so --max-cost cannot be enforced; use --max-tokens instead"},
      {kestrin + "max-cost = 0.5\n", {"--max-cost", "2"},
       "max-cost = 0.5 in the config file applies to every provider, but Kestrin reports no cost; keep it for "
       "OpenRouter with tolvane config set openrouter.max-cost 0.5 and tolvane config unset max-cost, and limit "
       "Kestrin runs with max-tokens"},
      {kestrin + "max-cost = 0.5\n", {"--max-cost", "none"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Outcome outcome = run_with_config(c.config, c.args);
    if (c.error.empty()) {
      EXPECT_EQ(outcome.result.out, "a\n");
      EXPECT_EQ(outcome.result.status, 0);
      EXPECT_EQ(outcome.requests.size(), 1u);
    } else {
      EXPECT_EQ(outcome.result.out, "");
      EXPECT_EQ(outcome.result.err, fmt::format("tolvane: error: {}\n", c.error));
      EXPECT_EQ(outcome.result.status, 2);
      EXPECT_EQ(outcome.requests.size(), 0u);
    }
  }
}

TEST(RunContext, ATimeLimitBeyondTheClockIsRefused) {
  Outcome outcome = run_with_config("base-url = \"{mock}\"\n", {"--max-time", "300000000000years"});
  EXPECT_EQ(outcome.result.out, "");
  EXPECT_EQ(outcome.result.err, "tolvane: error: --max-time 300000000000years is too long\n");
  EXPECT_EQ(outcome.result.status, 2);
  EXPECT_EQ(outcome.requests.size(), 0u);
}
