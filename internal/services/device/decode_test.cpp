/*
 * Checks the device decoder. buf2TypeValue turns one tag's bytes into a typed Value, either by
 * data type name or by bit index. The tests also cover the data type name table and NeedOf,
 * byteSwap and byteSwap64, and resultsConvert, which splits one block answer across its tags. Most
 * tests are row tables run in a loop under SCOPED_TRACE. They compare Show strings, so a value's
 * kind is checked along with its number. Block tests build tags with T, and Kept keeps tag vectors
 * alive because decoded fields point back at their tags.
 */
#include "internal/services/device/decode.h"

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"

namespace services {
namespace {

using base::Bytes;
using base::Value;

// A value with its kind, so that an int16_t -123 and an int32_t -123 differ.
std::string Show(const Value& v) { return std::string(v.TypeName()) + ":" + base::FormatValue(v); }

// Building the Value with in_place_type stores exactly T, so V<int8_t>(-123) cannot land in a
// wider alternative and Show prints int8.
template <typename T>
Value V(T v) {
  return Value(std::in_place_type<T>, v);
}

// One register (or coil) content and the value it decodes to, side by side.
struct Row {
  // The name is passed as text and parsed inside buf2TypeValue, so miscased or unknown names can
  // be tested too.
  std::string_view dataType;
  Bytes bytes;
  // Compared through Show, so both the kind and the formatted number must match.
  Value want;
};

// The expected values are traced from each layout. "Int32BE-" on 12 34 56 78 swaps the two 16-bit
// words to 0x56781234 = 1450709556. "Int32LE-" keeps the word order but swaps the bytes inside
// each word, giving 0x34127856 = 873625686. The 8-in-16 forms read one byte of a two-byte
// register: UInt8-16BE takes the second byte (0x85 = 133) and UInt8-16LE the first (0xFF = 255).
TEST(Buf2TypeValue, EveryDataType) {
  // Used for the Float16 row 7C 00, the half-precision infinity, which must widen to float
  // infinity.
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {"Int8", {0x85}, V<int8_t>(-123)},
      {"UInt8", {0x85}, V<uint8_t>(133)},
      {"Int8-16BE", {0xFF, 0x85}, V<int8_t>(-123)},
      {"Int8-16LE", {0x85, 0xFF}, V<int8_t>(-123)},
      {"UInt8-16BE", {0xFF, 0x85}, V<uint8_t>(133)},
      {"UInt8-16LE", {0xFF, 0x85}, V<uint8_t>(255)},
      {"Int16BE", {0xFF, 0x85}, V<int16_t>(-123)},
      {"Int16LE", {0x85, 0xFF}, V<int16_t>(-123)},
      {"UInt16BE", {0xFF, 0x85}, V<uint16_t>(65413)},
      {"UInt16LE", {0x85, 0xFF}, V<uint16_t>(65413)},
      {"Int32BE", {0x12, 0x34, 0x56, 0x78}, V<int32_t>(305419896)},
      {"Int32LE", {0x12, 0x34, 0x56, 0x78}, V<int32_t>(2018915346)},
      {"Int32BE-", {0x12, 0x34, 0x56, 0x78}, V<int32_t>(1450709556)},
      {"Int32LE-", {0x12, 0x34, 0x56, 0x78}, V<int32_t>(873625686)},
      {"Int32BE-", {0xFF, 0xFE, 0xFF, 0xFF}, V<int32_t>(-2)},
      {"UInt32BE", {0xFF, 0xFF, 0xFF, 0xFE}, V<uint32_t>(4294967294)},
      {"UInt32LE", {0xFE, 0xFF, 0xFF, 0xFF}, V<uint32_t>(4294967294)},
      {"UInt32BE-", {0xFF, 0xFE, 0xFF, 0xFF}, V<uint32_t>(4294967294)},
      {"UInt32LE-", {0xFF, 0xFF, 0xFE, 0xFF}, V<uint32_t>(4294967294)},
      {"Int64BE", {1, 2, 3, 4, 5, 6, 7, 8}, V<int64_t>(0x0102030405060708)},
      {"Int64LE", {8, 7, 6, 5, 4, 3, 2, 1}, V<int64_t>(0x0102030405060708)},
      {"Int64BE-", {7, 8, 5, 6, 3, 4, 1, 2}, V<int64_t>(0x0102030405060708)},
      {"Int64LE-", {2, 1, 4, 3, 6, 5, 8, 7}, V<int64_t>(0x0102030405060708)},
      {"Int64BE-", {0, 1, 0, 0, 0, 0, 0, 0}, V<int64_t>(1)},
      {"UInt64BE", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, V<uint64_t>(UINT64_MAX - 1)},
      {"UInt64LE", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, V<uint64_t>(UINT64_MAX - 1)},
      {"UInt64BE-", {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, V<uint64_t>(UINT64_MAX - 1)},
      {"UInt64LE-", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF}, V<uint64_t>(UINT64_MAX - 1)},
      {"FloatBE", {0x41, 0x48, 0x00, 0x00}, V<float>(12.5f)},
      {"FloatLE", {0x00, 0x00, 0x48, 0x41}, V<float>(12.5f)},
      {"FloatBE-", {0x00, 0x00, 0x41, 0x48}, V<float>(12.5f)},
      {"FloatLE-", {0x48, 0x41, 0x00, 0x00}, V<float>(12.5f)},
      {"DoubleBE", {0x40, 0x29, 0, 0, 0, 0, 0, 0}, V<double>(12.5)},
      {"DoubleLE", {0, 0, 0, 0, 0, 0, 0x29, 0x40}, V<double>(12.5)},
      {"DoubleBE-", {0, 0, 0, 0, 0, 0, 0x40, 0x29}, V<double>(12.5)},
      {"DoubleLE-", {0x29, 0x40, 0, 0, 0, 0, 0, 0}, V<double>(12.5)},
      {"Float16", {0x3C, 0x00}, V<float>(1.0f)},
      {"Float16", {0x38, 0x00}, V<float>(0.5f)},
      {"Float16", {0xC0, 0x00}, V<float>(-2.0f)},
      {"Float16", {0x7C, 0x00}, V<float>(inf)},
      {"Float16-", {0x00, 0x3C}, V<float>(1.0f)},
      {"Boolean", {0x00, 0x01}, V<uint8_t>(0)},  // b0 is the register's high-order byte
      {"Boolean", {0x01, 0x00}, V<uint8_t>(1)},
      {"Boolean", {0x02}, V<uint8_t>(1)},
      {"Boolean", {0x00}, V<uint8_t>(0)},
      {"BCD", {0x12, 0x34}, V<int64_t>(1234)},
      {"BCD", {0x00, 0x05}, V<int64_t>(5)},
      {"BCD", {0x1A}, V<int64_t>(110)},  // nibble 10 is written "10"
      {"BCD", {0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x07}, V<int64_t>(INT64_MAX)},
      {"HEX", {0x0A, 0xFF}, Value("0aff")},
      {"HEX", {0x12, 0x34}, Value("1234")},
      {"String", {0x41, 0x42, 0x43, 0x00}, Value(std::string("ABC\0", 4))},
      {"String-", {0x41, 0x42, 0x43, 0x00}, Value(std::string("BA\0C", 4))},
      {"String-", {0x41, 0x42, 0x00, 0x00}, Value("BA")},
      {"String-", {0x41, 0x42, 0x43}, Value("BAC")},  // an odd last byte stays
      {"String-", {0x00, 0x00}, Value(std::string("\0\0", 2))},
      // Bytes past the type's width are ignored.
      {"Int16BE", {0xFF, 0x85, 0x12, 0x34}, V<int16_t>(-123)},
      {"FloatBE-", {0x00, 0x00, 0x41, 0x48, 0x99, 0x99}, V<float>(12.5f)},
      {"Int8-16LE", {0x85, 0x00, 0x01}, V<int8_t>(-123)},
  };
  for (const auto& r : rows) {
    // Several rows share a name ("Int32BE-", "Float16", "BCD"), so the trace carries the bytes as
    // well.
    SCOPED_TRACE(std::string(r.dataType) + " " + base::FormatByteList(r.bytes));
    // No bit index, so the data type name alone decides the decoding.
    auto got = buf2TypeValue(r.dataType, r.bytes, std::nullopt);
    // ASSERT stops the row before *got is read when decoding failed, printing the error text
    // instead.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Show(*got), Show(r.want));
  }
}

// Every enum value below kDataTypeCount must have a name that parses back to that value. Names
// match exactly, so a case change or a trailing space is rejected.
TEST(Buf2TypeValue, EveryNameIsKnownAndNamesRoundTrip) {
  for (size_t i = 0; i < kDataTypeCount; ++i) {
    auto t = static_cast<DataType>(i);
    EXPECT_EQ(ParseDataType(DataTypeName(t)), t);
  }
  EXPECT_EQ(ParseDataType("int16be"), std::nullopt);
  EXPECT_EQ(ParseDataType("Int16BE "), std::nullopt);
}

// The configuration check tells an operator the length a data type needs from
// NeedOf: the decoder must take exactly what it promises.
TEST(NeedOf, AgreesWithTheDecoder) {
  for (size_t i = 0; i < kDataTypeCount; ++i) {
    const auto t = static_cast<DataType>(i);
    SCOPED_TRACE(DataTypeName(t));
    // bytes is the least length the type needs; exact says whether longer input is refused.
    const ByteNeed need = NeedOf(t);
    // Guards the shorter buffer: with a need of zero, need.bytes - 1 would wrap around as size_t.
    ASSERT_GE(need.bytes, 1u);
    // All three buffers use the same filler, so only the length differs between the calls.
    const Bytes enough(need.bytes, 0x11), longer(need.bytes + 3, 0x11), shorter(need.bytes - 1, 0x11);
    EXPECT_TRUE(buf2TypeValue(t, enough, std::nullopt));
    // Longer input must succeed exactly when the need is not exact. For example, the Errors table
    // has DoubleLE- rejecting ten bytes, while FloatBE- ignores extra bytes.
    EXPECT_EQ(bool(buf2TypeValue(t, longer, std::nullopt)), !need.exact);
    // Texts decode from nothing to the empty text; the check still asks for a byte.
    if (t != DataType::String && t != DataType::StringSwap && t != DataType::HEX) {
      // For every other type, one byte short must fail.
      EXPECT_FALSE(buf2TypeValue(t, shorter, std::nullopt));
    }
  }
}

struct ErrRow {
  std::string_view dataType;
  Bytes bytes;
  // The complete expected error text, not a prefix.
  std::string_view err;
};

TEST(Buf2TypeValue, Errors) {
  // "EOF" means nothing at all was readable and "unexpected EOF" means only part of a value was
  // there. FloatLE- with three bytes gives "EOF" because byteSwap drops the incomplete group of
  // four and leaves nothing. BCD nibbles are written as decimal numbers, so 0xFF becomes "15" and
  // the twenty-digit text overflows int64.
  const ErrRow rows[] = {
      {"Int16BE", {}, "EOF"},
      {"Int16BE", {0x01}, "unexpected EOF"},
      {"Int64BE", {0x00, 0x01}, "unexpected EOF"},  // the default length of one register
      {"DoubleLE", {1, 2, 3, 4}, "unexpected EOF"},
      {"Int8", {}, "EOF"},
      {"Boolean", {}, "EOF"},
      {"Int32BE-", {}, "byteSwap,buffer为空"},
      {"FloatLE-", {1, 2, 3}, "EOF"},  // no complete group of four: nothing to read
      {"Int64BE-", {1, 2, 3, 4, 5, 6}, "byteSwap64,buffer为空"},
      {"DoubleLE-", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "byteSwap64,buffer为空"},
      {"UInt64LE-", {}, "byteSwap64,buffer为空"},
      {"Int8-16BE", {0x01}, "读取的寄存器字节长度不对"},
      {"UInt8-16BE", {1, 2, 3}, "读取的寄存器字节长度不对"},
      {"Float16", {1, 2, 3}, "invalid length: needed 2 bytes but got 3"},
      {"Float16", {}, "invalid length: needed 2 bytes but got 0"},
      {"Float16-", {1}, "字节长度不正确"},
      {"BCD", {}, "解析数据,bytes转BCD(8421码)转十进制数,字节数组为空"},
      {"BCD", Bytes(10, 0x99), R"(parsing "99999999999999999999": value out of range)"},
      {"BCD", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, R"(parsing "15151515151515151515": value out of range)"},
      {"int16be", {0x00, 0x01}, "无相应返回类型"},
      {"", {0x00, 0x01}, "无相应返回类型"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.dataType) + " " + base::FormatByteList(r.bytes));
    auto got = buf2TypeValue(r.dataType, r.bytes, std::nullopt);
    // On an unexpected success, the decoded value is printed before *got is compared.
    ASSERT_FALSE(got) << Show(*got);
    EXPECT_EQ(got.error().Text(), r.err);
  }
  // Short reads are the end-of-stream identities, not look-alike texts.
  EXPECT_TRUE(buf2TypeValue("Int16BE", Bytes{}, std::nullopt).error().Is(base::Eof()));
  EXPECT_TRUE(buf2TypeValue("Int32LE", Bytes{1}, std::nullopt).error().Is(base::UnexpectedEof()));
}

