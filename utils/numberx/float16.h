// IEEE 754 half precision (binary16) values in two big-endian bytes, as some
// devices keep them in one register.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace numberx {

// The binary16 value of exactly two bytes (high-order byte first) as a float;
// every half value, subnormals, infinities and NaN included, is exact in a
// float. Another length fails with "invalid length: needed 2 bytes but got N".
base::Result<float> BytesToFloat16(std::span<const uint8_t> b);

// The binary16 encoding of f, high-order byte first. The fraction is truncated,
// not rounded (1.0009 gives 3C 00, everything from 65504 below 65536 gives
// 7B FF); magnitudes from 65536 up are infinities, below 2^-24 zero; -0.0 gives
// 00 00 and NaN the quiet NaN 7E 00. It cannot fail.
std::array<uint8_t, 2> Float16ToBytes(float f);

}  // namespace numberx
