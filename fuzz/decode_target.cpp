// Block decoding over random answers and random tag tables (data types valid
// and not, offsets, lengths negative and huge, bit indexes), and write
// encoding of random texts read back with the same data type.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "internal/services/device/decode.h"
#include "internal/services/device/encode.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string PickDataType(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return "int16be";
    case 1: return "";
    case 2: return in.ConsumeRandomLengthString(12);
    default: {
      auto t = static_cast<services::DataType>(in.ConsumeIntegralInRange<size_t>(0, services::kDataTypeCount - 1));
      return std::string(services::DataTypeName(t));
    }
  }
}

int64_t PickSmallOrAny(FuzzedDataProvider& in, int64_t lo, int64_t hi) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(lo, hi) : in.ConsumeIntegral<int64_t>();
}

void FuzzBlock(FuzzedDataProvider& in) {
  const std::string dataType = PickDataType(in);
  const int64_t area = in.ConsumeIntegralInRange<int64_t>(0, 5);
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 12);
  std::vector<models::Tag> tags(count);
  int64_t offset = PickSmallOrAny(in, 0, 100);
  for (auto& t : tags) {
    t.ID = "t";
    t.DataType = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? PickDataType(in) : dataType;
    t.Area = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? in.ConsumeIntegral<int64_t>() : area;
    if (in.ConsumeBool()) {
      // Next to the previous tag; at the ends of the range it stays put rather than overflow.
      int64_t next = 0;
      if (!__builtin_add_overflow(offset, in.ConsumeIntegralInRange<int64_t>(-2, 8), &next)) offset = next;
    } else {
      offset = PickSmallOrAny(in, -10, 300);
    }
    t.Offset = offset;
    t.Length = PickSmallOrAny(in, -3, 12);
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) t.Index = PickSmallOrAny(in, -20, 200);
  }
  const std::vector<uint8_t> answer = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
  const std::vector<uint8_t> before = answer;
  auto fields = services::resultsConvert(tags, answer);
  check(answer == before);
  if (fields) {
    check(fields->size() == tags.size());
    for (size_t i = 0; i < tags.size(); ++i) check((*fields)[i].Tag->ID == tags[i].ID);
  } else {
    check(!fields.error().Text().empty());
  }
}

void FuzzWrite(FuzzedDataProvider& in) {
  const std::string dataType = PickDataType(in);
  base::Value value;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: value = base::Value(in.ConsumeFloatingPoint<double>()); break;
    case 1: value = base::Value(in.ConsumeBool()); break;
    case 2: value = base::Value(in.ConsumeIntegral<int64_t>()); break;
    default: value = base::Value(in.ConsumeRandomLengthString(40)); break;
  }
  auto enc = services::writeTypeConvertFromString(dataType, value);
  if (!enc) return;
  check(enc->second == static_cast<int>(enc->first.size()));
  // What was written reads back with the same data type, except texts of the
  // wrong length for the "exactly" types, which cannot come out of encoding.
  auto dec = services::buf2TypeValue(dataType, enc->first, std::nullopt);
  const auto t = services::ParseDataType(dataType);
  if (t != services::DataType::String && t != services::DataType::HEX && t != services::DataType::BCD) {
    check(dec.has_value());
  } else if (t == services::DataType::BCD) {
    check(dec.has_value() || dec.error().Text().find("value out of range") != std::string::npos);
  }
}

}  // namespace

namespace fuzz {

int DecodeInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    FuzzWrite(in);
  } else {
    FuzzBlock(in);
  }
  return 0;
}

}  // namespace fuzz
