#include "driver/convert/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/multiprecision/cpp_int.hpp>

namespace convert {

using boost::multiprecision::cpp_int;
// Magnitudes are unsigned, so negating a negative coefficient cannot overflow.
__extension__ typedef unsigned __int128 UInt128;

struct BigCoef {
  cpp_int v;
};

namespace {

// This is 2^127 - 1; kMin128 (-2^127) is excluded from small coefficients.
constexpr Int128 kMax128 = static_cast<Int128>((static_cast<UInt128>(1) << 127) - 1);
constexpr Int128 kMin128 = -kMax128 - 1;
// An exponent beyond this value rejects the text, keeping parse from building enormous powers of
// ten.
constexpr int64_t kParseExponentLimit = 100000;

// Holds 10^0 through 10^38, all below 2^127. The last multiplication is skipped because 10^39
// would overflow.
constexpr std::array<Int128, 39> kPow10 = [] {
  std::array<Int128, 39> a{};
  Int128 p = 1;
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = p;
    if (i + 1 < a.size()) p *= 10;
  }
  return a;
}();

// Powers of ten that doubles hold exactly, so a single multiply or divide by one of them is
// correctly rounded.
constexpr std::array<double, 23> kPow10Double = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The small coefficient never holds -2^127, so negation and abs are always safe.
bool mulOk(Int128 a, Int128 b, Int128& r) { return !__builtin_mul_overflow(a, b, &r) && r != kMin128; }
bool addOk(Int128 a, Int128 b, Int128& r) { return !__builtin_add_overflow(a, b, &r) && r != kMin128; }

// Negation cannot overflow because coefficients never equal -2^127.
UInt128 magnitude(Int128 v) { return v < 0 ? static_cast<UInt128>(-v) : static_cast<UInt128>(v); }

// Builds the cpp_int from the magnitude's high and low 64-bit halves, then applies the sign.
cpp_int toBig(Int128 v) {
  UInt128 m = magnitude(v);
  cpp_int r = static_cast<uint64_t>(m >> 64);
  r <<= 64;
  r += static_cast<uint64_t>(m);
  return v < 0 ? cpp_int(-r) : r;
}

// Fails when the magnitude is 2^127 or more. Otherwise it splits |v| into 64-bit halves and
// reattaches the sign.
bool fitSmall(const cpp_int& v, Int128& out) {
  if (v.is_zero()) {
    out = 0;
    return true;
  }
  cpp_int a = abs(v);
  if (boost::multiprecision::msb(a) >= 127) return false;
  const cpp_int mask64 = (cpp_int(1) << 64) - 1;
  auto lo = static_cast<uint64_t>(cpp_int(a & mask64));
  auto hi = static_cast<uint64_t>(cpp_int(a >> 64));
  auto m = static_cast<Int128>((static_cast<UInt128>(hi) << 64) | lo);
  out = v.sign() < 0 ? -m : m;
  return true;
}

cpp_int pow10Big(uint64_t k) { return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(k)); }

// Decimal digits of a magnitude that fits 128 bits.
std::string digitsOf(UInt128 m) {
  char buf[48];
  constexpr uint64_t k1e19 = 10000000000000000000ULL;
  if (m <= std::numeric_limits<uint64_t>::max()) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(m));
    return std::string(buf, r.ptr);
  }
  // Beyond 64 bits the value prints as m / 10^19 followed by m % 10^19 padded to 19 digits. The
  // quotient fits 64 bits because magnitudes stay below 2^127, about 1.7e38.
  auto hi = static_cast<uint64_t>(m / k1e19);
  auto lo = static_cast<uint64_t>(m % k1e19);
  auto r = std::to_chars(buf, buf + sizeof buf, hi);
  std::string s(buf, r.ptr);
  auto r2 = std::to_chars(buf, buf + sizeof buf, lo);
  s.append(19 - static_cast<size_t>(r2.ptr - buf), '0');
  s.append(buf, r2.ptr);
  return s;
}

