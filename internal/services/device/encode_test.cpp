/*
 * Checks writeTypeConvertFromString for every data type. The checks cover the bytes each value
 * becomes, the returned count, and the exact error texts, including how type names appear in them.
 * Further checks confirm that only texts, numbers and bools are accepted as values, and that the
 * value is rejected before the data type is looked at. Str2Bcd2byte is tested on its own for
 * padding and for the character it quotes in errors.
 */
#include "internal/services/device/encode.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include <nlohmann/json.hpp>

namespace services {
namespace {

using base::Bytes;
using base::Value;

template <typename T>
Value V(T v) {
  // The in_place_type construction keeps the exact integer or float kind, so ValueText prints it
  // from that kind.
  return Value(std::in_place_type<T>, v);
}

// One value to write and the bytes it becomes (or the error), side by side.
struct Row {
  std::string_view dataType;
  Value value;
  // Left empty in error rows.
  Bytes want;
  std::string_view err;  // empty: success
};

TEST(WriteTypeConvertFromString, EveryDataType) {
  // Doubles such as 128.0 reach the parser as "128", so integer types accept whole-number doubles
  // and reject 12.5. 1e21 prints in plain notation, not with an exponent. In error texts, the
  // swapped integer forms lose their "-" and the 8-in-16 forms use their 16-bit names, while
  // FloatBE- and DoubleLE- keep theirs.
  const Row rows[] = {
      {"Int8", -128.0, {0x80}, ""},
      {"Int8", 128.0, {}, "写入类型转换失败:128到Int8"},
      {"UInt8", 255.0, {0xFF}, ""},
      {"UInt8", 300.0, {}, "写入类型转换失败:300到UInt8"},
      {"Int8-16BE", -1.0, {0xFF, 0xFF}, ""},
      {"Int8-16BE", 5.0, {0x00, 0x05}, ""},
      {"Int8-16BE", 200.0, {}, "写入类型转换失败:200到Int16BE"},
      {"Int8-16LE", 5.0, {0x05, 0x00}, ""},
      {"Int8-16LE", -1.0, {0xFF, 0xFF}, ""},
      {"Int8-16LE", "x", {}, "写入类型转换失败:x到Int16LE"},
      {"UInt8-16BE", 5.0, {0x00, 0x05}, ""},
      {"UInt8-16BE", 300.0, {}, R"(写入类型转换失败:300到UInt16BE:parsing "300": value out of range)"},
      {"UInt8-16LE", 5.0, {0x05, 0x00}, ""},
      {"UInt8-16LE", 300.0, {}, "写入类型转换失败:300到UInt16LE"},
      {"Int16BE", "12", {0x00, 0x0C}, ""},
      {"Int16BE", 12.0, {0x00, 0x0C}, ""},
      {"Int16BE", 12.5, {}, "写入类型转换失败:12.5到Int16BE"},
      {"Int16LE", V<int16_t>(-2), {0xFE, 0xFF}, ""},
      {"UInt16BE", 65535.0, {0xFF, 0xFF}, ""},
      {"UInt16BE", "abc", {}, R"(写入类型转换失败:abc到UInt16BE:parsing "abc": invalid syntax)"},
      {"UInt16LE", 4660.0, {0x34, 0x12}, ""},
      {"UInt16LE", -1.0, {}, "写入类型转换失败:-1到UInt16LE"},
      {"Int32BE", 305419896.0, {0x12, 0x34, 0x56, 0x78}, ""},
      {"Int32LE", 305419896.0, {0x78, 0x56, 0x34, 0x12}, ""},
      {"Int32BE-", -2.0, {0xFF, 0xFE, 0xFF, 0xFF}, ""},
      {"Int32LE-", 305419896.0, {0x34, 0x12, 0x78, 0x56}, ""},
      {"Int32BE-", 2147483648.0, {}, "写入类型转换失败:2147483648到Int32BE"},
      {"Int32LE-", "x", {}, "写入类型转换失败:x到Int32LE"},
      {"UInt32BE", 4294967294.0, {0xFF, 0xFF, 0xFF, 0xFE}, ""},
      {"UInt32LE", 4294967294.0, {0xFE, 0xFF, 0xFF, 0xFF}, ""},
      {"UInt32BE-", 4294967294.0, {0xFF, 0xFE, 0xFF, 0xFF}, ""},
      {"UInt32LE-", 4294967294.0, {0xFF, 0xFF, 0xFE, 0xFF}, ""},
      {"UInt32LE-", -1.0, {}, "写入类型转换失败:-1到UInt32LE"},
      {"Int64BE", 1.0, {0, 0, 0, 0, 0, 0, 0, 1}, ""},
      {"Int64LE", V<int64_t>(0x0102030405060708), {8, 7, 6, 5, 4, 3, 2, 1}, ""},
      {"Int64BE-", 1.0, {0, 1, 0, 0, 0, 0, 0, 0}, ""},
      {"Int64LE-", V<int64_t>(0x0102030405060708), {2, 1, 4, 3, 6, 5, 8, 7}, ""},
      {"Int64BE", 1e21, {}, "写入类型转换失败:1000000000000000000000到Int64BE"},
      {"Int64BE-", "9223372036854775808", {}, "写入类型转换失败:9223372036854775808到Int64BE"},
      {"UInt64BE", "18446744073709551615", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"UInt64LE", V<uint64_t>(UINT64_MAX - 1), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"UInt64BE-", V<uint64_t>(UINT64_MAX - 1), {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"UInt64LE-", V<uint64_t>(UINT64_MAX - 1), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF}, ""},
      {"UInt64LE-", "-1", {}, "写入类型转换失败:-1到UInt64LE"},
      {"FloatBE", 12.5, {0x41, 0x48, 0x00, 0x00}, ""},
      {"FloatLE", 12.5, {0x00, 0x00, 0x48, 0x41}, ""},
      {"FloatBE-", 12.5, {0x00, 0x00, 0x41, 0x48}, ""},
      {"FloatLE-", 12.5, {0x48, 0x41, 0x00, 0x00}, ""},
      {"FloatBE", 0.1, {0x3D, 0xCC, 0xCC, 0xCD}, ""},  // rounded to nearest
      {"FloatBE", 1e39, {}, "写入类型转换失败:1000000000000000000000000000000000000000到FloatBE"},
      {"FloatBE-", "x", {}, "写入类型转换失败:x到FloatBE-"},
      {"DoubleBE", 12.5, {0x40, 0x29, 0, 0, 0, 0, 0, 0}, ""},
      {"DoubleLE", 12.5, {0, 0, 0, 0, 0, 0, 0x29, 0x40}, ""},
      {"DoubleBE-", 12.5, {0, 0, 0, 0, 0, 0, 0x40, 0x29}, ""},
      {"DoubleLE-", 12.5, {0x29, 0x40, 0, 0, 0, 0, 0, 0}, ""},
      {"DoubleLE-", "1e999", {}, "写入类型转换失败:1e999到DoubleLE-"},
      {"Float16", 1.0, {0x3C, 0x00}, ""},
      {"Float16", -2.0, {0xC0, 0x00}, ""},
      {"Float16-", 1.0, {0x00, 0x3C}, ""},
      {"Float16", "abc", {}, "写入类型转换失败:abc到Float16"},
      {"Boolean", true, {0x01}, ""},
      {"Boolean", false, {0x00}, ""},
      {"Boolean", 1.0, {0x01}, ""},
      {"Boolean", "F", {0x00}, ""},
      {"Boolean", "yes", {}, "写入类型转换失败:yes到Boolean"},
      {"String", "AB", {0x41, 0x42}, ""},
      {"String", "", {}, ""},
      {"String", 1e21, Bytes(std::string_view("1000000000000000000000").begin(),
                             std::string_view("1000000000000000000000").end()), ""},
      {"String", V<float>(0.1f), {'0', '.', '1'}, ""},
      {"String", 1e-7, {'0', '.', '0', '0', '0', '0', '0', '0', '1'}, ""},
      {"HEX", "0AFF", {0x0A, 0xFF}, ""},
      {"HEX", "0aff", {0x0A, 0xFF}, ""},
      {"HEX", "0AF", {}, "写入类型转换失败:0AF到HEX:odd length hex string"},
      {"HEX", "0G", {}, "写入类型转换失败:0G到HEX:invalid byte: U+0047 'G'"},
      {"HEX", "0AG", {}, "写入类型转换失败:0AG到HEX:invalid byte: U+0047 'G'"},
      {"BCD", 1234.0, {0x12, 0x34}, ""},
      {"BCD", "123", {0x01, 0x23}, ""},
      {"BCD", "12a4", {}, R"(写入类型转换失败:12a4到BCD:parsing "a": invalid syntax)"},
      {"BCD", "", {}, "写入类型转换失败:到BCD:Str2Bcd2byte传入字符串为空"},
      {"BCD", -5.0, {}, R"(写入类型转换失败:-5到BCD:parsing "-": invalid syntax)"},
      // Texts built from floats carry the shortest round-trip digits.
      {"Int16BE", 0.1 + 0.2, {}, "写入类型转换失败:0.30000000000000004到Int16BE"},
      {"String-", "AB", {}, "writeTypeConvertFromString无相应类型:String-"},
      {"int16be", 1.0, {}, "writeTypeConvertFromString无相应类型:int16be"},
  };
  for (const auto& r : rows) {
    // Rows repeat type names, so the trace carries the value as well.
    SCOPED_TRACE(std::string(r.dataType) + " " + base::FormatValue(r.value));
    auto got = writeTypeConvertFromString(r.dataType, r.value);
    if (r.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->first, r.want) << base::FormatByteList(got->first);
      // The count must equal the byte length, including zero for the empty String.
      EXPECT_EQ(got->second, static_cast<int>(r.want.size()));
    } else {
      // On an unexpected success, the produced bytes are printed.
      ASSERT_FALSE(got) << base::FormatByteList(got->first);
      EXPECT_EQ(got.error().Text(), r.err);
    }
  }
}

TEST(WriteTypeConvertFromString, OnlyTextsNumbersAndBoolsAreValues) {
  // Wraps JSON in a shared tree so arrays and objects can be passed as Values.
  auto tree = [](nlohmann::json j) { return Value(base::JsonTree{std::make_shared<const nlohmann::json>(j)}); };
  const std::pair<Value, std::string_view> rows[] = {
      {Value(), "写入命令,值转换,无相应的数据类型: <nil>"},
      {tree(nlohmann::json::array({1})), "写入命令,值转换,无相应的数据类型: []interface {}"},
      {tree(nlohmann::json::object({{"a", 1}})), "写入命令,值转换,无相应的数据类型: map[string]interface {}"},
      {Value(Bytes{1}), "写入命令,值转换,无相应的数据类型: []uint8"},
  };
  for (const auto& [v, err] : rows) {
    // The value is looked at before the data type.
    for (std::string_view type : {"Int16BE", "bogus"}) {
      auto got = writeTypeConvertFromString(type, v);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), err);
    }
  }
}

TEST(Str2Bcd2byte, DigitsOnly) {
  // An odd digit count gets a leading zero nibble, and leading zeros in the text are kept. Errors
  // quote only the first non-digit: "é" whole as UTF-8, "+" alone and the invalid byte 0xFF alone.
  EXPECT_EQ(*Str2Bcd2byte("1234"), (Bytes{0x12, 0x34}));
  EXPECT_EQ(*Str2Bcd2byte("123"), (Bytes{0x01, 0x23}));
  EXPECT_EQ(*Str2Bcd2byte("7"), (Bytes{0x07}));
  EXPECT_EQ(*Str2Bcd2byte("0000"), (Bytes{0x00, 0x00}));
  EXPECT_EQ(Str2Bcd2byte("").error().Text(), "Str2Bcd2byte传入字符串为空");
  EXPECT_EQ(Str2Bcd2byte("1é").error().Text(), R"(parsing "é": invalid syntax)");
  EXPECT_EQ(Str2Bcd2byte("+1").error().Text(), R"(parsing "+": invalid syntax)");
  EXPECT_EQ(Str2Bcd2byte("1\xff").error().Text(), R"(parsing "\xff": invalid syntax)");
}

}  // namespace
}  // namespace services
