// Decoding block answers into tag values and encoding write values, per data type.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/services/device/decode.h"
#include "internal/services/device/encode.h"
#include "internal/utils/type2qua.h"

namespace {

using services::DataType;

// A counter that shows time per tag (or per value) next to the time per iteration.
benchmark::Counter PerItem(double items) {
  // kIsIterationInvariantRate multiplies the count by the iterations and divides by the elapsed
  // time, giving items per second. kInvert then turns this into seconds per item.
  return benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Every tag gets Area 3; only the ID, the Name and the layout differ from tag to tag.
models::Tag MakeTag(int n, int64_t offset, int64_t length, std::string_view dataType) {
  models::Tag t;
  t.ID = "tag_" + std::to_string(n);
  t.Name = "Tag " + std::to_string(n);
  t.Offset = offset;
  t.Length = length;
  t.Area = 3;
  t.DataType = std::string(dataType);
  return t;
}

std::vector<uint8_t> Answer(size_t registers) {
  std::vector<uint8_t> b(2 * registers);
  // Byte i is (i*37+11) mod 256, so the answer starts 11, 48, 85, 122 and is not constant.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  return b;
}

// One poll of a device with 60 tags of mixed types over 125 registers: one
// block per data type, as the planner groups them, each decoded from its
// share of the registers.
struct MixedPoll {
  struct Block {
    std::vector<models::Tag> tags;
    std::vector<uint8_t> answer;
  };
  std::vector<Block> blocks;
  size_t tags = 0;
  size_t registers = 0;

  // Offsets start at 1000 and step by length, so a block's tags sit back to back. With bits set,
  // Index cycles through 0 to 15.
  void Add(std::string_view dataType, int count, int64_t length, bool bits = false) {
    Block b;
    for (int i = 0; i < count; ++i) {
      b.tags.push_back(MakeTag(static_cast<int>(tags) + i, 1000 + i * length, length, dataType));
      if (bits) b.tags.back().Index = i % 16;
    }
    // Answer takes registers and gives two bytes each, so 10 FloatBE tags of length 2 get 20
    // registers, which is 40 bytes.
    b.answer = Answer(static_cast<size_t>(count * length));
    tags += static_cast<size_t>(count);
    registers += static_cast<size_t>(count * length);
    blocks.push_back(std::move(b));
  }
};

MixedPoll MakeMixedPoll() {
  // The eight blocks add up to 60 tags and 10+10+20+20+20+10+5+30 = 125 registers.
  MixedPoll p;
  p.Add("UInt16BE", 10, 1);
  p.Add("Int16BE", 10, 1, /*bits=*/true);
  p.Add("FloatBE", 10, 2);
  p.Add("Int32BE-", 10, 2);
  p.Add("DoubleBE", 5, 4);
  p.Add("UInt32LE", 5, 2);
  p.Add("Float16", 5, 1);
  p.Add("String", 5, 6);
  return p;
}

void BM_DecodeMixedPoll(benchmark::State& state) {
  const MixedPoll poll = MakeMixedPoll();
  for (auto _ : state) {
    for (const auto& b : poll.blocks) {
      // Each block is decoded separately, as one answer per block. The result is only kept alive
      // for DoNotOptimize.
      auto fields = services::resultsConvert(b.tags, b.answer);
      benchmark::DoNotOptimize(fields);
    }
  }
  state.counters["tags"] = static_cast<double>(poll.tags);
  state.counters["registers"] = static_cast<double>(poll.registers);
  state.counters["per_tag"] = PerItem(static_cast<double>(poll.tags));
}
BENCHMARK(BM_DecodeMixedPoll);

// One 125-register block of a single data type: as many tags as fit, at most 60.
void BM_DecodeBlock(benchmark::State& state) {
  // The benchmark argument runs from 0 to kDataTypeCount - 1 and is taken directly as a DataType.
  const auto type = static_cast<DataType>(state.range(0));
  const std::string_view name = services::DataTypeName(type);
  int64_t length = utils::TypeToQua(name);
  // For the 64-bit types and for HEX, String and StringSwap, the length is set here and replaces
  // what TypeToQua returned.
  if (type == DataType::Int64BE || type == DataType::Int64LE || type == DataType::Int64BESwap ||
      type == DataType::Int64LESwap || type == DataType::UInt64BE || type == DataType::UInt64LE ||
      type == DataType::UInt64BESwap || type == DataType::UInt64LESwap) {
    length = 4;
  } else if (type == DataType::HEX || type == DataType::String || type == DataType::StringSwap) {
    length = 2;
  }
  // For example, length 4 gives min(60, 31) = 31 tags, and lengths 1 or 2 give 60.
  const int count = static_cast<int>(std::min<int64_t>(60, 125 / length));
  std::vector<models::Tag> tags;
  for (int i = 0; i < count; ++i) tags.push_back(MakeTag(i, i * length, length, name));
  // The answer is always 125 registers (250 bytes), even when the tags cover less, such as 31 × 4
  // = 124 registers.
  std::vector<uint8_t> answer = Answer(125);
  // The patterned fill would put 0x7A at byte 3, so BCD gets a uniform answer instead.
  if (type == DataType::BCD) {
    for (auto& b : answer) b = 0x12;  // valid digits
  }
  for (auto _ : state) {
    auto fields = services::resultsConvert(tags, answer);
    // A decode error stops this type's run with its message, so no failure path is timed.
    if (!fields) state.SkipWithError(fields.error().c_str());
    benchmark::DoNotOptimize(fields);
  }
  state.SetLabel(std::string(name));
  state.counters["per_tag"] = PerItem(count);
}
BENCHMARK(BM_DecodeBlock)->DenseRange(0, static_cast<int>(services::kDataTypeCount) - 1);

// The decoding alone, without the per-field copy of the tag definition.
void BM_Buf2TypeValue(benchmark::State& state) {
  const auto type = static_cast<DataType>(state.range(0));
  // Most types read all eight bytes; the two-byte types below get only the first two.
  const std::vector<uint8_t> bytes = {0x41, 0x48, 0x12, 0x34, 0x00, 0x00, 0x56, 0x78};
  const std::span<const uint8_t> buf =
      type == DataType::Int8_16BE || type == DataType::UInt8_16BE || type == DataType::Float16 ||
              type == DataType::Float16Swap
          ? std::span<const uint8_t>(bytes).first(2)
          : std::span<const uint8_t>(bytes);
  for (auto _ : state) {
    auto v = services::buf2TypeValue(type, buf, std::nullopt);
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(std::string(services::DataTypeName(type)));
}
BENCHMARK(BM_Buf2TypeValue)->DenseRange(0, static_cast<int>(services::kDataTypeCount) - 1);

// A typical value for each writable data type, as a JSON number or text.
base::Value SampleValue(DataType t) {
  switch (t) {
    case DataType::Boolean: return base::Value(true);
    case DataType::HEX: return base::Value("0aff1234");
    case DataType::String: return base::Value("pump-7");
    case DataType::BCD: return base::Value(20240531.0);
    case DataType::Float16: case DataType::Float16Swap:
    case DataType::FloatBE: case DataType::FloatLE: case DataType::FloatBESwap: case DataType::FloatLESwap:
    case DataType::DoubleBE: case DataType::DoubleLE: case DataType::DoubleBESwap: case DataType::DoubleLESwap:
      return base::Value(12.5);
    default: return base::Value(100.0);
  }
}

void BM_Encode(benchmark::State& state) {
  const auto type = static_cast<DataType>(state.range(0));
  const std::string_view name = services::DataTypeName(type);
  const base::Value value = SampleValue(type);
  for (auto _ : state) {
    auto r = services::writeTypeConvertFromString(name, value);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(name));
}
// Only DataType values from 0 through String are encoded, in enum order.
BENCHMARK(BM_Encode)->DenseRange(0, static_cast<int>(DataType::String));

}  // namespace

BENCHMARK_MAIN();