// Parses the digits and exponent of std::to_chars' scientific output ("-1.25e-07").
bool fromScientific(std::string_view s, int64_t& coef, int64_t& exp) {
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  int64_t c = 0;
  int64_t frac = 0;
  bool point = false;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.') {
      point = true;
      continue;
    }
    c = c * 10 + (s[i] - '0');
    if (point) ++frac;
  }
  if (i >= s.size()) return false;
  int e = 0;
  const char* first = s.data() + i + 1;
  if (*first == '+') ++first;
  auto r = std::from_chars(first, s.data() + s.size(), e);
  if (r.ec != std::errc()) return false;
  coef = neg ? -c : c;
  // Example: "-1.25e-07" gives c 125 with frac 2, so coef -125 and exp -7 - 2 = -9.
  exp = e - frac;
  return true;
}

}  // namespace

// Every operation that needs the representation goes through here.
struct DecimalOps {
  static Decimal small(Int128 c, int64_t e) {
    Decimal d;
    d.coef_ = c;
    // Every zero gets exponent 0, so zero has a single form.
    d.exp_ = c == 0 ? 0 : e;
    return d;
  }
  // Results that fit return to the small form, so big_ only ever holds coefficients of 2^127 or
  // more.
  static Decimal fromBig(cpp_int c, int64_t e) {
    Int128 s = 0;
    if (fitSmall(c, s)) return small(s, e);
    Decimal d;
    d.exp_ = e;
    d.big_ = std::make_shared<const BigCoef>(BigCoef{std::move(c)});
    return d;
  }
  static cpp_int big(const Decimal& d) { return d.big_ ? d.big_->v : toBig(d.coef_); }
  static bool isSmall(const Decimal& d) { return !d.big_; }
  static Int128 coef(const Decimal& d) { return d.coef_; }
  static int64_t exp(const Decimal& d) { return d.exp_; }

  // Coefficients of a and b scaled to the smaller exponent.
  static std::pair<cpp_int, cpp_int> alignBig(const Decimal& a, const Decimal& b, int64_t& e) {
    // Example: 1.5 (15e-1) and 2 (2e0) align to e = -1 as 15 and 20.
    e = std::min(a.exp_, b.exp_);
    cpp_int x = big(a);
    cpp_int y = big(b);
    if (a.exp_ > e) x *= pow10Big(static_cast<uint64_t>(a.exp_ - e));
    if (b.exp_ > e) y *= pow10Big(static_cast<uint64_t>(b.exp_ - e));
    return {std::move(x), std::move(y)};
  }

  static Decimal add(const Decimal& a, const Decimal& b) {
    if (b.IsZero()) return a;
    if (a.IsZero()) return b;
    if (!a.big_ && !b.big_) {
      const Decimal& hi = a.exp_ >= b.exp_ ? a : b;
      const Decimal& lo = a.exp_ >= b.exp_ ? b : a;
      // The coefficient with the larger exponent is scaled by 10^k. A gap of 39 or more, or an
      // overflow, falls back to cpp_int.
      auto k = static_cast<uint64_t>(hi.exp_ - lo.exp_);
      Int128 scaled = 0;
      Int128 sum = 0;
      if (k < kPow10.size() && mulOk(hi.coef_, kPow10[k], scaled) && addOk(scaled, lo.coef_, sum)) {
        // The result keeps the finer exponent without trimming zeros: 1.5 + 2 is 35e-1.
        return small(sum, lo.exp_);
      }
    }
    int64_t e = 0;
    auto [x, y] = alignBig(a, b, e);
    return fromBig(x + y, e);
  }

  static Decimal neg(const Decimal& a) {
    if (a.big_) return fromBig(-a.big_->v, a.exp_);
    return small(-a.coef_, a.exp_);
  }

  static Decimal mul(const Decimal& a, const Decimal& b) {
    // Zero on either side yields the single zero form. Otherwise exponents add, so 1.5 × 0.2 is
    // 15e-1 × 2e-1 = 30e-2.
    if (a.IsZero() || b.IsZero()) return Decimal();
    Int128 c = 0;
    if (!a.big_ && !b.big_ && mulOk(a.coef_, b.coef_, c)) return small(c, a.exp_ + b.exp_);
    return fromBig(big(a) * big(b), a.exp_ + b.exp_);
  }