// The register 0A 0B is the number 0x0A0B = 0000 1010 0000 1011, with index 0 as its lowest bit.
// So bits 0, 1 and 3 are 1 and bit 2 is 0. Bit 8 is bit 0 of 0x0A (0) and bit 9 is 1. Index 16
// lies past the 16 bits.
TEST(Buf2TypeValue, BitIndexReadsTheBytesAsOneBigEndianNumber) {
  const Bytes reg = {0x0A, 0x0B};
  struct {
    int64_t index;
    int want;  // -1: the "beyond" error, -2: the "below" error
  } rows[] = {{0, 1}, {1, 1}, {2, 0}, {3, 1}, {8, 0}, {9, 1}, {11, 1}, {15, 0},
              {16, -1}, {-1, 0}, {-7, 0}, {-8, -2}, {INT64_MAX, -1}, {INT64_MIN, -2}};
  // Indices -1 to -7 read 0, while -8 and below give the "below" error. The int64_t extremes must
  // land in the two errors too.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.index);
    // The data type does not matter with an index, not even an unknown one.
    for (std::string_view type : {"UInt16BE", "bogus"}) {
      // With an index, the data type is never looked up, so "bogus" decodes like "UInt16BE".
      auto got = buf2TypeValue(type, reg, r.index);
      if (r.want >= 0) {
        ASSERT_TRUE(got) << got.error().Text();
        // A bit always comes back as a uint8 holding 0 or 1.
        EXPECT_EQ(Show(*got), Show(V<uint8_t>(static_cast<uint8_t>(r.want))));
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), r.want == -1 ? "根据下标读取数据失败,下标格式不对"
                                                   : "根据下标读取数据失败,读取数据长度不存在对应下标");
      }
    }
  }
  // With no bytes, even index 0 gives the "beyond" text rather than an end-of-stream error.
  EXPECT_EQ(buf2TypeValue("Int16BE", Bytes{}, 0).error().Text(), "根据下标读取数据失败,下标格式不对");
}

