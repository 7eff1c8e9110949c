// Reading and writing a large configuration file: the time per byte should stay flat
// as the file grows (a 4 MB file of mount records reads in well under a second).
#include <benchmark/benchmark.h>

#include <string>

#include "state/ini.h"

namespace {

std::string manyMounts(size_t bytes) {
  std::string text = "[credentials]\nclient_id = id\nclient_secret = secret\n\n[mounts]\n";
  for (size_t i = 0; text.size() < bytes; ++i)
    text += "console-" + std::to_string(i) + " = /home/user/mounts/console-" + std::to_string(i) + "\n";
  return text;
}

void BM_ParseConfig(benchmark::State& state) {
  const std::string text = manyMounts(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(state::IniDocument::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseConfig)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_WriteConfig(benchmark::State& state) {
  const auto doc = state::IniDocument::Parse(manyMounts(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(doc->Write());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WriteConfig)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
