/*
 * Parses decimal text into integers, floats and booleans. Each error quotes the input and wraps
 * one of two shared sentinels. ParseInt strips the sign, hands the digits to ParseUint and then
 * applies the signed bounds. ParseFloat strips the sign, handles the words itself and passes the
 * rest to std::from_chars, using AtLeastOne to tell overflow from underflow.
 */
#include "utils/numberx/parse.h"
#include "base/quote.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace numberx {
namespace {

base::Error SyntaxError(std::string_view s) {
  return base::Error::Wrap(fmt::format("parsing {}: invalid syntax", base::Quote(s)), ErrSyntax());
}

base::Error RangeError(std::string_view s) {
  return base::Error::Wrap(fmt::format("parsing {}: value out of range", base::Quote(s)), ErrRange());
}

// Case-insensitive only for ASCII letters; every other byte must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// For a decimal text that the float reader found out of range: true when its
// magnitude is at least 1 (an overflow), false when it is below 1 (an
// underflow, which reads as zero).
bool AtLeastOne(std::string_view s) {
  // Trace of "0.0000001e400": no integer digit is non-zero, and the first non-zero fraction digit
  // sits at position -7. So lead is -7 and exp is 400, and -7 + 400 >= 0 means overflow. "1e-400"
  // gives 0 - 400, which is an underflow.
  size_t i = 0;
  int64_t lead = 0;  // decimal exponent of the first non-zero mantissa digit
  bool found = false;
  int64_t intDigits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (found) {
      ++intDigits;
    } else if (s[i] != '0') {
      found = true;
      intDigits = 0;
    }
  }
  // lead counts the integer digits after the first non-zero one, so "123" gives 2, meaning 10^2.
  if (found) lead = intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t pos = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      --pos;
      if (!found && s[i] != '0') {
        found = true;
        lead = pos;
      }
    }
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Exponent digits stop accumulating at a billion, which keeps exp inside int64_t however
      // long the text is.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return found && lead + exp >= 0;
}

template <typename F>
base::Result<double> ParseDecimal(std::string_view s0, std::string_view body, bool neg) {
  F v{};
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole body must be consumed, so "1e", "1 " and "0x1p3" fail. An out-of-range result is
  // handled below rather than treated as a syntax error.
  if (r.ptr != body.data() + body.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return base::Fail(SyntaxError(s0));
  }
  if (r.ec == std::errc::result_out_of_range) {
    if (AtLeastOne(body)) return base::Fail(RangeError(s0));
    // On an out-of-range result from_chars leaves v unchanged, so an underflow is set to zero
    // here. The sign is applied afterwards, so "-1e-400" gives -0.
    v = 0;
  }
  double d = static_cast<double>(v);
  return neg ? -d : d;
}

}  // namespace

const base::Error& ErrSyntax() {
  // There is one function-local instance, so every wrap refers to the same error and Error::Is can
  // match it.
  static const base::Error e("invalid syntax");
  return e;
}

const base::Error& ErrRange() {
  static const base::Error e("value out of range");
  return e;
}

base::Result<uint64_t> ParseUint(std::string_view s, int bitSize) {
  if (s.empty()) return base::Fail(SyntaxError(s));
  const uint64_t maxVal = bitSize >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  uint64_t n = 0;
  // Scanned left to right: an overflow is reported as soon as it happens, even
  // when a character further on is not a digit.
  for (char c : s) {
    if (c < '0' || c > '9') return base::Fail(SyntaxError(s));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The overflow test runs before multiplying. With bitSize 8 (max 255), "256" reaches n 25 with
    // (255 - 6) / 10 = 24 and fails, while "255" passes with 25 against 25.
    if (n > (maxVal - d) / 10) return base::Fail(RangeError(s));
    n = n * 10 + d;
  }
  return n;
}

base::Result<int64_t> ParseInt(std::string_view s, int bitSize) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  auto u = ParseUint(digits, bitSize);
  uint64_t un = 0;
  if (u) {
    un = *u;
  } else if (u.error().Is(ErrRange())) {
    // A digit overflow becomes the largest uint64_t, so the bound check below reports it as a
    // range error quoting the signed text.
    un = std::numeric_limits<uint64_t>::max();
  } else {
    // The error is rebuilt from the full text, so "-" is quoted as "-" and not as the empty
    // digits.
    return base::Fail(SyntaxError(s));
  }
  // A positive value must stay below 2^(bitSize-1), while a negative one may equal it. With 8
  // bits, 127 and -128 pass, and 128 and -129 fail.
  if ((!neg && un >= cutoff) || (neg && un > cutoff)) return base::Fail(RangeError(s));
  // Negating in unsigned arithmetic lets -2^63 reach INT64_MIN.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

base::Result<double> ParseFloat(std::string_view s, int bitSize) {
  std::string_view body = s;
  bool neg = false;
  bool sign = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    sign = true;
    body.remove_prefix(1);
  }
  if (body.empty()) return base::Fail(SyntaxError(s));
  char c = body[0];
  // Text starting with neither a digit nor a dot can only be one of the words. So from_chars never
  // sees a second sign or a word.
  if (c != '.' && (c < '0' || c > '9')) {
    if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // NaN is accepted only without a sign, so "+nan" is a syntax error.
    if (!sign && EqualFoldAscii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return base::Fail(SyntaxError(s));
  }
  // A 32-bit parse rounds to float and then widens exactly to double.
  if (bitSize == 32) return ParseDecimal<float>(s, body, neg);
  return ParseDecimal<double>(s, body, neg);
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Fail(SyntaxError(s));
}

}  // namespace numberx
