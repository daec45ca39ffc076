/*
 * Table-driven checks of the four parsers: the accepted forms, the bit-width boundaries, and the
 * exact quoted text and sentinel of each syntax or range error.
 */
#include "utils/numberx/parse.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace numberx {
namespace {

// One ParseInt row; want is read only when err is empty.
struct IntCase {
  std::string_view text;
  int bits;
  int64_t want;
  std::string_view err;  // empty: success
};

TEST(ParseInt, Table) {
  // Rows cover leading zeros and the 8-bit and 64-bit signed limits on both sides. They also cover
  // an overflow reported before a later bad character, and texts that are not plain decimal
  // integers: blanks, separators, hex, fractions, exponents and doubled signs.
  const IntCase cases[] = {
      {"12", 64, 12, ""},
      {"+12", 64, 12, ""},
      {"-12", 64, -12, ""},
      {"007", 8, 7, ""},
      {"127", 8, 127, ""},
      {"-128", 8, -128, ""},
      {"128", 8, 0, R"(parsing "128": value out of range)"},
      {"-129", 8, 0, R"(parsing "-129": value out of range)"},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"9223372036854775808", 64, 0, R"(parsing "9223372036854775808": value out of range)"},
      {"99999999999999999999", 64, 0, R"(parsing "99999999999999999999": value out of range)"},
      // An overflow is found before a later bad character.
      {"99999999999999999999x", 64, 0, R"(parsing "99999999999999999999x": value out of range)"},
      {"", 64, 0, R"(parsing "": invalid syntax)"},
      {"-", 64, 0, R"(parsing "-": invalid syntax)"},
      {"1.5", 64, 0, R"(parsing "1.5": invalid syntax)"},
      {"1e3", 64, 0, R"(parsing "1e3": invalid syntax)"},
      {" 1", 64, 0, R"(parsing " 1": invalid syntax)"},
      {"1_000", 64, 0, R"(parsing "1_000": invalid syntax)"},
      {"0x10", 64, 0, R"(parsing "0x10": invalid syntax)"},
      {"+-1", 64, 0, R"(parsing "+-1": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseInt(c.text, c.bits);
    if (c.err.empty()) {
      // The unexpected error is printed, and the row stops before *r is read.
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(ParseUint, SignsAreNotDigitsAndRangesFollowTheWidth) {
  EXPECT_EQ(*ParseUint("255", 8), 255u);
  EXPECT_EQ(*ParseUint("18446744073709551615", 64), UINT64_MAX);
  // 300 and 65536 exceed the 8-bit and 16-bit maxima 255 and 65535.
  EXPECT_EQ(ParseUint("300", 8).error().Text(), R"(parsing "300": value out of range)");
  EXPECT_EQ(ParseUint("65536", 16).error().Text(), R"(parsing "65536": value out of range)");
  EXPECT_EQ(ParseUint("18446744073709551616", 64).error().Text(),
            R"(parsing "18446744073709551616": value out of range)");
  // ParseUint takes no sign at all, so both signs are syntax errors.
  EXPECT_EQ(ParseUint("-1", 64).error().Text(), R"(parsing "-1": invalid syntax)");
  EXPECT_EQ(ParseUint("+1", 64).error().Text(), R"(parsing "+1": invalid syntax)");
  // Callers tell the two kinds apart by sentinel rather than by message text.
  EXPECT_TRUE(ParseUint("x", 8).error().Is(ErrSyntax()));
  EXPECT_TRUE(ParseUint("256", 8).error().Is(ErrRange()));
}

TEST(ParseFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rows probe what from_chars accepts once the sign is stripped: ".5" and "1." pass, while "1e",
  // "." and "0x1p3" fail. They also cover the words, underflow to zero, and overflow, including a
  // tiny mantissa with a huge exponent. A 32-bit row expects the float rounding of 0.1.
  struct Case {
    std::string_view text;
    int bits;
    double want;
    std::string_view err;
  } cases[] = {
      {"12.5", 64, 12.5, ""},
      {"-0.5e1", 64, -5, ""},
      {"+1E2", 64, 100, ""},
      {".5", 64, 0.5, ""},
      {"1.", 64, 1, ""},
      {"1e308", 64, 1e308, ""},
      {"0.1", 32, static_cast<double>(0.1f), ""},
      {"inf", 64, inf, ""},
      {"-Infinity", 64, -inf, ""},
      {"+INF", 64, inf, ""},
      {"1e-400", 64, 0, ""},  // below the smallest subnormal: zero, no error
      {"1e-50", 32, 0, ""},
      {"1e400", 64, 0, R"(parsing "1e400": value out of range)"},
      {"-1e400", 64, 0, R"(parsing "-1e400": value out of range)"},
      {"3.5e38", 32, 0, R"(parsing "3.5e38": value out of range)"},
      {"0.0000001e400", 64, 0, R"(parsing "0.0000001e400": value out of range)"},
      {"abc", 64, 0, R"(parsing "abc": invalid syntax)"},
      {"", 64, 0, R"(parsing "": invalid syntax)"},
      {"1e", 64, 0, R"(parsing "1e": invalid syntax)"},
      {".", 64, 0, R"(parsing ".": invalid syntax)"},
      {"0x1p3", 64, 0, R"(parsing "0x1p3": invalid syntax)"},
      {"infin", 64, 0, R"(parsing "infin": invalid syntax)"},
      {"+nan", 64, 0, R"(parsing "+nan": invalid syntax)"},
      {"nan(1)", 64, 0, R"x(parsing "nan(1)": invalid syntax)x"},
      {"1 ", 64, 0, R"(parsing "1 ": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseFloat(c.text, c.bits);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // Exact equality holds because each want is the same rounding the parser performs.
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // NaN never equals itself, so it is checked with isnan outside the table.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN", 64)));
  // Underflow keeps the sign and gives negative zero.
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400", 64)));
}

TEST(ParseBool, AcceptsTheTwelveWords) {
  // The twelve words are matched exactly as spelled.
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (auto t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(t)) << t;
  EXPECT_EQ(ParseBool("yes").error().Text(), R"(parsing "yes": invalid syntax)");
  // A mixed case outside the listed spellings fails.
  EXPECT_FALSE(ParseBool("tRUE"));
}

}  // namespace
}  // namespace numberx
