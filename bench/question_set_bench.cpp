// Validating a question set as the command line does, for one question whose
// object holds many members that are ignored. The time per member must stay
// flat as the count grows: repeated names are collapsed with a hash map.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "questions.h"

namespace {

std::string wide_set(size_t ignored) {
  std::string set = R"({"wide": {"type": "noul", "instructions": "Keep it?")";
  for (size_t i = 0; i < ignored; ++i) fmt::format_to(std::back_inserter(set), R"(, "m{}": {})", i, i);
  return set + "}}";
}

void BM_WideQuestion(benchmark::State& state) {
  const std::string set = wide_set(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = parse_question_set(set);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WideQuestion)->Arg(10'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
