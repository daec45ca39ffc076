// Engineering values and valid-range rules for numeric tag readings.
// Pure functions: the previous value of a tag is kept by the caller.
#pragma once

#include <optional>
#include <string>

#include "driver/convert/decimal.h"
#include "driver/entity/tag.h"

namespace convert {

// The engineering value of one raw reading: linear scaling by the tag's
// TagValue, rounding to Fixed places, then the multiplier Mod. A non-finite
// setting (only possible when built in code) counts as absent.
Decimal Value(const entity::Tag& tagTemp, const Decimal& raw);

struct RangeResult {
  std::optional<double> newValue;  // published under the tag ID; absent: nothing is
  std::optional<double> rawValue;  // the invalid value, published beside it
  std::string invalidType;         // published when not empty
  bool isSave = false;             // record newValue as the tag's previous value
};

// Applies the tag's range rule to an engineering value. A decimal beyond the
// double range comes out as ±infinity in newValue or rawValue: callers must
// refuse non-finite results like any other invalid value.
RangeResult Range(const std::optional<entity::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const std::optional<Decimal>& raw);

// Method "valid": the conditions describe valid values.
struct ConditionsResult {
  std::optional<double> newValue;
  std::optional<double> rawValue;
  bool isSave = false;
};
ConditionsResult conditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal, const Decimal& raw);

// Method "invalid": the conditions describe invalid values.
struct InvalidConditionsResult {
  std::optional<double> newValue;
  std::optional<double> invalidValue;
  std::string invalidType;
  bool isSave = false;
};
InvalidConditionsResult invalidConditions(const entity::Range& tagRange, const std::optional<Decimal>& preVal,
                                          const Decimal& raw);

}  // namespace convert
