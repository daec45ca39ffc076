/*
 * Checks the text forms declared in base/format.h by comparing each call's output with an exact
 * literal. The cases cover JSON numbers, plain and default float forms, byte lists, spaced hex,
 * durations, Base64, lower-case hex and UTC RFC 3339 times.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

// The cases sit on both sides of the JSON cutoffs: 1e20 stays plain and 1e21 switches to exponent
// form, while 1e-6 stays plain and 1e-7 does not. The float 0.1f widened to double shows that the
// digits are the shortest for the double, not for the float.
TEST(Format, JsonNumbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {12, "12"},          {12.5, "12.5"},      {0.1, "0.1"},          {-3, "-3"},
      {1e20, "100000000000000000000"},          {1e21, "1e+21"},       {1e-6, "0.000001"},
      {1e-7, "1e-7"},      {1.5e-7, "1.5e-7"},  {1e23, "1e+23"},       {123456789012345680.0, "123456789012345680"},
      {0, "0"},            {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  // Streaming c.want into the failure message names the case that failed, since every case shares
  // this one line.
  for (const auto& c : cases) EXPECT_EQ(JsonNumber(c.v), c.want) << c.want;
}

TEST(Format, PlainAndDefaultForms) {
  EXPECT_EQ(PlainNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(PlainNumber(12), "12");
  EXPECT_EQ(PlainNumber(1e-7), "0.0000001");
  EXPECT_EQ(PlainNumber32(0.1f), "0.1");
  // 16777217 has no exact float and rounds to 16777216, so the 32-bit form prints the float it
  // really holds.
  EXPECT_EQ(PlainNumber32(16777217.0f), "16777216");
  EXPECT_EQ(GoNumber(1e21), "1e+21");
  // This form writes at least two exponent digits, so 1e-5 gives "1e-05", where JsonNumber writes
  // "1e-7" with one.
  EXPECT_EQ(GoNumber(1e-5), "1e-05");
  EXPECT_EQ(GoNumber(0.0001), "0.0001");
  EXPECT_EQ(GoNumber(2.5), "2.5");
  EXPECT_EQ(GoNumber(std::nan("")), "NaN");
  EXPECT_EQ(GoNumber(-INFINITY), "-Inf");
}

TEST(Format, BytesAndDurations) {
  const uint8_t b[] = {1, 3, 0, 255};
  EXPECT_EQ(FormatByteList(b), "[1 3 0 255]");
  EXPECT_EQ(FormatByteList({}), "[]");
  const uint8_t digits[] = {9, 10, 99, 100, 105};
  // These values sit on each side of the one-, two- and three-digit boundaries.
  EXPECT_EQ(FormatByteList(digits), "[9 10 99 100 105]");
  EXPECT_EQ(FormatHexSpaced(b), "01 03 00 ff");
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(milliseconds(60500)), "1m0.5s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(2)), "2ms");
  EXPECT_EQ(FormatDuration(hours(2) + seconds(3)), "2h0m3s");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(Base64(std::span<const uint8_t>(b, 4)), "AQMA/w==");
  EXPECT_EQ(HexLower("\xe4\xb8\xad"), "e4b8ad");
}

TEST(Format, Rfc3339) {
  using namespace std::chrono;
  // A fraction of 120 ms checks that Rfc3339Utc drops trailing zeros and prints ".12". With no
  // fraction, the next line drops the dot as well.
  system_clock::time_point t{seconds(1700000000) + milliseconds(120)};
  EXPECT_EQ(Rfc3339Utc(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Rfc3339Utc(system_clock::time_point{seconds(1700000000)}), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace base