  static Decimal div(const Decimal& a, const Decimal& b) {
    // A zero divisor returns zero rather than failing.
    if (a.IsZero() || b.IsZero()) return Decimal();
    // a/b = (ca/cb)·10^(ea-eb); the result's coefficient counts units of 10^-places.
    const int64_t s = a.exp_ - b.exp_ + Decimal::kDivisionPlaces;
    // The 128-bit path needs |s| within the 10^38 table. When s ≥ 0 the numerator is scaled,
    // otherwise the divisor.
    if (!a.big_ && !b.big_ && s > -static_cast<int64_t>(kPow10.size()) && s < static_cast<int64_t>(kPow10.size())) {
      Int128 n = a.coef_;
      Int128 d = b.coef_;
      bool ok = s >= 0 ? mulOk(n, kPow10[static_cast<size_t>(s)], n) : mulOk(d, kPow10[static_cast<size_t>(-s)], d);
      if (ok) {
        Int128 q = n / d;
        Int128 r = n % d;
        if (r != 0) {
          UInt128 ar = magnitude(r);
          UInt128 ad = magnitude(d);
          // ar ≥ ad - ar tests 2|r| ≥ |d| without overflow, rounding half away from zero. Example:
          // remainder 2 over divisor 3 moves the quotient one step away from zero.
          if (ar >= ad - ar) q += ((n < 0) != (d < 0)) ? -1 : 1;
        }
        // Every quotient carries exactly kDivisionPlaces fractional places, whatever the inputs.
        return small(q, -Decimal::kDivisionPlaces);
      }
    }
    cpp_int n = big(a);
    cpp_int d = big(b);
    if (s >= 0) {
      n *= pow10Big(static_cast<uint64_t>(s));
    } else {
      d *= pow10Big(static_cast<uint64_t>(-s));
    }
    cpp_int q;
    cpp_int r;
    boost::multiprecision::divide_qr(n, d, q, r);
    if (!r.is_zero()) {
      cpp_int ar = abs(r);
      if (ar * 2 >= abs(d)) q += (n.sign() != d.sign()) ? -1 : 1;
    }
    return fromBig(std::move(q), -Decimal::kDivisionPlaces);
  }

  static Decimal round(const Decimal& a, int32_t places) {
    const int64_t t = -static_cast<int64_t>(places);
    // Values with no more places than requested come back unchanged, without padding.
    if (a.IsZero() || a.exp_ >= t) return a;
    const auto k = static_cast<uint64_t>(t - a.exp_);  // digits to drop
    if (!a.big_) {
      // |coef| < 1.8e38: dropping 39 digits or more leaves less than half a unit.
      if (k >= kPow10.size()) return Decimal();
      const Int128 p = kPow10[k];
      Int128 q = a.coef_ / p;
      UInt128 ar = magnitude(a.coef_ % p);
      // Example: -2.5 to 0 places has coef -25 and p 10, so q is -2 with remainder magnitude 5 ≥
      // 10 - 5, and q becomes -3. Places -1 turns 1234 into 123 remainder 4, kept as 123e1 = 1230.
      if (ar >= static_cast<UInt128>(p) - ar) q += a.coef_ < 0 ? -1 : 1;
      return small(q, t);
    }
    const cpp_int& c = a.big_->v;
    // An upper bound of the coefficient's digit count; dropping more digits leaves zero.
    const uint64_t bits = boost::multiprecision::msb(cpp_int(abs(c))) + 1;
    // Example: 2^200 has 201 bits, giving the bound 201 × 30103 / 100000 + 1 = 61, its actual
    // digit count.
    if (k > bits * 30103 / 100000 + 1) return Decimal();
    const cpp_int p = pow10Big(k);
    cpp_int q;
    cpp_int r;
    boost::multiprecision::divide_qr(c, p, q, r);
    // Applies the same half-away-from-zero rule as the small path.
    if (!r.is_zero() && abs(r) * 2 >= p) q += c.sign() < 0 ? -1 : 1;
    return fromBig(std::move(q), t);
  }

