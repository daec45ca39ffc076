// Per-field cost of value conversion as the publisher pays it on every poll.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "driver/convert/convert.h"

namespace {

// Sets TagValue bounds, Fixed and Mod, and leaves Range empty, so a run covers every conversion
// step except Range.
entity::Tag ScaledTag() {
  return entity::Tag{.ID = "t1",
                     .Name = "temperature",
                     .TagValue = entity::TagValue{.MinValue = -40, .MaxValue = 125, .MinRaw = 0, .MaxRaw = 4000},
                     .Fixed = 2,
                     .Mod = 0.1,
                     .Range = std::nullopt};
}

// Integer register reading: scaling, fixed and mod, then the float to publish.
void BM_ValueScaledFixedMod(benchmark::State& state) {
  const entity::Tag tag = ScaledTag();
  int64_t raw = 0;
  for (auto _ : state) {
    // raw steps by 37 modulo 4000. Since 37 and 4000 share no factor, all 4000 raw values come up
    // before any repeats.
    convert::Decimal v = convert::Value(tag, convert::Decimal::FromInt64(raw));
    // Converting to double inside DoNotOptimize puts that cost in the timing too.
    benchmark::DoNotOptimize(v.ToDouble());
    raw = (raw + 37) % 4000;
  }
}
BENCHMARK(BM_ValueScaledFixedMod);

// Float register reading (shortest digits of the float first).
void BM_ValueScaledFixedModFromFloat(benchmark::State& state) {
  const entity::Tag tag = ScaledTag();
  float raw = 0.0f;
  for (auto _ : state) {
    // FromFloat's optional result is dereferenced directly. raw climbs by 13.37 and wraps to 0
    // past 4000, so fractional floats are fed in.
    convert::Decimal v = convert::Value(tag, *convert::Decimal::FromFloat(raw));
    benchmark::DoNotOptimize(v.ToDouble());
    raw = raw > 4000.0f ? 0.0f : raw + 13.37f;
  }
}
BENCHMARK(BM_ValueScaledFixedModFromFloat);

void BM_ValuePlain(benchmark::State& state) {
  // Every optional field is empty, which gives the cost of a conversion with nothing configured.
  const entity::Tag tag{.ID = "t1", .Name = "", .TagValue = std::nullopt, .Fixed = std::nullopt, .Mod = std::nullopt,
                        .Range = std::nullopt};
  int64_t raw = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert::Value(tag, convert::Decimal::FromInt64(raw++)).ToDouble());
  }
}
BENCHMARK(BM_ValuePlain);

// Only Mode, Condition, the bounds and DefaultCondition vary between conditions; Value stays empty
// and InvalidType blank.
entity::RangeCondition Cond(const char* mode, const char* condition, std::optional<double> lo,
                            std::optional<double> hi, bool def) {
  return entity::RangeCondition{.Mode = mode,
                                .Condition = condition,
                                .MinValue = lo,
                                .MaxValue = hi,
                                .Value = std::nullopt,
                                .DefaultCondition = def,
                                .InvalidType = ""};
}

void runRange(benchmark::State& state, const entity::Range& range) {
  const std::optional<entity::Range> r = range;
  // The same two decimals go in on each iteration, so the loop times only convert::Range.
  const std::optional<convert::Decimal> pre = convert::Decimal::FromDouble(21.5);
  const std::optional<convert::Decimal> raw = convert::Decimal::FromDouble(22.75);
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert::Range(r, pre, raw));
  }
}

void BM_RangeSimpleValid(benchmark::State& state) {
  // 22.75 lies inside the -40 to 125 bounds, and no conditions are given.
  runRange(state, entity::Range{.Method = "valid",
                                .MinValue = -40,
                                .MaxValue = 125,
                                .Conditions = {},
                                .Active = "boundary",
                                .FixedValue = std::nullopt,
                                .InvalidAction = ""});
}
BENCHMARK(BM_RangeSimpleValid);

// Method "valid", value passes the second condition (a rate check after a number check).
void BM_RangeConditionsValid(benchmark::State& state) {
  // 22.75 is outside the first condition's 100 to 200, so the run also goes on to the second
  // condition.
  runRange(state, entity::Range{.Method = "valid",
                                .MinValue = std::nullopt,
                                .MaxValue = std::nullopt,
                                .Conditions = {Cond("number", "range", 100, 200, false),
                                               Cond("rate", "range", -10, 10, true)},
                                .Active = "boundary",
                                .FixedValue = std::nullopt,
                                .InvalidAction = "save"});
}
BENCHMARK(BM_RangeConditionsValid);

}  // namespace
BENCHMARK_MAIN();
