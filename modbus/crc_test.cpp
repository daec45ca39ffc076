#include "modbus/crc.h"

#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace modbus {
namespace {

// Bit-by-bit CRC-16/MODBUS, the definition the tables must agree with.
uint16_t bitwise(std::span<const uint8_t> b) {
  uint16_t c = 0xFFFF;
  for (uint8_t x : b) {
    c ^= x;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
  }
  return c;
}

TEST(Crc, KnownValues) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t value;
  };
  const std::string_view check = "123456789";
  const Case cases[] = {
      {{}, 0xFFFF},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},  // goes on the wire as ... C5 CD
      {{check.begin(), check.end()}, 0x4B37},          // the catalogue check value of CRC-16/MODBUS
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776},
      {{0x01, 0x05, 0x00, 0x00, 0xFF, 0x00}, 0x3A8C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc16(c.bytes), c.value) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(bitwise(c.bytes), c.value);
  }
}

TEST(Crc, TablesAgreeWithBitwiseDefinitionAndPushesCompose) {
  std::mt19937 rng(7);
  for (int len : {1, 2, 255, 256}) {
    std::vector<uint8_t> b(static_cast<size_t>(len));
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    EXPECT_EQ(Crc16(b), bitwise(b));
    crc c;
    c.pushBytes(std::span(b).first(b.size() / 2)).pushBytes(std::span(b).subspan(b.size() / 2));
    EXPECT_EQ(c.value(), Crc16(b));
    EXPECT_EQ(c.reset().value(), 0xFFFF);
  }
  // Every single-byte input hits one table index.
  for (int v = 0; v < 256; ++v) {
    const uint8_t b = static_cast<uint8_t>(v);
    EXPECT_EQ(Crc16({&b, 1}), bitwise({&b, 1})) << v;
  }
}

}  // namespace
}  // namespace modbus
