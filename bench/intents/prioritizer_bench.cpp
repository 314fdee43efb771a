// The per-database largest-first prioritizer as its databases grow in number
// (N databases of 64 collections each): a Get should cost a heap removal and
// insertion (logarithmic in N), a Finish a heap rebuild (linear in N). Each
// iteration hands out all 64·N intents, so the fitted complexity that Google
// Benchmark prints is the check: about NlgN for Get alone, N^2 for Get+Finish
// (items_per_second shows the cost of one call).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "common/intents/prioritizer.h"

namespace {

using common::intents::Intent;
using common::intents::IntentPtr;

constexpr int kPerDatabase = 64;

std::vector<IntentPtr> MakeIntents(int databases) {
  std::vector<IntentPtr> intents;
  for (int d = 0; d < databases; d++) {
    for (int c = 0; c < kPerDatabase; c++) {
      auto i = std::make_shared<Intent>();
      // snprintf rather than string concatenation, on which g++ 12 at -O3
      // gives a false -Wrestrict warning.
      char name[32];
      std::snprintf(name, sizeof name, "db%d", d);
      i->DB = name;
      std::snprintf(name, sizeof name, "c%d", c);
      i->C = name;
      i->Size = (d * 7919 + c * 104729) % 1000003;
      intents.push_back(std::move(i));
    }
  }
  return intents;
}

// Hands out every intent without finishing any.
void BM_PerDatabaseGet(benchmark::State& state) {
  int databases = static_cast<int>(state.range(0));
  std::vector<IntentPtr> intents = MakeIntents(databases);
  int64_t gets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = common::intents::NewMultiDatabaseLTFPrioritizer(intents);
    state.ResumeTiming();
    while (IntentPtr i = p->Get()) benchmark::DoNotOptimize(i.get());
    gets += static_cast<int64_t>(intents.size());
  }
  state.SetItemsProcessed(gets);
  state.SetComplexityN(databases);
}
BENCHMARK(BM_PerDatabaseGet)->RangeMultiplier(4)->Range(4, 4096)->Complexity(benchmark::oNLogN);

// Eight workers' worth of intents in progress: every Get is followed by the
// Finish of the oldest intent handed out.
void BM_PerDatabaseGetFinish(benchmark::State& state) {
  int databases = static_cast<int>(state.range(0));
  std::vector<IntentPtr> intents = MakeIntents(databases);
  int64_t gets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = common::intents::NewMultiDatabaseLTFPrioritizer(intents);
    std::vector<IntentPtr> active;
    state.ResumeTiming();
    size_t oldest = 0;
    while (IntentPtr i = p->Get()) {
      active.push_back(std::move(i));
      if (active.size() - oldest > 8) p->Finish(active[oldest++]);
    }
    gets += static_cast<int64_t>(intents.size());
  }
  state.SetItemsProcessed(gets);
  state.SetComplexityN(databases);
}
BENCHMARK(BM_PerDatabaseGetFinish)->RangeMultiplier(4)->Range(4, 1024)->Complexity(benchmark::oNSquared);

}  // namespace

BENCHMARK_MAIN();