  static std::strong_ordering compare(const Decimal& a, const Decimal& b) {
    const int sa = a.Sign();
    const int sb = b.Sign();
    // Different signs, or both zero, settle the order from the signs alone.
    if (sa != sb || sa == 0) return sa <=> sb;
    if (!a.big_ && !b.big_) {
      if (a.exp_ == b.exp_) return a.coef_ <=> b.coef_;
      const bool aHi = a.exp_ > b.exp_;
      const Decimal& hi = aHi ? a : b;
      const Decimal& lo = aHi ? b : a;
      auto k = static_cast<uint64_t>(hi.exp_ - lo.exp_);
      Int128 scaled = 0;
      std::strong_ordering hiVsLo = std::strong_ordering::equal;
      if (k < kPow10.size() && mulOk(hi.coef_, kPow10[k], scaled)) {
        hiVsLo = scaled <=> lo.coef_;
      } else {
        // The scaled coefficient exceeds 2^127 in magnitude, so hi is the larger in magnitude.
        hiVsLo = sa > 0 ? std::strong_ordering::greater : std::strong_ordering::less;
      }
      // When b was the higher-exponent side, the comparison is reversed.
      return aHi ? hiVsLo : 0 <=> hiVsLo;
    }
    int64_t e = 0;
    auto [x, y] = alignBig(a, b, e);
    return x.compare(y) <=> 0;
  }

  static double toDouble(const Decimal& a) {
    if (a.IsZero()) return 0.0;
    const bool negative = a.Sign() < 0;
    int64_t e = a.exp_;
    std::string digits;
    if (!a.big_) {
      UInt128 m = magnitude(a.coef_);
      if (m <= std::numeric_limits<uint64_t>::max()) {
        auto m64 = static_cast<uint64_t>(m);
        // Trailing zeros move into the exponent: 1500 with exponent -5 becomes 15 with -3, which
        // reaches the exact fast path.
        while (m64 % 10 == 0) {
          m64 /= 10;
          ++e;
        }
        // Exact integer times an exact power of ten: one correctly rounded operation.
        if (m64 <= (uint64_t{1} << 53) && e >= -22 && e <= 22) {
          double x = static_cast<double>(m64);
          x = e >= 0 ? x * kPow10Double[static_cast<size_t>(e)] : x / kPow10Double[static_cast<size_t>(-e)];
          return negative ? -x : x;
        }
        m = m64;
      }
      digits = digitsOf(m);
    } else {
      digits = cpp_int(abs(a.big_->v)).str();
    }
    // Past 780 digits only whether the rest is zero can matter for rounding:
    // keep a sticky digit in its place.
    constexpr size_t kKeep = 780;
    if (digits.size() > kKeep + 1) {
      bool rest = digits.find_first_not_of('0', kKeep) != std::string::npos;
      e += static_cast<int64_t>(digits.size() - kKeep - 1);
      digits.resize(kKeep);
      digits.push_back(rest ? '1' : '0');
    }
    const int64_t magnitudeExp = e + static_cast<int64_t>(digits.size());  // value < 10^magnitudeExp
    double x = 0.0;
    // Beyond 10^310 the result is certainly infinite, and below 10^-330 certainly zero, since
    // doubles end near 1.8e308 and 4.9e-324.
    if (magnitudeExp > 310) {
      x = std::numeric_limits<double>::infinity();
    } else if (magnitudeExp < -330) {
      x = 0.0;
    } else {
      digits += 'e';
      digits += std::to_string(e);
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), x);
      // from_chars reports out_of_range near the limits; the side is then chosen by magnitude.
      if (r.ec == std::errc::result_out_of_range) x = magnitudeExp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -x : x;
  }

  static std::string toString(const Decimal& a) {
    if (a.IsZero()) return "0";
    std::string digits = a.big_ ? cpp_int(abs(a.big_->v)).str() : digitsOf(magnitude(a.coef_));
    int64_t e = a.exp_;
    // Fractional trailing zeros are dropped: 350e-2 prints as 3.5, 5e-3 as 0.005, and 123e1 as
    // 1230.
    while (e < 0 && digits.size() > 1 && digits.back() == '0') {
      digits.pop_back();
      ++e;
    }
    std::string s = a.Sign() < 0 ? "-" : "";
    if (e >= 0) {
      s += digits;
      s.append(static_cast<size_t>(e), '0');
      return s;
    }
    const auto frac = static_cast<size_t>(-e);
    if (digits.size() <= frac) {
      s += "0.";
      s.append(frac - digits.size(), '0');
      s += digits;
    } else {
      s += digits.substr(0, digits.size() - frac);
      s += '.';
      s += digits.substr(digits.size() - frac);
    }
    return s;
  }

  static std::optional<Decimal> parse(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    // Accepts an optional sign, digits with at most one point, then an optional exponent. ".5" and
    // "5." parse, "." and "1e" do not, and any trailing text rejects the whole string.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    int64_t frac = 0;
    bool point = false;
    bool any = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (ch >= '0' && ch <= '9') {
        any = true;
        if (!(digits.empty() && ch == '0')) digits.push_back(ch);  // leading zeros carry nothing
        // Zeros after the point still count in frac even when dropped: "0.05" gives digits "5" and
        // frac 2, so 5e-2.
        if (point) ++frac;
      } else if (ch == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    if (!any) return std::nullopt;
    int64_t e = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool eneg = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
      if (i == text.size()) return std::nullopt;
      for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        e = e * 10 + (text[i] - '0');
        if (e > kParseExponentLimit) return std::nullopt;
      }
      if (eneg) e = -e;
    }
    if (i != text.size()) return std::nullopt;
    e -= frac;
    // Only zeros were seen, as in "-0.00", which gives the single zero form.
    if (digits.empty()) return Decimal();
    // Up to 38 digits stay below 10^38 < 2^127, so the coefficient fits the small form.
    if (digits.size() <= 38) {
      Int128 c = 0;
      for (char ch : digits) c = c * 10 + (ch - '0');
      return small(negative ? -c : c, e);
    }
    cpp_int c = 0;
    // Longer inputs are folded in 18-digit chunks, each below 10^18 and so within uint64_t.
    for (size_t at = 0; at < digits.size(); at += 18) {
      size_t n = std::min<size_t>(18, digits.size() - at);
      uint64_t chunk = 0;
      std::from_chars(digits.data() + at, digits.data() + at + n, chunk);
      c *= static_cast<uint64_t>(kPow10[n]);
      c += chunk;
    }
    if (negative) c = -c;
    return fromBig(std::move(c), e);
  }
};

