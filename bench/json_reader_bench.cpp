// Reading a typical reply body the way the reply decoder does: the answers
// value is only spanned, the usage numbers are read. The allocation counter
// shows that a body without escapes in its names is read without allocating.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "json/reader.h"

namespace {

// Incremented by the replaced global operator new below, from any thread. Each benchmark reads it
// before its loop and again after, so the difference divided by the iteration count gives the
// allocations per read.
std::atomic<size_t> allocations{0};

const std::string kReply =
    R"({"answers":{"relevant":{"type":"noul","noul":0.87,"reason":"mentions a timeout in the retry loop"},)"
    R"("kind":{"type":"choice","choice":"flaky","reason":"fails one run in ten"},)"
    R"("severity":{"type":"score","score":"medium","reason":"blocks the nightly build"}},)"
    R"("usage":{"input_tokens":1432,"output_tokens":87,"cost":0.000231}})";

// The usage numbers of a reply. Each member starts at zero, so a member absent from the body stays
// zero after a successful read.
struct Usage {
  uint64_t input = 0, output = 0;
  double cost = 0;
};

// Walks the top-level object one member at a time. "answers" is only spanned by skip_value,
// "usage" is entered and its numbers read, and any other member is skipped. A failed step returns
// false at once. The loop ends when next_member yields an empty member. scratch is passed in
// rather than made here so its buffer can be reused from one call to the next.
bool read_reply(std::string_view text, std::string& scratch, json::Span& answers, Usage& usage) {
  json::Reader reader(text, 128);
  if (!reader.begin_object()) return false;
  for (;;) {
    auto member = reader.next_member(scratch);
    if (!member) return false;
    if (!*member) break;
    if ((*member)->name == "answers") {
      auto span = reader.skip_value();
      if (!span) return false;
      answers = *span;
    } else if ((*member)->name == "usage") {
      if (!reader.begin_object()) return false;
      for (;;) {
        auto field = reader.next_member(scratch);
        if (!field) return false;
        if (!*field) break;
        const std::string_view name = (*field)->name;
        // Every member of usage is read as a number, whatever its name, so a non-numeric value
        // there fails the whole read even under a name that is not used.
        auto number = reader.read_number();
        if (!number) return false;
        // Token counts take the number's u field, and cost is converted with as_double. The three
        // checks are independent, so a name that matches none is read and dropped.
        if (name == "input_tokens") usage.input = number->u;
        if (name == "output_tokens") usage.output = number->u;
        if (name == "cost") usage.cost = number->as_double();
      }
    } else if (!reader.skip_value()) {
      return false;
    }
  }
  // finish must also succeed after the closing brace, so the read is true only when the reader
  // accepts the whole text.
  return reader.finish().has_value();
}

void BM_ReadReplyBody(benchmark::State& state) {
  // Declared outside the loop so the scratch string keeps its capacity between iterations, and
  // later reads can reuse it.
  std::string scratch;
  size_t before = allocations.load();
  for (auto _ : state) {
    json::Span answers;
    Usage usage;
    bool ok = read_reply(kReply, scratch, answers, usage);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(answers);
    benchmark::DoNotOptimize(usage);
  }
  // Example: if 1000 iterations made no allocation, the counter is 0 / 1000 = 0.
  state.counters["allocs_per_read"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  // Bytes processed is the iteration count times the length of the body, for example 1000 ×
  // kReply.size().
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReply.size()));
}
BENCHMARK(BM_ReadReplyBody);

void BM_CheckDocument(benchmark::State& state) {
  size_t before = allocations.load();
  // check_document is given the same body with no values to extract, which makes this a baseline
  // for the read above.
  for (auto _ : state) benchmark::DoNotOptimize(json::check_document(kReply));
  state.counters["allocs_per_read"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReply.size()));
}
BENCHMARK(BM_CheckDocument);

}  // namespace

// Counting replacements of the global allocation functions. GCC mistakes the
// free() below for a mismatch with the new-expressions it inlines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // Relaxed ordering is enough because only the total is read and nothing else is ordered by it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-size request asks malloc for one byte. A null result from malloc is turned into
  // bad_alloc, as a throwing operator new must do.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms release with free, matching the malloc in operator new. The sized form ignores
// its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