// byteSwap works on groups of four, swapping the two 16-bit halves of each. A trailing incomplete
// group is dropped, so two bytes give an empty result rather than an error, and only empty input
// fails. byteSwap64 reverses the four 16-bit words of one 8-byte group into a fixed array; four
// bytes fail.
TEST(ByteSwap, ReordersWholeGroupsOnly) {
  EXPECT_EQ(*byteSwap(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}), (Bytes{3, 4, 1, 2, 7, 8, 5, 6}));
  EXPECT_EQ(*byteSwap(Bytes{1, 2}), Bytes{});
  EXPECT_EQ(byteSwap(Bytes{}).error().Text(), "byteSwap,buffer为空");
  EXPECT_EQ(*byteSwap64(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), (std::array<uint8_t, 8>{7, 8, 5, 6, 3, 4, 1, 2}));
  EXPECT_EQ(byteSwap64(Bytes{1, 2, 3, 4}).error().Text(), "byteSwap64,buffer为空");
}

// ---- blocks ----

models::Tag T(std::string id, int64_t offset, int64_t length, int64_t area, std::string dataType,
              std::optional<int64_t> index = std::nullopt) {
  // In these tests, areas 1 and 2 are read bit by bit with one bit per unit of length. Areas 3 and
  // 4 are read two bytes per unit.
  models::Tag t;
  t.ID = id;
  // Derived from the ID so that a test can check the name reaches the field through its tag
  // pointer.
  t.Name = "name-" + id;
  t.Offset = offset;
  t.Length = length;
  t.Area = area;
  t.DataType = std::move(dataType);
  // nullopt makes the tag decode by its data type; a number selects a single bit.
  t.Index = index;
  return t;
}

