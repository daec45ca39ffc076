/*
 * Drives GetValueByType through a table of field types and input kinds, comparing the result's
 * kind and formatted value or the exact error text. It then checks that parser errors stay
 * identifiable, that out-of-range floats saturate, how large integers round to double, and what
 * FieldTypeString returns.
 */
#include "utils/numberx/numberx.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/numberx/parse.h"

namespace numberx {
namespace {

using base::Value;

// This is the message GetValueByType gives for a non-scalar under an unknown field type.
const char* const kNotScalar =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

// A JsonTree value holding a one-element JSON array, used as a non-scalar input.
Value List() { return Value(base::JsonTree{std::make_shared<const nlohmann::json>(nlohmann::json::array({1}))}); }

// One row: field type, input, the value expected (its kind included) or the error text.
struct Case {
  std::string_view fieldType;
  Value in;
  // want is compared by TypeName as well as by formatted text, so an int64_t 1 and a double 1.0
  // are told apart.
  Value want;
  // An empty err means the call must succeed.
  std::string_view err;
};

TEST(GetValueByType, Table) {
  const Case cases[] = {
      {"integer", "12", int64_t{12}, ""},
      {"integer", "1.5", {}, R"(转换值 1.5 到 integer 错误,parsing "1.5": invalid syntax)"},
      {"integer", 3.99, int64_t{3}, ""},
      {"integer", -3.99f, int64_t{-3}, ""},
      {"integer", uint64_t{UINT64_MAX}, int64_t{-1}, ""},
      {"integer", true, int64_t{1}, ""},
      {"integer", List(), {}, "不能转整型,数据类型未知或错误"},
      {"boolean", "1", int64_t{1}, ""},
      {"boolean", "0.5", int64_t{1}, ""},
      {"boolean", "false", int64_t{0}, ""},
      {"boolean", "-0.0", int64_t{0}, ""},
      {"boolean", "TRUE", {}, R"(转换值 TRUE 解析浮点到 boolean 错误,parsing "TRUE": invalid syntax)"},
      {"boolean", int16_t{-2}, int64_t{1}, ""},
      {"boolean", 0.0, int64_t{0}, ""},
      {"boolean", std::numeric_limits<double>::quiet_NaN(), int64_t{1}, ""},
      {"boolean", Value(), {}, "不能转布尔类型,数据类型未知或错误"},
      {"float", "2.5e1", 25.0, ""},
      {"float", "abc", {}, R"(转换值 abc 到 float 错误,parsing "abc": invalid syntax)"},
      {"float", uint64_t{1} << 63, 9223372036854775808.0, ""},
      {"float", base::Bytes{1}, {}, "不能转浮点数,数据类型未知或错误"},
      {"string", 0.1, std::string("0.1"), ""},
      {"string", 0.1f, std::string("0.1"), ""},
      {"string", 1e21, std::string("1000000000000000000000"), ""},
      {"string", true, std::string("1"), ""},
      {"string", uint8_t{255}, std::string("255"), ""},
      {"string", int64_t{-7}, std::string("-7"), ""},
      {"string", List(), {}, "不能转字符串,数据类型未知或错误"},
      // Empty or unknown field type: texts stay, everything else becomes a double.
      {"", true, 1.0, ""},
      {"", "abc", std::string("abc"), ""},
      {"", int16_t{-5}, -5.0, ""},
      {"", 2.5f, 2.5, ""},
      {"whatever", uint32_t{7}, 7.0, ""},
      {"", base::Bytes{1, 2}, {}, kNotScalar},
      {"", List(), {}, kNotScalar},
      {"", Value(), {}, kNotScalar},
  };
  for (const auto& c : cases) {
    // Each row's field type and input are attached to any failure it produces.
    SCOPED_TRACE(std::string(c.fieldType) + " " + base::FormatValue(c.in));
    auto r = GetValueByType(c.fieldType, c.in);
    if (c.err.empty()) {
      // On an unexpected failure the error text is printed, and the row stops before *r is read.
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_STREQ(r->TypeName(), c.want.TypeName());
      EXPECT_EQ(base::FormatValue(*r), base::FormatValue(c.want));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(GetValueByType, ParserErrorsStayRecognisable) {
  auto r = GetValueByType("integer", "99999999999999999999");
  ASSERT_FALSE(r);
  // The wrapped message keeps the parser's range error as its cause.
  EXPECT_TRUE(r.error().Is(ErrRange()));
  EXPECT_EQ(r.error().Text(), R"(转换值 99999999999999999999 到 integer 错误,parsing "99999999999999999999": value out of range)");
}

TEST(GetInt, FloatsOutsideTheRangeSaturate) {
  // 1e300 and -inf lie beyond int64_t and NaN has no integer value, so they give the two bounds
  // and 0.
  EXPECT_EQ(*GetInt(1e300), INT64_MAX);
  EXPECT_EQ(*GetInt(-std::numeric_limits<double>::infinity()), INT64_MIN);
  EXPECT_EQ(*GetInt(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(GetFloat, LargeIntegersRoundToNearest) {
  // 2^53 + 1 has no exact double, so it rounds to the even neighbour 2^53.
  EXPECT_EQ(*GetFloat(int64_t{(1LL << 53) + 1}), 9007199254740992.0);
  // UINT64_MAX rounds up to 2^64.
  EXPECT_EQ(*GetFloat(uint64_t{UINT64_MAX}), 18446744073709551616.0);
}

TEST(FieldTypeString, UnknownTypesRenderAsUnknown) {
  EXPECT_EQ(FieldTypeString("float"), "float");
  // Matching is case-sensitive.
  EXPECT_EQ(FieldTypeString("Float"), "UNKNOWN");
  EXPECT_EQ(FieldTypeString(""), "UNKNOWN");
}

}  // namespace
}  // namespace numberx
