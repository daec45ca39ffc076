#include "driver/convert/decimal.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace convert {
namespace {

// A rejected text records a non-fatal failure and yields zero, so the remaining cases in a table
// still run.
Decimal D(const std::string& text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

TEST(DecimalTest, FromDoubleTakesShortestDigits) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1.005, "1.005"},
      {-2.5, "-2.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {4000.0, "4000"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740994.0, "9007199254740994"},
      {123456789012345678.0, "123456789012345680"},
      {1e23, "100000000000000000000000"},  // the double itself is 99999999999999991611392
      {123456.789e-10, "0.0000123456789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0, "0"},
      {-0.0, "0"},
  };
  for (const Case& c : cases) {
    auto d = Decimal::FromDouble(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    // Comparing Decimals rather than strings lets exponent-form expectations such as 5e-324 stand,
    // although ToString would print them in plain notation.
    EXPECT_EQ(*d, D(c.want)) << c.in << " gave " << d->ToString();
    EXPECT_EQ(d->ToDouble(), c.in) << c.want;
  }
}

// The digits are the fewest that read back as the same float, not the same double: 0.1f widened to
// double is not 0.1, yet the result is "0.1", and 123456792.0f prints as 123456790.
TEST(DecimalTest, FromFloatTakesShortestFloatDigits) {
  EXPECT_EQ(Decimal::FromFloat(0.1f)->ToString(), "0.1");
  EXPECT_EQ(Decimal::FromFloat(-1.25f)->ToString(), "-1.25");
  EXPECT_EQ(*Decimal::FromFloat(3.4028235e38f), D("3.4028235e38"));
  EXPECT_EQ(Decimal::FromFloat(16777215.0f)->ToString(), "16777215");
  EXPECT_EQ(Decimal::FromFloat(123456792.0f)->ToString(), "123456790");
  EXPECT_EQ(Decimal::FromFloat(-2147483648.0f)->ToString(), "-2147483600");
}

// Only has_value is checked, because dereferencing an empty optional would be undefined.
TEST(DecimalTest, NonFiniteFloatsHaveNoDecimal) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(Decimal::FromDouble(std::nan("")).has_value());
  EXPECT_FALSE(Decimal::FromDouble(inf).has_value());
  EXPECT_FALSE(Decimal::FromDouble(-inf).has_value());
  EXPECT_FALSE(Decimal::FromFloat(std::numeric_limits<float>::infinity()).has_value());
}

// Parse accepts an optional sign, digits with an optional point on either side, and an optional
// exponent. ToString drops leading zeros and trailing fraction zeros and prints negative zero as
// 0. The 42-digit cases exceed a 128-bit coefficient.
TEST(DecimalTest, ParseAndToString) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"007", "7"},  // leading zeros are not octal
      {"-0.500", "-0.5"},
      {"+12.", "12"},
      {".25", "0.25"},
      {"1e3", "1000"},
      {"1.5E-3", "0.0015"},
      {"-0", "0"},
      {"000.000", "0"},
      {"123456789012345678901234567890123456789012", "123456789012345678901234567890123456789012"},
      {"-0.000000000000000000000000000000000000000001", "-0.000000000000000000000000000000000000000001"},
  };
  for (const Case& c : cases) {
    auto d = Decimal::Parse(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(d->ToString(), c.want) << c.in;
  }
  // Rejected inputs include a lone sign or point, an exponent without digits, surrounding spaces,
  // a hexadecimal prefix and an exponent past 100000.
  for (const char* bad : {"", "-", ".", "abc", "1e", "1e+", "--1", "1.2.3", " 1", "1 ", "1e100001", "0x10"}) {
    EXPECT_FALSE(Decimal::Parse(bad).has_value()) << bad;
  }
}

