// Shared set-up of the filter and map run tests: a settings file that points
// tolvane at a loopback mock service, a key in the environment, and the run's
// standard error with the summary's elapsed time made comparable.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "mock_service.h"
#include "process.h"

// One noul answer, as the service writes it.
inline std::string noul_answer(double probability, std::string_view name = "match") {
  return fmt::format(R"({{"{}":{{"type":"noul","noul":{}}}}})", name, probability);
}

// The summary line ends in the elapsed time, the one part of a run's output
// that varies: it becomes "N.Ns".
inline std::string normalise_elapsed(const std::string& err) {
  static const std::regex elapsed(R"((tolvane: \d+ records, [^\n]*, )\d+\.\ds(\n|$))");
  return std::regex_replace(err, elapsed, "$1N.Ns$2");
}

// Runs tolvane against one mock service.
class RunFixture {
 public:
  explicit RunFixture(const MockService& mock) : RunFixture(mock.base_url()) {}
  // The request timeout is far beyond what any reply here takes, so that only
  // a test that names a timeout of its own ever sees one pass.
  explicit RunFixture(const std::string& base_url) {
    config_ = dir_.write("config.toml", fmt::format("base-url = \"{}\"\nrequest-timeout = \"60s\"\n", base_url));
  }

  const TempDir& dir() const { return dir_; }

  ProcessOptions options(std::optional<std::string> input) const {
    ProcessOptions options;
    options.stdin_data = std::move(input);
    options.env = {{"TOLVANE_CONFIG", config_}, {"HOME", dir_.path()}, {"OPENROUTER_API_KEY", "test-key"}};
    options.cwd = dir_.path();
    options.timeout_seconds = 90;  // only for a run that went wrong and hangs
    return options;
  }

  // tolvane with `args` and `input` on standard input; stderr normalised.
  ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> input = std::string()) const {
    return run(args, options(std::move(input)));
  }
  // The same with options made by options() and then adjusted.
  ProcessResult run(const std::vector<std::string>& args, const ProcessOptions& adjusted) const {
    ProcessResult result = run_tolvane(args, adjusted);
    result.err = normalise_elapsed(result.err);
    return result;
  }

 private:
  TempDir dir_;
  std::string config_;
};

// The question set most map tests use, and a record's answers to it.
inline constexpr std::string_view kMapQuestions = R"({"ok": {"type": "noul", "instructions": "Fine?"}})";
inline std::string ok_answer(double probability = 0.9) { return noul_answer(probability, "ok"); }

// A summary line as tolvane writes it, with the elapsed time normalised.
inline std::string summary_line(std::string_view counts) { return fmt::format("tolvane: {}, N.Ns\n", counts); }