// Decoded fields refer to their tags: the tags a test decodes stay alive.
const std::vector<models::Tag>& Kept(std::vector<models::Tag> tags) {
  // A deque never moves its existing elements on emplace_back, so references returned earlier stay
  // valid after later calls. The vectors live until the program ends.
  static std::deque<std::vector<models::Tag>> kept;
  return kept.emplace_back(std::move(tags));
}

std::vector<std::string> Shown(const std::vector<entity::Field>& fields) {
  std::vector<std::string> out;
  // f.Tag points back into the decoded tag vector, so that vector must still be alive here.
  for (const auto& f : fields) out.push_back(f.Tag->ID + "=" + Show(f.Value));
  return out;
}

using Strings = std::vector<std::string>;

// A register tag's bytes start at (offset − first offset) × 2. So a reads bytes 0–3 (41 48 00 00 =
// 12.5) and b reads bytes 4–7 (C0 00 00 00 = -2). c, at offset 15, reads bytes 10–13 (3F 80 00 00
// = 1). Bytes 8–9, register 14, belong to no tag and are skipped.
TEST(ResultsConvert, RegisterBlockKeepsTagOrderAndEntityFields) {
  std::vector<models::Tag> tags = {T("a", 10, 2, 3, "FloatBE"), T("b", 12, 2, 3, "FloatBE"),
                                   T("c", 15, 2, 3, "FloatBE")};
  // These are set only to see them travel with the tag pointer; the plain 12.5 below shows
  // resultsConvert does not apply them.
  tags[0].Fixed = 2;
  tags[0].Mod = 0.5;
  const Bytes answer = {0x41, 0x48, 0, 0, 0xC0, 0, 0, 0, 0xFF, 0xFF, 0x3F, 0x80, 0, 0};
  auto r = resultsConvert(tags, answer);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Shown(*r), (Strings{"a=float32:12.5", "b=float32:-2", "c=float32:1"}));
  EXPECT_EQ((*r)[0].Tag->Name, "name-a");
  EXPECT_EQ((*r)[0].Tag->Fixed, 2);
  EXPECT_EQ((*r)[0].Tag->Mod, 0.5);
}