namespace {

template <typename F>
std::optional<Decimal> fromFloating(F v) {
  // NaN and infinities have no decimal form.
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return Decimal();
  // An integral value below 2^mantissa-bits is its own shortest form (neighbours
  // are at most 1 apart); skip the digit search. Larger ones are not: the float
  // 123456792 reads back from 123456790.
  constexpr F kExactIntegers = static_cast<F>(int64_t{1} << std::numeric_limits<F>::digits);
  if (std::fabs(v) < kExactIntegers && v == std::trunc(v)) {
    return DecimalOps::small(static_cast<int64_t>(v), 0);
  }
  char buf[64];
  // Without a precision, scientific to_chars writes the shortest digits that read back to v: 0.1
  // becomes "1e-01", giving coefficient 1 and exponent -1.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  int64_t coef = 0;
  int64_t exp = 0;
  if (r.ec != std::errc() || !fromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), coef, exp)) {
    return std::nullopt;  // unreachable for finite input
  }
  return DecimalOps::small(coef, exp);
}

}  // namespace

Decimal Decimal::FromInt64(int64_t v) { return DecimalOps::small(v, 0); }
std::optional<Decimal> Decimal::FromDouble(double v) { return fromFloating(v); }
std::optional<Decimal> Decimal::FromFloat(float v) { return fromFloating(v); }
std::optional<Decimal> Decimal::Parse(std::string_view text) { return DecimalOps::parse(text); }

double Decimal::ToDouble() const { return DecimalOps::toDouble(*this); }
std::string Decimal::ToString() const { return DecimalOps::toString(*this); }

int Decimal::Sign() const {
  if (big_) return big_->v.sign();
  return (coef_ > 0) - (coef_ < 0);
}

Decimal Decimal::operator+(const Decimal& o) const { return DecimalOps::add(*this, o); }
// Subtraction is addition of the negation.
Decimal Decimal::operator-(const Decimal& o) const { return DecimalOps::add(*this, DecimalOps::neg(o)); }
Decimal Decimal::operator*(const Decimal& o) const { return DecimalOps::mul(*this, o); }
Decimal Decimal::operator-() const { return DecimalOps::neg(*this); }
Decimal Decimal::Div(const Decimal& o) const { return DecimalOps::div(*this, o); }
Decimal Decimal::Round(int32_t places) const { return DecimalOps::round(*this, places); }
std::strong_ordering Decimal::operator<=>(const Decimal& o) const { return DecimalOps::compare(*this, o); }

}  // namespace convert
