/*
 * Renders numbers, byte lists, durations, times and encodings as text. Floating values share one
 * path: to_chars yields shortest round-trip digits and a decimal exponent, and each caller picks a
 * plain or exponent layout by range, with NaN, infinities and zero handled before any digits are
 * taken. Durations print in ns, µs or ms below one second and as hours, minutes and seconds above
 * it; times are broken down in UTC or local time; the byte formatters size their output up front.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace base {
namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero value:
// value = 0.d1d2d3... x 10^(exp10+1), i.e. d1.d2d3... x 10^exp10.
template <typename F>
void ShortestDigits(F v, std::string& digits, int& exp10) {
  char buf[96];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // Example: 1234.5 prints as "1.2345e+03", giving digits "12345" and exp10 3; the sign is dropped
  // because callers write it.
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Example: digits "12345" with exp10 3 gives "1234.5"; digits "12" with exp10 3 gives "1200";
// digits "5" with exp10 -2 gives "0.05".
void AppendPlain(std::string& out, const std::string& digits, int exp10) {
  int n = static_cast<int>(digits.size());
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp10 + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp10 + 1), std::string::npos);
  }
}

void AppendExp(std::string& out, const std::string& digits, int exp10, bool two_digit_exp) {
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  int a = exp10 < 0 ? -exp10 : exp10;
  // Two-digit exponents give 1e-05 rather than 1e-5; JSON output passes false.
  if (two_digit_exp && a < 10) out += '0';
  out += std::to_string(a);
}

bool AppendSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  if (v == 0) {
    if (std::signbit(v)) out += '-';
    out += '0';
    return true;
  }
  return false;
}

template <typename F>
std::string Plain(F v) {
  std::string out;
  if (AppendSpecial(out, static_cast<double>(v))) return out;
  if (v < 0) out += '-';
  std::string digits;
  int e = 0;
  ShortestDigits(v, digits, e);
  AppendPlain(out, digits, e);
  return out;
}

template <typename F>
std::string GoG(F v) {
  std::string out;
  if (AppendSpecial(out, static_cast<double>(v))) return out;
  if (v < 0) out += '-';
  std::string digits;
  int e = 0;
  ShortestDigits(v, digits, e);
  // Plain from 1e-4 up to below 1e21, exponent form outside that range; e.g. 0.00001 gives 1e-05.
  if (e < -4 || e >= 21) {
    AppendExp(out, digits, e, true);
  } else {
    AppendPlain(out, digits, e);
  }
  return out;
}

}  // namespace

void AppendJsonNumber(std::string& out, double v) {
  // Zero is caught before ShortestDigits, which needs a non-zero value; negative zero keeps its
  // sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  if (!std::isfinite(v)) {  // not representable in JSON; callers keep these out
    out += "null";
    return;
  }
  if (v < 0) out += '-';
  std::string digits;
  int e = 0;
  ShortestDigits(v, digits, e);
  double a = std::fabs(v);
  // The thresholds apply to the magnitude: 0.000001 prints plainly, 0.0000001 as 1e-7.
  if (a < 1e-6 || a >= 1e21) {
    AppendExp(out, digits, e, false);
  } else {
    AppendPlain(out, digits, e);
  }
}

std::string JsonNumber(double v) {
  std::string s;
  AppendJsonNumber(s, v);
  return s;
}

std::string PlainNumber(double v) { return Plain(v); }
std::string PlainNumber32(float v) { return Plain(v); }
std::string GoNumber(double v) { return GoG(v); }
std::string GoNumber32(float v) { return GoG(v); }

namespace {
// Each byte's decimal digits followed by a space, and how many digits.
struct DecimalBytes {
  // Entries are four bytes with no terminator: up to three digits and a space.
  char text[256][4];
  uint8_t digits[256];
  constexpr DecimalBytes() : text(), digits() {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      text[v][n] = ' ';
      digits[v] = static_cast<uint8_t>(n);
    }
  }
};
constexpr DecimalBytes kDecimalBytes;
}  // namespace

void AppendByteList(std::string& s, std::span<const uint8_t> b) {
  const size_t at = s.size();
  // Room for the brackets and four bytes per input byte, the widest entry, so the 4-byte copies
  // never write past the buffer; the callback returns the length actually used.
  s.resize_and_overwrite(at + 2 + b.size() * 4, [&](char* p, size_t) {
    char* w = p + at;
    *w++ = '[';
    // Four bytes copied whatever the width: the next entry overwrites the rest.
    for (uint8_t v : b) {
      std::memcpy(w, kDecimalBytes.text[v], 4);
      // Each entry advances by its digits plus the space; e.g. {1, 200} writes "1 " then "200 ",
      // and the last space is taken back below to give "[1 200]".
      w += kDecimalBytes.digits[v] + 1;
    }
    if (!b.empty()) --w;  // no space after the last
    *w++ = ']';
    return static_cast<size_t>(w - p);
  });
}

std::string FormatByteList(std::span<const uint8_t> b) {
  std::string s;
  AppendByteList(s, b);
  return s;
}

std::string FormatHexSpaced(std::span<const uint8_t> b) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 3);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // Negating as -(ns+1)+1 in unsigned arithmetic keeps the most negative count from overflowing.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  // frac prints v in units of unit with trailing zeros trimmed: frac(1500000, 1000000) gives "1"
  // and remainder "500000", padded to six digits and trimmed to "5", so "1.5".
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t r = v % unit;
    if (r) {
      std::string f = std::to_string(r);
      std::string unit_digits = std::to_string(unit);
      f.insert(0, unit_digits.size() - 1 - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  // Example: 3723.5s gives h 1, m 2 and 3.5s left, so "1h2m3.5s"; minutes print whenever hours do,
  // as in "1h0m5s".
  uint64_t secs_total = u / 1000000000;
  uint64_t h = secs_total / 3600;
  uint64_t m = (secs_total / 60) % 60;
  uint64_t sec_ns = u - (h * 3600 + m * 60) * 1000000000ULL;
  std::string s = sign;
  if (h) s += std::to_string(h) + "h";
  if (h || m) s += std::to_string(m) + "m";
  s += frac(sec_ns, 1000000000) + "s";
  return s;
}

namespace {
struct Broken {
  std::tm tm{};
  long nanos = 0;
  long gmtoff = 0;
};
Broken Break(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long nanos = static_cast<long>(ns % 1000000000);
  // The division truncates toward zero, so before the epoch the remainder is negative; e.g. -1.5s
  // becomes secs -2 and nanos 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  Broken b;
  if (utc)
    gmtime_r(&secs, &b.tm);
  else
    localtime_r(&secs, &b.tm);
  b.nanos = nanos;
  b.gmtoff = utc ? 0 : b.tm.tm_gmtoff;
  return b;
}
std::string Rfc3339(const Broken& b, int frac) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday,
                b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
  std::string s = buf;
  char nbuf[16];
  std::snprintf(nbuf, sizeof nbuf, "%09ld", b.nanos);
  // frac below 0 trims trailing zeros (none at all on whole seconds), 0 prints no fraction, and
  // above 0 prints that many digits, at most 9.
  if (frac < 0) {
    std::string f = nbuf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    if (!f.empty()) s += "." + f;
  } else if (frac > 0) {
    s += ".";
    s.append(nbuf, static_cast<size_t>(frac > 9 ? 9 : frac));
  }
  // Any zero offset, local or UTC, prints as Z; otherwise e.g. 19800 seconds gives +05:30.
  if (b.gmtoff == 0) {
    s += 'Z';
  } else {
    long off = b.gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    s += buf;
  }
  return s;
}
}  // namespace

void AppendLocalDateTime(std::string& out, std::chrono::system_clock::time_point t) {
  Broken b = Break(t, false);
  char buf[80];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                              b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
  // snprintf returns the length it wanted, so the append is clipped to what fits in buf.
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

std::string LocalDateTime(std::chrono::system_clock::time_point t) {
  std::string s;
  AppendLocalDateTime(s, t);
  return s;
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t, int frac) { return Rfc3339(Break(t, false), frac); }

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) { return Rfc3339(Break(t, true), -1); }

std::string Base64(std::span<const uint8_t> b) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    s += tbl[v >> 18];
    s += tbl[(v >> 12) & 63];
    s += tbl[(v >> 6) & 63];
    s += tbl[v & 63];
  }
  // One byte left gives two characters and ==, two bytes give three characters and =.
  if (i + 1 == b.size()) {
    uint32_t v = uint32_t(b[i]) << 16;
    s += tbl[v >> 18];
    s += tbl[(v >> 12) & 63];
    s += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    s += tbl[v >> 18];
    s += tbl[(v >> 12) & 63];
    s += tbl[(v >> 6) & 63];
    s += '=';
  }
  return s;
}

std::string HexLower(std::string_view b) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace base