// Ties move away from zero, so 2.5 becomes 3 and -2.5 becomes -3. A negative place count rounds to
// a power of ten: 1235 at -1 gives 1240. The minimum int32 count rounds any value to 0, and the
// maximum leaves it unchanged.
TEST(DecimalTest, RoundHalfAwayFromZero) {
  struct Case {
    const char* in;
    int32_t places;
    const char* want;
  };
  // In the 45-digit rows, -44 rounds 9.87×10^44 up to 10×10^44, which is 10^45; -45 rounds
  // 0.987×10^45 to 10^45; and -46 rounds 0.0987×10^46 down to 0.
  const Case cases[] = {
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"2.4999999", 0, "2"},
      {"-2.4999999", 0, "-2"},
      {"1.005", 2, "1.01"},
      {"-1.005", 2, "-1.01"},
      {"99.95", 1, "100"},
      {"12.345", 5, "12.345"},
      {"1234", -1, "1230"},
      {"1235", -1, "1240"},
      {"-1235", -1, "-1240"},
      {"1250", -2, "1300"},
      {"49", -2, "0"},
      {"50", -2, "100"},
      {"5", -1, "10"},
      {"0.4", -1, "0"},
      {"7", -2147483647 - 1, "0"},
      {"7", 2147483647, "7"},
      {"0.00000000000000000000000000000000000000005", 40, "0.0000000000000000000000000000000000000001"},
      // coefficients beyond 128 bits
      {"123456789012345678901234567890123456789012345.5", 0, "123456789012345678901234567890123456789012346"},
      {"-123456789012345678901234567890123456789012345.5", 0, "-123456789012345678901234567890123456789012346"},
      {"123456789012345678901234567890123456789012345.49", 0, "123456789012345678901234567890123456789012345"},
      {"987654321098765432109876543210987654321098765", -44, "1000000000000000000000000000000000000000000000"},
      {"987654321098765432109876543210987654321098765", -45, "1000000000000000000000000000000000000000000000"},
      {"987654321098765432109876543210987654321098765", -46, "0"},
      {"987654321098765432109876543210987654321098765", -2147483647 - 1, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D(c.in).Round(c.places).ToString(), c.want) << c.in << " to " << c.places;
  }
}

// Quotients keep kDivisionPlaces (16) places, with ties away from zero: 2/3 ends in 7,
// 0.00000000000000005 rounds up to 1e-16, and 0.00000000000000004999 rounds to 0. A dividend of
// 2^127 - 1 keeps all 38 integer digits beside the 16 places. A zero divisor gives zero, as
// documented.
TEST(DecimalTest, DivisionKeepsSixteenPlaces) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  const Case cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"-2", "-3", "0.6666666666666667"},
      {"1", "8", "0.125"},
      {"2000", "4e3", "0.5"},
      {"0.00000000000000005", "1", "0.0000000000000001"},
      {"-0.00000000000000005", "1", "-0.0000000000000001"},
      {"0.00000000000000004999", "1", "0"},
      {"1e300", "1e-300", "1e600"},
      {"1", "1e300", "0"},
      {"170141183460469231731687303715884105727", "7", "24305883351495604533098186245126300818.1428571428571429"},
      {"5", "0", "0"},
  };
  for (const Case& c : cases) {
    // The failure message prints the quotient as text, since a Decimal has no stream output here.
    EXPECT_EQ(D(c.a).Div(D(c.b)), D(c.want)) << c.a << " / " << c.b << " gave " << D(c.a).Div(D(c.b)).ToString();
  }
}

// Addition and subtraction align exponents exactly, so 1e20 + 1e-20 keeps all 41 digits. The
// 29-digit product and the sums past 2^127 - 1 need more than 128 bits.
TEST(DecimalTest, ExactArithmetic) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* want;
  };
  const Case cases[] = {
      {"0.1", '+', "0.2", "0.3"},
      {"1e20", '+', "1e-20", "100000000000000000000.00000000000000000001"},
      {"1e-20", '-', "1e20", "-99999999999999999999.99999999999999999999"},
      {"123", '*', "0.1", "12.3"},
      {"-1.5", '*', "-1.5", "2.25"},
      {"99999999999999999999999999999", '*', "99999999999999999999999999999",
       "9999999999999999999999999999800000000000000000000000000001"},
      // 2^127 - 1 plus one leaves the 128-bit coefficient
      {"170141183460469231731687303715884105727", '+', "1", "170141183460469231731687303715884105728"},
      {"-170141183460469231731687303715884105727", '-', "1", "-170141183460469231731687303715884105728"},
      {"170141183460469231731687303715884105728", '-', "170141183460469231731687303715884105727", "1"},
      {"0", '*', "1e300", "0"},
      {"5", '-', "5", "0"},
  };
  for (const Case& c : cases) {
    Decimal a = D(c.a);
    Decimal b = D(c.b);
    // Any operator other than '+' and '-' is taken as multiplication.
    Decimal got = c.op == '+' ? a + b : c.op == '-' ? a - b : a * b;
    EXPECT_EQ(got.ToString(), c.want) << c.a << ' ' << c.op << ' ' << c.b;
  }
  // Back from a wide coefficient, results work on the fast path again.
  Decimal wide = D("1e40") * D("1e40");
  Decimal back = (wide - D("1e80") + D("2")).Round(0);
  EXPECT_EQ(back.ToString(), "2");
}

