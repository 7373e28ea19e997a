// A typical 2xx reply of three questions (noul, choice, score) decoded and
// checked as every answered record is: the body, the answers, the checks.
#include <benchmark/benchmark.h>

#include <string>

#include "service/answers.h"
#include "service/reply.h"

namespace {

const std::string kReply =
    R"({"answers":{"spam":{"type":"noul","noul":0.0731},)"
    R"("topic":{"type":"choice","choice":"billing","reason":"The customer asks about an invoice."},)"
    R"("urgency":{"type":"score","score":"medium","reason":"A payment is due next week."}},)"
    R"("usage":{"input_tokens":412,"output_tokens":57,"cost":0.000118}})";

const QuestionSet kQuestions{
    {{"spam", QuestionKind::Noul}, {"topic", QuestionKind::Choice}, {"urgency", QuestionKind::Score}}, "{}"};

void BM_DecodeAndCheckReply(benchmark::State& state) {
  for (auto _ : state) {
    auto body = parse_reply_body(kReply);
    auto answers = decode_answers(body->answers);
    auto checked = check_answers(kQuestions, *answers);
    benchmark::DoNotOptimize(checked);
    benchmark::DoNotOptimize(body->usage);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReply.size()));
}
BENCHMARK(BM_DecodeAndCheckReply);

}  // namespace

BENCHMARK_MAIN();
