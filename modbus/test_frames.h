// Frame building for the stack's own tests and fuzz target.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "modbus/crc.h"

namespace modbus::testing {

// The bytes followed by their CRC, low byte first: a well-formed RTU frame.
inline std::vector<uint8_t> WithCrc(std::span<const uint8_t> body) {
  std::vector<uint8_t> f(body.begin(), body.end());
  const uint16_t sum = Crc16(body);
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back(static_cast<uint8_t>(sum >> 8));
  return f;
}
inline std::vector<uint8_t> WithCrc(std::initializer_list<uint8_t> body) {
  return WithCrc(std::span<const uint8_t>(body.begin(), body.size()));
}

}  // namespace modbus::testing
