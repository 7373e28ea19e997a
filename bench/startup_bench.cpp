// What the program itself does before its first output: the settings file
// read and checked, the command tree built with the file's values as defaults,
// and the arguments parsed (help text made, or a value refused). Process
// start-up and library loading come on top and are measured with hyperfine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/parse_command_line.h"
#include "config/settings.h"

namespace {

// A settings file of every kind of key, in a directory of its own.
class SettingsFile {
 public:
  SettingsFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    std::ofstream(dir_ + "/config.toml") << "model = \"top-model\"\nconcurrency = 8\nmax-cost = 0.5\n"
                                            "base-url = \"https://example.com/api\"\n"
                                            "[openrouter]\nmax-time = \"1h30m\"\n[kestrin]\nmax-tokens = \"250k\"\n";
    ::setenv("TOLVANE_CONFIG", (dir_ + "/config.toml").c_str(), 1);
  }
  ~SettingsFile() {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }

 private:
  std::string dir_;
};

void parse_with_settings(benchmark::State& state, const std::vector<std::string>& args) {
  SettingsFile file;
  for (auto _ : state) {
    auto settings = load_settings();
    auto cli = parse_cli(settings ? &*settings : nullptr, args);
    benchmark::DoNotOptimize(cli);
  }
}

void BM_HelpOfFilter(benchmark::State& state) { parse_with_settings(state, {"filter", "--help"}); }
void BM_RefusedValue(benchmark::State& state) { parse_with_settings(state, {"filter", "Q", "--max-time", "90"}); }

}  // namespace

BENCHMARK(BM_HelpOfFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefusedValue)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
