// Reads a 100 MB file of short lines on the input thread and drains the record
// channel the way the run's event loop does: take records until the channel is
// empty, then sleep until the channel's notifier wakes it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "record.h"

namespace {

constexpr size_t kFileBytes = 100 * 1000 * 1000;

struct Input {
  std::string path;
  size_t lines = 0;
};

// Lines of 20 to 30 bytes, too long for a string's inline buffer.
const Input& input_file() {
  static const Input input = [] {
    Input made;
    made.path = (std::filesystem::temp_directory_path() / "read_records_bench.txt").string();
    std::FILE* out = std::fopen(made.path.c_str(), "wb");
    std::string chunk;
    size_t written = 0;
    while (written < kFileBytes) {
      chunk.clear();
      for (int i = 0; i < 1000; ++i, ++made.lines) {
        fmt::format_to(std::back_inserter(chunk), "record {} of the run\n", made.lines * 7919 % 10000000);
      }
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      written += chunk.size();
    }
    std::fclose(out);
    return made;
  }();
  return input;
}

// What the event loop's wake-up does, for a thread that sleeps on it.
class Wakeup {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

void BM_ReadRecords(benchmark::State& state) {
  const Input& input = input_file();
  size_t records = 0;
  for (auto _ : state) {
    auto receiver = start_reader({input.path});
    if (!receiver) {
      state.SkipWithError("the input thread did not start");
      return;
    }
    Wakeup wakeup;
    receiver->set_notifier([&wakeup] { wakeup.notify(); });
    for (bool open = true; open;) {
      auto taken = receiver->try_receive();
      if (auto* record = std::get_if<InputRecord>(&taken)) {
        benchmark::DoNotOptimize(record);
        ++records;
      } else if (std::holds_alternative<ChannelEmpty>(taken)) {
        wakeup.wait();
      } else {
        open = false;
      }
    }
  }
  if (records != input.lines * state.iterations()) state.SkipWithError("records went missing");
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.SetBytesProcessed(static_cast<int64_t>(std::filesystem::file_size(input.path) * state.iterations()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
