// Text forms shared by logs, messages and errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Shortest digits that read back to the same double, in plain notation for
// 1e-6 <= |v| < 1e21 and exponent notation otherwise ("1e+21", "1e-7").
// This is how numbers are written in JSON messages.
void AppendJsonNumber(std::string& out, double v);
std::string JsonNumber(double v);

// Shortest round-trip digits in plain notation, never an exponent (1e21 gives a
// 1 followed by 21 zeros). NaN and infinities give "NaN", "+Inf", "-Inf".
std::string PlainNumber(double v);
std::string PlainNumber32(float v);

// The default value form of a float (%v): shortest digits, exponent notation when
// the exponent is below -4 or at least 21 ("1e+21", "1e-05", "0.0001", "12").
std::string GoNumber(double v);
std::string GoNumber32(float v);

// A byte list as its decimal values in brackets: [1 2 3].
std::string FormatByteList(std::span<const uint8_t> b);
// FormatByteList appended to s.
void AppendByteList(std::string& s, std::span<const uint8_t> b);
// Bytes as two-digit lower-case hex separated by spaces: "01 03 00".
std::string FormatHexSpaced(std::span<const uint8_t> b);

// A duration in hours, minutes and seconds with a decimal fraction: "1m0.5s",
// "1.5s", "2ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Local date and time "2006/01/02 15:04:05".
std::string LocalDateTime(std::chrono::system_clock::time_point t);
// The same appended to `out` (no allocation when it has the room).
void AppendLocalDateTime(std::string& out, std::chrono::system_clock::time_point t);
// RFC 3339 in the local zone with `frac` fractional digits; frac < 0 means up
// to nine digits with trailing zeros dropped. The zone is Z or +hh:mm.
std::string Rfc3339Local(std::chrono::system_clock::time_point t, int frac);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);

// Base64 (standard alphabet, padded).
std::string Base64(std::span<const uint8_t> b);

// Lower-case hexadecimal of the bytes, no separators.
std::string HexLower(std::string_view b);

}  // namespace base
