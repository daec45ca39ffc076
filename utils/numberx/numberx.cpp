/*
 * Coerces a dynamically typed scalar to a double, an int64_t, a 0/1 int64_t or a string. Each
 * function visits the value's variant and picks a branch for the held type at compile time. Text
 * goes through the parsers of parse.h, and their errors are wrapped with the input and the target
 * type. GetValueByType dispatches on the field type name to one of the four and lifts the result
 * back into a base::Value.
 */
#include "utils/numberx/numberx.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/format.h"
#include "utils/numberx/parse.h"

namespace numberx {
namespace {

// bool is arithmetic too, so it is excluded here; kScalar keeps it.
template <typename T>
constexpr bool kNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <typename T>
constexpr bool kScalar = std::is_arithmetic_v<T> || std::is_same_v<T, std::string>;

// A static_cast of a double outside the int64_t range is undefined, so such values saturate first.
// 1e300 gives INT64_MAX, -inf gives INT64_MIN and NaN gives 0, while -3.99 truncates to -3. 2^63
// is exact as a double, so the bounds are exact.
int64_t TruncateToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (d <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

std::string_view FieldTypeString(std::string_view fieldType) {
  if (fieldType == kFieldString || fieldType == kFieldBoolean || fieldType == kFieldInteger ||
      fieldType == kFieldFloat) {
    return fieldType;
  }
  return "UNKNOWN";
}

base::Result<double> GetFloat(const base::Value& value) {
  return std::visit(
      [](const auto& x) -> base::Result<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (kNumber<T>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          auto r = ParseFloat(x, 64);
          if (!r) {
            // The wrap keeps the parser's error as its cause, so callers can still test for
            // ErrRange or ErrSyntax with Error::Is.
            return base::Fail(base::Error::Wrap(
                fmt::format("转换值 {} 到 {} 错误,{}", x, FieldTypeString(kFieldFloat), r.error().Text()), r.error()));
          }
          return *r;
        } else {
          return base::Fail("不能转浮点数,数据类型未知或错误");
        }
      },
      value.variant());
}

base::Result<int64_t> GetInt(const base::Value& value) {
  return std::visit(
      [](const auto& x) -> base::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_floating_point_v<T>) {
          return TruncateToInt(static_cast<double>(x));
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<int64_t>(x);  // uint64_t keeps its bits
        } else if constexpr (std::is_same_v<T, std::string>) {
          auto r = ParseInt(x, 64);
          if (!r) {
            return base::Fail(base::Error::Wrap(
                fmt::format("转换值 {} 到 {} 错误,{}", x, FieldTypeString(kFieldInteger), r.error().Text()),
                r.error()));
          }
          return *r;
        } else {
          return base::Fail("不能转整型,数据类型未知或错误");
        }
      },
      value.variant());
}

base::Result<int64_t> GetBool(const base::Value& value) {
  return std::visit(
      [](const auto& x) -> base::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {
          return x != 0 ? 1 : 0;  // NaN != 0 holds
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Only the exact lower-case words match here. "TRUE" falls through to ParseFloat and
          // fails, while "-0.0" parses to zero and gives 0.
          if (x == "true") return 1;
          if (x == "false") return 0;
          auto r = ParseFloat(x, 64);
          if (!r) {
            return base::Fail(base::Error::Wrap(
                fmt::format("转换值 {} 解析浮点到 {} 错误,{}", x, FieldTypeString(kFieldBoolean), r.error().Text()),
                r.error()));
          }
          // The text "nan" parses to NaN, which compares unequal to zero, so it gives 1.
          return *r != 0 ? 1 : 0;
        } else {
          return base::Fail("不能转布尔类型,数据类型未知或错误");
        }
      },
      value.variant());
}

base::Result<std::string> GetString(const base::Value& value) {
  return std::visit(
      [](const auto& x) -> base::Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(x ? "1" : "0");
        } else if constexpr (std::is_same_v<T, float>) {
          // A float goes through the 32-bit formatter, so 0.1f is expected as "0.1" rather than as
          // the digits of its widened double.
          return base::PlainNumber32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return base::PlainNumber(x);
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else {
          return base::Fail("不能转字符串,数据类型未知或错误");
        }
      },
      value.variant());
}

base::Result<base::Value> GetValueByType(std::string_view fieldType, const base::Value& value) {
  // Turns a Result<T> into a Result<base::Value> and passes an error through unchanged.
  auto lift = [](auto r) -> base::Result<base::Value> {
    if (!r) return base::Fail(r.error());
    return base::Value(std::move(*r));
  };
  // Field types are compared exactly, so "Float" falls to the default path below.
  if (fieldType == kFieldFloat) return lift(GetFloat(value));
  if (fieldType == kFieldString) return lift(GetString(value));
  if (fieldType == kFieldBoolean) return lift(GetBool(value));
  if (fieldType == kFieldInteger) return lift(GetInt(value));
  return std::visit(
      [&](const auto& x) -> base::Result<base::Value> {
        using T = std::decay_t<decltype(x)>;
        // On the default path, text is returned unchanged and never parsed. Bools and numbers
        // become doubles, so true gives 1.0. Any other kind gets the fixed list message.
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (kScalar<T>) {
          return lift(GetFloat(value));
        } else {
          return base::Fail(
              "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, "
              "string, bool");
        }
      },
      value.variant());
}

}  // namespace numberx
