/*
 * Table-driven GoogleTest checks for Value and Range. Readings and expected values are decimal
 * strings parsed by D, so comparisons are exact. Range cases are RangeCase rows run by Check,
 * which converts the previous value from a double and compares all four result fields against
 * Want. Cond, Simple, Valid and Invalid build rules. Simple always sets both bounds, Valid sets
 * none, and Invalid is Valid with Method switched to "invalid".
 */
#include "driver/convert/convert.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace convert {
namespace {

using entity::RangeCondition;
// Shorthand for an absent optional in the case tables.
constexpr auto none = std::nullopt;

// A literal that fails to parse fails the test and yields zero, so the remaining checks still run.
Decimal D(const std::string& text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

// Arguments take the raw bounds first, then the engineering bounds, unlike the field order of
// TagValue.
entity::TagValue Scale(std::optional<double> minRaw, std::optional<double> maxRaw, std::optional<double> minValue,
                       std::optional<double> maxValue) {
  return entity::TagValue{.MinValue = minValue, .MaxValue = maxValue, .MinRaw = minRaw, .MaxRaw = maxRaw};
}

TEST(ConvertValueTest, ScalingRoundingAndMultiplier) {
  struct Case {
    const char* name;
    std::optional<entity::TagValue> tagValue;
    std::optional<int32_t> fixed;
    std::optional<double> mod;
    const char* raw;
    const char* want;
  };
  // Worked cases: 0..4000 onto 0..100 maps 5000 to 125. 4..20 onto -50..150 maps 12 to 8 / 16 ×
  // 200 - 50 = 50. The inverted 100..0 maps 2.5 of 0..10 to 75. 1/3 × 100 shows the quotient
  // carries 16 fractional digits. A missing MinValue disables scaling, so -3 clamps to MinRaw 0.
  // Equal raw bounds clamp both ways to 10. Fixed -1 rounds to tens, and ties round away from
  // zero.
  const Case cases[] = {
      {"no settings", none, none, none, "-17.25", "-17.25"},
      {"scaled", Scale(0, 4000, 0, 100), none, none, "2000", "50"},
      {"extrapolated above", Scale(0, 4000, 0, 100), none, none, "5000", "125"},
      {"extrapolated below", Scale(0, 4000, 0, 100), none, none, "-4000", "-100"},
      {"offset ranges", Scale(4, 20, -50, 150), none, none, "12", "50"},
      {"inverted engineering range", Scale(0, 10, 100, 0), none, none, "2.5", "75"},
      {"quotient keeps 16 places", Scale(0, 3, 0, 100), none, none, "1", "33.33333333333333"},
      {"only maxRaw clamps", Scale(none, 100, none, none), none, none, "150", "100"},
      {"only maxRaw inside", Scale(none, 100, none, none), none, none, "50", "50"},
      {"only minRaw clamps", Scale(10, none, none, none), none, none, "5", "10"},
      {"raw bounds without values clamp", Scale(0, 100, none, 50), none, none, "-3", "0"},
      {"equal raw bounds clamp above", Scale(10, 10, 0, 100), none, none, "12", "10"},
      {"equal raw bounds clamp below", Scale(10, 10, 0, 100), none, none, "8", "10"},
      {"fixed 0 up", none, 0, none, "2.5", "3"},
      {"fixed 0 away from zero", none, 0, none, "-2.5", "-3"},
      {"fixed -1", none, -1, none, "1234", "1230"},
      {"fixed 2 from the float 1.005", none, 2, none, "1.005", "1.01"},
      {"mod 0.1 exact", none, none, 0.1, "123", "12.3"},
      {"rounding before multiplier", none, 1, 10, "1.26", "13"},
      {"all three", Scale(0, 4000, 0, 100), 1, 0.1, "1234", "3.09"},  // 30.85, 30.9, 3.09
  };
  for (const Case& c : cases) {
    // Value reads only TagValue, Fixed and Mod; ID, Name and Range do not affect it.
    entity::Tag tag{.ID = "t", .Name = "", .TagValue = c.tagValue, .Fixed = c.fixed, .Mod = c.mod, .Range = none};
    // The actual value is recomputed as text so a failure shows its digits.
    EXPECT_EQ(Value(tag, D(c.raw)), D(c.want)) << c.name << ": got " << Value(tag, D(c.raw)).ToString();
  }
}

// FromDouble(1.005) yields the decimal 1.005 from the double's shortest digits, so the tie rounds
// up to 1.01. The scaled third converts to the double 33.33333333333333.
TEST(ConvertValueTest, RawFromFloatsAndResultToFloat) {
  entity::Tag fixed2{.ID = "t", .Name = "", .TagValue = none, .Fixed = 2, .Mod = none, .Range = none};
  EXPECT_EQ(Value(fixed2, *Decimal::FromDouble(1.005)).ToDouble(), 1.01);
  entity::Tag mod{.ID = "t", .Name = "", .TagValue = none, .Fixed = none, .Mod = 0.1, .Range = none};
  EXPECT_EQ(Value(mod, Decimal::FromInt64(123)).ToDouble(), 12.3);  // 123 * 0.1 in floats is 12.3000000000000007
  entity::Tag thirds{.ID = "t", .Name = "", .TagValue = Scale(0, 3, 0, 100), .Fixed = none, .Mod = none, .Range = none};
  EXPECT_EQ(Value(thirds, Decimal::FromInt64(1)).ToDouble(), 33.33333333333333);
}

// dec turns the NaN MinValue and the infinite Mod into absent settings, which is why scaling and
// the multiplier drop out.
TEST(ConvertValueTest, NonFiniteSettingsCountAsAbsent) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  entity::Tag tag{.ID = "t",
                  .Name = "",
                  .TagValue = Scale(0, 100, std::nan(""), 10),
                  .Fixed = none,
                  .Mod = inf,
                  .Range = none};
  EXPECT_EQ(Value(tag, D("150")).ToString(), "100");  // clamped, not scaled; no multiplier
}

TEST(ConvertValueTest, LeavingTheDoubleRangeIsDetectable) {
  entity::Tag tag{.ID = "t", .Name = "", .TagValue = none, .Fixed = none, .Mod = 1e300, .Range = none};
  Decimal v = Value(tag, D("1e10"));
  EXPECT_TRUE(std::isinf(v.ToDouble()));
  RangeResult r = Range(none, none, v);
  ASSERT_TRUE(r.newValue.has_value());
  EXPECT_FALSE(std::isfinite(*r.newValue));
}

// ---- range rules ----

struct Want {
  // Absent expects nothing published under the tag ID.
  std::optional<double> newValue;
  std::optional<double> rawValue;
  // Empty expects no invalidType to be published.
  std::string invalidType;
  bool isSave;
};

struct RangeCase {
  const char* name;
  entity::Range range;
  // Previous value as a double; absent means the tag has no previous value.
  std::optional<double> pre;
  const char* raw;
  Want want;
};

// Every field is compared, so an unexpected rawValue or isSave fails a case as surely as a wrong
// newValue.
void Check(const std::vector<RangeCase>& cases) {
  for (const RangeCase& c : cases) {
    std::optional<Decimal> pre;
    // The previous value goes through FromDouble, matching how a saved double comes back as a
    // Decimal.
    if (c.pre) pre = Decimal::FromDouble(*c.pre);
    RangeResult got = Range(c.range, pre, D(c.raw));
    EXPECT_EQ(got.newValue, c.want.newValue) << c.name;
    EXPECT_EQ(got.rawValue, c.want.rawValue) << c.name;
    EXPECT_EQ(got.invalidType, c.want.invalidType) << c.name;
    EXPECT_EQ(got.isSave, c.want.isSave) << c.name;
  }
}

// The defaults give no threshold, no default flag and an empty InvalidType.
RangeCondition Cond(const char* mode, const char* condition, std::optional<double> lo, std::optional<double> hi,
                    std::optional<double> value = none, bool def = false, const char* type = "") {
  return RangeCondition{.Mode = mode,
                        .Condition = condition,
                        .MinValue = lo,
                        .MaxValue = hi,
                        .Value = value,
                        .DefaultCondition = def,
                        .InvalidType = type};
}

// If the simple range were ever bypassed, the -1000 condition would reject the reading, and
// results would show isSave true with a rawValue.
entity::Range Simple(const char* active, std::optional<double> fixedValue = none) {
  // Method and conditions that would refuse every value: the simple range decides alone.
  return entity::Range{.Method = "valid",
                       .MinValue = 0,
                       .MaxValue = 100,
                       .Conditions = {Cond("number", "less", none, none, -1000)},
                       .Active = active,
                       .FixedValue = fixedValue,
                       .InvalidAction = "save"};
}

// A missing reading outweighs any rule or previous value. A missing rule passes the reading
// through with isSave false.
TEST(ConvertRangeTest, AbsentInputs) {
  RangeResult r = Range(none, none, none);
  EXPECT_FALSE(r.newValue || r.rawValue || r.isSave);
  EXPECT_EQ(r.invalidType, "");
  r = Range(Simple("fixed", 1), Decimal::FromInt64(5), none);
  EXPECT_FALSE(r.newValue || r.rawValue || r.isSave);
  r = Range(none, none, D("12.5"));
  EXPECT_EQ(r.newValue, 12.5);
  EXPECT_FALSE(r.rawValue || r.isSave);
}

TEST(ConvertRangeTest, SimpleRange) {
  // The just-above case exceeds 100 only in decimal, since it converts to the double 100. "Fixed"
  // with a capital is an unknown Active and publishes the reading. A rule with MinValue alone is
  // not a simple range, and with Method "other" it publishes -5 despite "discard".
  Check({
      {"inside", Simple("boundary"), none, "50", {50, none, "", false}},
      {"bounds are inclusive", Simple("discard"), none, "100", {100, none, "", false}},
      {"boundary above", Simple("boundary"), none, "120", {100, none, "", false}},
      {"boundary below", Simple("boundary"), none, "-5", {0, none, "", false}},
      {"boundary just above", Simple("boundary"), none, "100.0000000000000000001", {100, none, "", false}},
      {"fixed", Simple("fixed", -1), none, "120", {-1, none, "", false}},
      {"fixed without value", Simple("fixed"), none, "120", {120, none, "", false}},
      {"latest", Simple("latest"), 42, "120", {42, none, "", false}},
      {"latest without previous", Simple("latest"), none, "120", {none, none, "", false}},
      {"discard", Simple("discard"), none, "120", {none, none, "", false}},
      {"unknown action", Simple("Fixed", -1), none, "120", {120, none, "", false}},
      {"method does not matter",
       entity::Range{.Method = "other",
                     .MinValue = 0,
                     .MaxValue = 100,
                     .Conditions = {},
                     .Active = "boundary",
                     .FixedValue = none,
                     .InvalidAction = ""},
       none,
       "150",
       {100, none, "", false}},
      {"one bound only is no simple range",
       entity::Range{.Method = "other",
                     .MinValue = 0,
                     .MaxValue = none,
                     .Conditions = {},
                     .Active = "discard",
                     .FixedValue = none,
                     .InvalidAction = ""},
       none,
       "-5",
       {-5, none, "", false}},
  });
}

// There is no MinValue or MaxValue, so Range always reaches the condition path.
entity::Range Valid(std::vector<RangeCondition> conds, const char* active, std::optional<double> fixedValue = none,
                    const char* invalidAction = "save") {
  return entity::Range{.Method = "valid",
                       .MinValue = none,
                       .MaxValue = none,
                       .Conditions = std::move(conds),
                       .Active = active,
                       .FixedValue = fixedValue,
                       .InvalidAction = invalidAction};
}

TEST(ConvertRangeTest, ValidConditions) {
  const auto in0to100 = Cond("number", "range", 0, 100);
  // Rejected readings appear in rawValue only when InvalidAction is exactly "save". The bound 0.3
  // taken from a double still equals the literal 0.3. A greater threshold of 50 rejects 50. Delta
  // 100 - 95 = 5 is below 10, but 100 - 80 = 20 is not. Rate (54 - 50) / 50 × 100 = 8 lies in
  // -10..10. A previous 0 skips the rate condition.
  Check({
      {"no conditions", Valid({}, "discard"), none, "7", {7, none, "", true}},
      {"holds", Valid({in0to100}, "fixed", -1), none, "50", {50, none, "", true}},
      {"fixed", Valid({in0to100}, "fixed", -1), none, "150", {-1, 150, "", true}},
      {"fixed without value", Valid({in0to100}, "fixed", none, ""), none, "150", {none, none, "", true}},
      {"latest", Valid({in0to100}, "latest"), 42, "150", {42, 150, "", true}},
      {"latest without previous", Valid({in0to100}, "latest"), none, "150", {150, 150, "", true}},
      {"discard", Valid({in0to100}, "discard"), none, "150", {none, 150, "", true}},
      {"unknown action", Valid({in0to100}, "drop"), none, "150", {none, 150, "", true}},
      {"invalidAction other than save", Valid({in0to100}, "discard", none, "Save"), none, "150",
       {none, none, "", true}},
      {"exact decimal comparison", Valid({Cond("number", "range", 0.1, 0.3)}, "discard"), none,
       "0.3", {0.3, none, "", true}},
      {"any holding condition is enough",
       Valid({Cond("number", "greater", none, none, 1000), Cond("number", "less", none, none, 0), in0to100},
             "discard"),
       none, "50", {50, none, "", true}},
      {"greater is strict", Valid({Cond("number", "greater", none, none, 50)}, "discard"), none, "50",
       {none, 50, "", true}},
      {"less", Valid({Cond("number", "less", none, none, 50)}, "discard"), none, "49.9", {49.9, none, "", true}},
      {"missing bound never holds", Valid({Cond("number", "range", 0, none)}, "discard"), none, "5",
       {none, 5, "", true}},
      {"missing threshold never holds", Valid({Cond("number", "greater", none, none)}, "discard"), none, "5",
       {none, 5, "", true}},
      {"unknown condition never holds", Valid({Cond("number", "between", 0, 100, 0)}, "discard"), none, "5",
       {none, 5, "", true}},
      {"unknown mode is skipped", Valid({Cond("Number", "range", 0, 100)}, "discard"), none, "5",
       {none, 5, "", true}},
      {"delta without previous is skipped", Valid({Cond("delta", "less", none, none, 10)}, "discard"), none, "100",
       {none, 100, "", true}},
      {"delta holds", Valid({Cond("delta", "less", none, none, 10)}, "discard"), 95, "100", {100, none, "", true}},
      {"delta too large", Valid({Cond("delta", "less", none, none, 10)}, "discard"), 80, "100",
       {none, 100, "", true}},
      {"rate holds", Valid({Cond("rate", "range", -10, 10)}, "discard"), 50, "54", {54, none, "", true}},
      {"rate with previous 0 is skipped", Valid({Cond("rate", "range", -10, 10)}, "discard"), 0, "0",
       {none, 0, "", true}},
  });
}

TEST(ConvertRangeTest, ValidBoundaryFromDefaultCondition) {
  // Worked boundaries: pre 100 with delta greater than 2 and raw 101 gives 100 + 2 = 102. Pre 50
  // with rate less than 10 and raw 60 gives 50 × 1.1 = 55. Pre 3 and raw 9 is a 200% rate above
  // the 100/3 bound; the decimal result converts to the double 4. With three conditions, the last
  // default (20..30) sets the boundary 30 for raw 50.
  Check({
      {"no default condition", Valid({Cond("number", "range", 0, 100)}, "boundary"), none, "150",
       {none, 150, "", true}},
      {"number range above", Valid({Cond("number", "range", 0, 100, none, true)}, "boundary"), none, "150",
       {100, 150, "", true}},
      {"number range below", Valid({Cond("number", "range", 0, 100, none, true)}, "boundary"), none, "-5",
       {0, -5, "", true}},
      {"number greater", Valid({Cond("number", "greater", none, none, 100, true)}, "boundary"), none, "50",
       {100, 50, "", true}},
      {"number less", Valid({Cond("number", "less", none, none, 10, true)}, "boundary", none, ""), none, "50",
       {10, none, "", true}},
      {"number unknown condition", Valid({Cond("number", "between", 0, 100, 5, true)}, "boundary"), none, "150",
       {none, 150, "", true}},
      {"last default reached wins",
       Valid({Cond("number", "range", 0, 10, none, true), Cond("number", "range", 20, 30, none, true),
              Cond("number", "range", 40, 45)},
             "boundary"),
       none, "50", {30, 50, "", true}},
      {"delta range above", Valid({Cond("delta", "range", -5, 5, none, true)}, "boundary"), 100, "110",
       {105, 110, "", true}},
      {"delta range below", Valid({Cond("delta", "range", -5, 5, none, true)}, "boundary"), 100, "90",
       {95, 90, "", true}},
      {"delta greater", Valid({Cond("delta", "greater", none, none, 2, true)}, "boundary"), 100, "101",
       {102, 101, "", true}},
      {"delta greater without value", Valid({Cond("delta", "greater", none, none, none, true)}, "boundary"), 100,
       "101", {none, 101, "", true}},
      {"delta without previous keeps the value", Valid({Cond("delta", "range", -5, 5, none, true)}, "boundary"),
       none, "110", {110, 110, "", true}},
      {"delta boundary sums exactly", Valid({Cond("delta", "range", -0.1, 0.1, none, true)}, "boundary"), 0.2, "1",
       {0.3, 1, "", true}},  // 0.1 + 0.2 in floats is 0.30000000000000004
      {"rate range above", Valid({Cond("rate", "range", -10, 10, none, true)}, "boundary"), 50, "60",
       {55, 60, "", true}},
      {"rate range below", Valid({Cond("rate", "range", -10, 10, none, true)}, "boundary"), 50, "40",
       {45, 40, "", true}},
      {"rate less", Valid({Cond("rate", "less", none, none, 10, true)}, "boundary"), 50, "60", {55, 60, "", true}},
      {"rate thirds", Valid({Cond("rate", "range", 0, 100.0 / 3, none, true)}, "boundary"), 3, "9",
       {4, 9, "", true}},
      {"rate without previous keeps the value", Valid({Cond("rate", "range", -10, 10, none, true)}, "boundary"),
       none, "60", {60, 60, "", true}},
      {"rate with previous 0 keeps the value", Valid({Cond("rate", "range", -10, 10, none, true)}, "boundary"), 0,
       "60", {60, 60, "", true}},
      {"unknown mode", Valid({Cond("level", "range", -10, 10, none, true)}, "boundary"), 0, "60",
       {none, 60, "", true}},
  });
}

entity::Range Invalid(std::vector<RangeCondition> conds, const char* active, std::optional<double> fixedValue = none,
                      const char* invalidAction = "save") {
  // Valid builds the rest, so Invalid rules share its empty bounds.
  entity::Range r = Valid(std::move(conds), active, fixedValue, invalidAction);
  r.Method = "invalid";
  return r;
}

// high marks readings above 100 with its own invalidType string.
TEST(ConvertRangeTest, InvalidConditions) {
  const auto high = Cond("number", "greater", none, none, 100, false, "超上限");
  // Invalid rules never compute a boundary, so "boundary" publishes nothing. With 150, both the
  // greater-than-100 and greater-than-120 conditions hold, but the earlier one supplies the type.
  // A delta condition without a previous value is skipped, so the reading counts as valid.
  Check({
      {"no conditions", Invalid({}, "discard"), none, "150", {150, none, "", true}},
      {"discard", Invalid({high}, "discard"), none, "150", {none, 150, "超上限", true}},
      {"not invalid", Invalid({high}, "discard"), none, "90", {90, none, "", true}},
      {"without save", Invalid({high}, "discard", none, ""), none, "150", {none, none, "超上限", true}},
      {"fixed", Invalid({high}, "fixed", 0), none, "150", {0, 150, "超上限", true}},
      {"fixed without value", Invalid({high}, "fixed"), none, "150", {none, 150, "超上限", true}},
      {"latest", Invalid({high}, "latest"), 42, "150", {42, 150, "超上限", true}},
      {"latest without previous", Invalid({high}, "latest"), none, "150", {150, 150, "超上限", true}},
      {"boundary", Invalid({Cond("number", "greater", none, none, 100, true, "x")}, "boundary"), none, "150",
       {none, 150, "x", true}},
      {"first holding condition names the type",
       Invalid({Cond("number", "less", none, none, 0, false, "low"), high,
                Cond("number", "greater", none, none, 120, false, "very high")},
               "discard"),
       none, "150", {none, 150, "超上限", true}},
      {"delta", Invalid({Cond("delta", "greater", none, none, 5, false, "jump")}, "latest"), 10, "20",
       {10, 20, "jump", true}},
      {"delta skipped without previous", Invalid({Cond("delta", "greater", none, none, 5, false, "jump")}, "latest"),
       none, "20", {20, none, "", true}},
      {"unknown method", [&] {
         // Method matching is case-sensitive: "Invalid" falls to the pass-through branch with
         // isSave false.
         entity::Range r = Invalid({high}, "discard");
         r.Method = "Invalid";
         return r;
       }(),
       none, "150", {150, none, "", false}},
  });
}

TEST(ConvertRangeTest, PreviousValueComesBackAsItsFloat) {
  // The recorded previous value is a float; "latest" republishes exactly that float.
  auto r = Range(Valid({Cond("number", "range", 0, 1)}, "latest"), Decimal::FromDouble(0.1), D("5"));
  // 5 lies outside 0..1, so the latest replacement applies and publishes pre converted back to a
  // double.
  EXPECT_EQ(r.newValue, 0.1);
}

}  // namespace
}  // namespace convert