// Each case is checked in both orders, which also tests that the ordering is antisymmetric.
// Because comparison is exact, 1e-400 is above 0 although no double holds it, and 1e38 equals the
// 39-digit integer written out.
TEST(DecimalTest, ComparisonIsExact) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.50", "1.5", 0},
      {"0.3", "0.30000000000000004", -1},
      {"1e-400", "0", 1},
      {"-1e-400", "0", -1},
      {"-1", "1", -1},
      {"1e100", "99999999999999999999", 1},
      {"-1e100", "-99999999999999999999", -1},
      {"1e100", "1e100", 0},
      {"123456789012345678901234567890123456789012", "123456789012345678901234567890123456789011.9", 1},
      {"-123456789012345678901234567890123456789012", "-123456789012345678901234567890123456789011.9", -1},
      {"100000000000000000000000000000000000000", "1e38", 0},
  };
  for (const Case& c : cases) {
    auto got = D(c.a) <=> D(c.b);
    // std::strong_ordering can only be compared with literal 0, so it is mapped to -1, 0 or 1
    // here.
    int g = got < 0 ? -1 : got > 0 ? 1 : 0;
    EXPECT_EQ(g, c.want) << c.a << " vs " << c.b;
    auto rev = D(c.b) <=> D(c.a);
    EXPECT_EQ(rev < 0 ? -1 : rev > 0 ? 1 : 0, -c.want) << c.b << " vs " << c.a;
  }
}

// 9007199254740993 is 2^53 + 1, exactly halfway between two doubles, so ties-to-even gives 2^53.
// Any nonzero digit beyond it, even one 800 zeros later, breaks the tie upward, while trailing
// zeros alone do not. Values past the largest double become infinity, and values under half the
// smallest subnormal become zero.
TEST(DecimalTest, ToDoubleRoundsToNearest) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::string zeros(800, '0');
  struct Case {
    std::string in;
    double want;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"33.33333333333333", 33.33333333333333},
      {"0.3333333333333333", 0.3333333333333333},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"9007199254740993", 9007199254740992.0},  // tie: to even
      {"9007199254740993.0000000000000000000001", 9007199254740994.0},
      {"9007199254740993." + zeros + "1", 9007199254740994.0},  // a digit far past the kept ones
      {"9007199254740993." + zeros, 9007199254740992.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e308", 1.7976931348623157e308},
      {"1e309", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"5e-324", 5e-324},
      {"2e-324", 0.0},
      {"-1.5e-320", -1.5e-320},
  };
  for (const Case& c : cases) {
    // The message is cut to 60 characters to keep the 800-zero inputs readable.
    EXPECT_EQ(D(c.in).ToDouble(), c.want) << c.in.substr(0, 60);
  }
  // -1e-400 becomes -0.0, which only signbit tells apart from +0.0, because -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(D("-1e-400").ToDouble()));
  // Leaving the double range through arithmetic is visible to the caller.
  Decimal huge = *Decimal::FromDouble(1e300) * *Decimal::FromDouble(1e300);
  // 1e300 squared is exact as a Decimal but lies beyond the double range.
  EXPECT_TRUE(std::isinf(huge.ToDouble()));
  // The negated value is out of range as well and fails the isfinite check a caller would make.
  EXPECT_FALSE(std::isfinite((-huge).ToDouble()));
}

}  // namespace
}  // namespace convert
