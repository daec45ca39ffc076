// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF), computed
// with the two 256-entry tables of the Modbus serial line guide: two lookups per
// byte, no allocation.
#pragma once

#include <cstdint>
#include <span>

namespace modbus {

class crc {
 public:
  crc() { reset(); }

  crc& reset() {
    high_ = 0xFF;
    low_ = 0xFF;
    return *this;
  }
  crc& pushBytes(std::span<const uint8_t> bytes);
  // high * 256 + low; the low byte goes on the wire first.
  uint16_t value() const { return static_cast<uint16_t>(high_ << 8 | low_); }

 private:
  uint8_t high_;
  uint8_t low_;
};

// The checksum of `bytes` in one call.
inline uint16_t Crc16(std::span<const uint8_t> bytes) { return crc().pushBytes(bytes).value(); }

}  // namespace modbus
