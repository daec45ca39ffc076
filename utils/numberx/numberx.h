// Number coercion: a dynamically typed value turned into a float, an integer, a
// boolean-as-integer or a text by a named field type. All functions are pure.
//
// Accepted kinds are the scalar ones of base::Value: bool, the signed and
// unsigned integers of every width, float, double and text. Absent values,
// bytes, lists and maps are refused, each function with its own message. A
// base::Value always holds its content itself (never a reference to another
// value), so there is nothing to dereference first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "utils/numberx/float16.h"

namespace numberx {

// The field types; any other text means "publish numbers as floats".
inline constexpr std::string_view kFieldString = "string";
inline constexpr std::string_view kFieldBoolean = "boolean";
inline constexpr std::string_view kFieldInteger = "integer";
inline constexpr std::string_view kFieldFloat = "float";

// The text form of a field type: the type itself when it is one of the four,
// otherwise "UNKNOWN".
std::string_view FieldTypeString(std::string_view fieldType);

// By field type: "float" a double (GetFloat), "string" a text (GetString),
// "boolean" an int64_t 0 or 1 (GetBool), "integer" an int64_t (GetInt), their
// errors unchanged. Any other field type, the empty one included: a text stays
// as it is, every other accepted kind becomes the double GetFloat gives.
base::Result<base::Value> GetValueByType(std::string_view fieldType, const base::Value& value);

// Numbers widened (unsigned ones stay positive), true 1.0 and false 0.0, texts
// parsed as decimal floating-point numbers.
base::Result<double> GetFloat(const base::Value& value);
// Integers as they are (uint64_t from 2^63 up wraps to negative), floats
// truncated toward zero, bools 1/0, texts parsed as base-10 integers. Floats
// beyond the int64_t range saturate and NaN gives 0.
base::Result<int64_t> GetInt(const base::Value& value);
// 1 for true, 0 for false: numbers by "not zero" (NaN is not zero); the texts
// "true" and "false", any other text read as a float.
base::Result<int64_t> GetBool(const base::Value& value);
// Texts as they are, integers in decimal, bools "1"/"0", floats in plain
// notation with the shortest digits that read back to the same value.
base::Result<std::string> GetString(const base::Value& value);

}  // namespace numberx
