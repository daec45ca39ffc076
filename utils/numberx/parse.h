// Text-to-number parsing with the house error texts: `parsing "12a": invalid
// syntax`, `parsing "300": value out of range`. Every error wraps ErrSyntax()
// or ErrRange(), so callers can tell the two apart with Error::Is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace numberx {

// "invalid syntax": the text is not a number of the asked kind.
const base::Error& ErrSyntax();
// "value out of range": the text is a number that does not fit.
const base::Error& ErrRange();

// A base-10 integer with an optional "+" or "-", fitting bitSize bits (8, 16, 32 or 64).
base::Result<int64_t> ParseInt(std::string_view s, int bitSize);
// A base-10 integer without sign, fitting bitSize bits (8, 16, 32 or 64).
base::Result<uint64_t> ParseUint(std::string_view s, int bitSize);
// A decimal floating-point number (sign, digits, fraction, exponent) or one of
// the words "inf", "infinity" (either with a sign) and "nan", in any letter
// case, rounded to nearest in bitSize (32 or 64) bits. A finite text beyond the
// largest finite value is a range error; one below the smallest becomes zero.
base::Result<double> ParseFloat(std::string_view s, int bitSize);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
base::Result<bool> ParseBool(std::string_view s);

}  // namespace numberx
