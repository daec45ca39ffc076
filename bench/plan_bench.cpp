// Read planning of one device per poll: 200 tags of mixed data types and areas.
#include <algorithm>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/services/device/plan.h"

namespace {

models::Device MixedDevice(size_t n) {
  struct Kind {
    const char* type;
    int64_t area;
    int64_t length;
    int64_t step;  // address distance between neighbours, gaps included
  };
  // Holding and input registers of several types, coils and inputs; steps that
  // mix dense runs with gaps that split blocks.
  const Kind kinds[] = {
      {"Int16BE", 3, 1, 1},  {"FloatBE", 3, 2, 2},  {"UInt16BE", 4, 1, 3}, {"Int32LE-", 4, 2, 12},
      {"Boolean", 1, 1, 1},  {"Boolean", 2, 1, 5},  {"DoubleBE", 3, 4, 4}, {"String", 3, 8, 20},
  };
  std::mt19937 rng(7);
  models::Device d;
  d.ID = std::string("bench");
  d.Table = std::string("t");
  d.Device.Tags.reserve(n);
  int64_t next[std::size(kinds)] = {};
  for (size_t i = 0; i < n; ++i) {
    const Kind& k = kinds[i % std::size(kinds)];
    int64_t& at = next[i % std::size(kinds)];
    models::Tag t;
    t.ID = fmt::format("tag{}", i);
    t.Name = t.ID;
    t.DataType = std::string(k.type);
    t.Area = k.area;
    t.Length = k.length;
    t.Offset = at;
    at += k.step + static_cast<int64_t>(rng() % 3 == 0 ? rng() % 15 : 0);
    d.Device.Tags.push_back(std::move(t));
  }
  // Configurations list tags in no particular address order.
  std::shuffle(d.Device.Tags.begin(), d.Device.Tags.end(), rng);
  return d;
}

void BM_TagsTrim(benchmark::State& state) {
  const models::Device d = MixedDevice(static_cast<size_t>(state.range(0)));
  size_t blocks = 0;
  for (auto _ : state) {
    services::ReadPlan plan = services::tagsTrim(d);
    blocks = plan.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TagsTrim)->Arg(200);

// A poll job that keeps its plan between polls plans without allocating.
void BM_TagsTrimReused(benchmark::State& state) {
  const models::Device d = MixedDevice(static_cast<size_t>(state.range(0)));
  services::ReadPlan plan;
  for (auto _ : state) {
    services::tagsTrim(d, plan);
    benchmark::DoNotOptimize(plan);
  }
  state.counters["blocks"] = static_cast<double>(plan.size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TagsTrimReused)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
