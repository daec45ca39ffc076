// Exact decimal numbers for value conversion: coefficient × 10^exponent.
//
// The coefficient lives in a 128-bit integer while it fits and moves to an
// arbitrary-precision integer only when an operation would overflow, so the
// everyday conversions never touch the heap.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace convert {

__extension__ typedef __int128 Int128;

struct BigCoef;  // arbitrary-precision coefficient, defined in decimal.cpp

class Decimal {
 public:
  // Places kept by every division, rounded half away from zero.
  static constexpr int kDivisionPlaces = 16;

  Decimal() = default;  // zero

  static Decimal FromInt64(int64_t v);
  // The decimal with the fewest digits that reads back to the same float
  // (the double nearest 0.1 becomes exactly 0.1). NaN and infinities have no
  // decimal: nullopt.
  static std::optional<Decimal> FromDouble(double v);
  static std::optional<Decimal> FromFloat(float v);
  // Plain or exponent notation: "-12.50", "1e-3", "+7". Nullopt for anything
  // else, and for exponents beyond ±100000 (they would cost unbounded work).
  static std::optional<Decimal> Parse(std::string_view text);

  // The nearest double, correctly rounded. Beyond the double range this is
  // ±infinity, so a caller refuses such a value with std::isfinite; values too
  // small for a double become ±0.
  double ToDouble() const;
  // Exact value in plain notation without trailing fraction zeros: "-0.125", "1230".
  std::string ToString() const;

  int Sign() const;
  bool IsZero() const { return Sign() == 0; }

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal operator-() const;
  // Quotient rounded to kDivisionPlaces places. A zero divisor gives zero;
  // callers rule it out beforehand.
  Decimal Div(const Decimal& o) const;
  // Rounded to `places` decimal places, half away from zero; a negative count
  // rounds to tens, hundreds and so on.
  Decimal Round(int32_t places) const;

  // Exact comparison of values (1.50 == 1.5).
  std::strong_ordering operator<=>(const Decimal& o) const;
  bool operator==(const Decimal& o) const { return (*this <=> o) == 0; }

 private:
  friend struct DecimalOps;

  Int128 coef_ = 0;
  int64_t exp_ = 0;
  // Set only when the coefficient does not fit coef_; then coef_ is unused.
  // Immutable and shared, so copies stay cheap.
  std::shared_ptr<const BigCoef> big_;
};

}  // namespace convert