// Coil bits count from the lowest bit of the first answer byte, starting at the block's first tag.
// Each coil becomes one byte, 0 or 1, which is then decoded by type. 0x05 = 101 gives a=1, b=0,
// c=1.
TEST(ResultsConvert, CoilBlocksHaveOneBytePerCoil) {
  std::vector<models::Tag> tags = {T("a", 0, 1, 1, "Boolean"), T("b", 1, 1, 1, "Boolean"),
                                   T("c", 2, 1, 1, "Boolean")};
  auto r = resultsConvert(tags, Bytes{0x05});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Shown(*r), (Strings{"a=uint8:1", "b=uint8:0", "c=uint8:1"}));

  // Coils 8..10 of a discrete input block lie in the second answer byte.
  tags = {T("x", 100, 1, 2, "HEX"), T("y", 108, 3, 2, "HEX"), T("z", 109, 2, 2, "HEX")};
  r = resultsConvert(tags, Bytes{0x01, 0x06});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Shown(*r), (Strings{"x=string:01", "y=string:000101", "z=string:0101"}));
  // Positions count from the block's first tag, not from address 0.
  r = resultsConvert(Kept({T("u", 9, 2, 2, "UInt16BE")}), Bytes{0x07});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Shown(*r), (Strings{"u=uint16:257"}));

  // A type wider than a coil fails on a one-coil tag.
  r = resultsConvert(Kept({T("w", 0, 1, 1, "Int16BE")}), Bytes{0x01});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected EOF");

  // Long coil runs (past the inline storage) decode the same way.
  r = resultsConvert(Kept({T("s", 0, 80, 1, "String")}), Bytes(10, 0xFF));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::get<std::string>((*r)[0].Value), std::string(80, '\x01'));
}

// Tags may overlap. a and b both cover registers 0–1 and swap 41 42 43 44 to "BADC". c starts at
// register 1, byte 2, and swaps 43 44 to "DC".
TEST(ResultsConvert, TagsOverTheSameRegistersSeeTheSameBytes) {
  std::vector<models::Tag> tags = {T("a", 0, 2, 4, "String-"), T("b", 0, 2, 4, "String-"),
                                   T("c", 1, 1, 4, "String-")};
  auto r = resultsConvert(tags, Bytes{0x41, 0x42, 0x43, 0x44});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Shown(*r), (Strings{"a=string:BADC", "b=string:BADC", "c=string:DC"}));
}

TEST(ResultsConvert, DefaultLengths) {
  // The length counts registers, so four registers give the eight bytes DoubleBE- needs.
  auto r = resultsConvert(Kept({T("d", 0, 4, 3, "DoubleBE-")}), Bytes{0, 0, 0, 0, 0, 0, 0x40, 0x29});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Shown(*r), (Strings{"d=float64:12.5"}));
  // Length 1 hands Int64BE only two bytes, so it fails even though the answer holds eight.
  r = resultsConvert(Kept({T("i", 0, 1, 3, "Int64BE")}), Bytes{0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::UnexpectedEof()));
}

struct BlockErr {
  std::string_view what;
  std::vector<models::Tag> tags;
  Bytes answer;
  std::string_view err;
};

TEST(ResultsConvert, Errors) {
  const Bytes four = {0, 1, 0, 2};
  // Negative lengths, a tag before the block's first tag, an offset distance past int64 and a huge
  // length all give the same out-of-range text. No row yields partial fields.
  const BlockErr rows[] = {
      {"empty answer", {T("a", 0, 1, 3, "UInt16BE")}, {}, "解析数据为空"},
      {"no tags", {}, four, "解析数据.数据点为空"},
      {"past the answer", {T("a", 0, 1, 3, "UInt16BE"), T("b", 1, 2, 3, "UInt16BE")}, four,
       "解析数据超过读到的数据长度"},
      {"coils past the answer", {T("a", 0, 9, 1, "HEX")}, {0xFF}, "解析数据超过读到的数据长度"},
      {"negative length", {T("a", 0, -1, 3, "UInt16BE")}, four, "解析数据超过读到的数据长度"},
      {"negative length, coils", {T("a", 3, 1, 1, "Boolean"), T("b", 4, -2, 1, "Boolean")}, four,
       "解析数据超过读到的数据长度"},
      {"before the first tag", {T("a", 5, 1, 3, "UInt16BE"), T("b", 4, 1, 3, "UInt16BE")}, four,
       "解析数据超过读到的数据长度"},
      {"offsets far apart", {T("a", INT64_MIN, 1, 3, "UInt16BE"), T("b", INT64_MAX, 1, 3, "UInt16BE")}, four,
       "解析数据超过读到的数据长度"},
      {"huge length", {T("a", 0, INT64_MAX, 3, "UInt16BE")}, four, "解析数据超过读到的数据长度"},
      // The failing second tag takes the good first one with it.
      {"bit beyond the bytes", {T("a", 0, 1, 3, "UInt16BE"), T("b", 1, 1, 3, "UInt16BE", 16)}, four,
       "根据下标读取数据失败,下标格式不对"},
      {"unknown type", {T("a", 0, 1, 3, "int16be")}, four, "无相应返回类型"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Any failing tag fails the whole call, so there is no result to inspect beyond the error.
    auto got = resultsConvert(r.tags, r.answer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.err);
  }
}

TEST(ResultsConvert, UnknownTypeStillReadsBits) {
  // With an index, the type "bogus" is never parsed. Bit 0 and bit 9 of 0x0A0B are both 1.
  auto r = resultsConvert(Kept({T("a", 0, 1, 3, "bogus", 0), T("b", 0, 1, 3, "bogus", 9)}), Bytes{0x0A, 0x0B});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Shown(*r), (Strings{"a=uint8:1", "b=uint8:1"}));
}

TEST(ResultsConvert, TheBlockDecodesWithItsFirstTagsType) {
  // Only the first tag's data type is used, so b's FF 85 comes back as int16 -123 despite its
  // UInt16BE.
  auto r = resultsConvert(Kept({T("a", 0, 1, 3, "Int16BE"), T("b", 1, 1, 3, "UInt16BE")}),
                          Bytes{0xFF, 0x85, 0xFF, 0x85});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Shown(*r), (Strings{"a=int16:-123", "b=int16:-123"}));
}

TEST(ResultsConvert, AcceptsPlannedTagPointers) {
  // The pointer span form must decode like the vector form. Fields point at the same tags, so
  // these must outlive the result.
  std::vector<models::Tag> tags = {T("a", 0, 1, 3, "Int16BE"), T("b", 1, 1, 3, "Int16BE")};
  std::vector<const models::Tag*> planned = {&tags[0], &tags[1]};
  auto r = resultsConvert(std::span<const models::Tag* const>(planned), Bytes{0xFF, 0x85, 0x00, 0x07});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Shown(*r), (Strings{"a=int16:-123", "b=int16:7"}));
}

}  // namespace
}  // namespace services
