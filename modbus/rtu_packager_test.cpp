/*
 * Tests the RTU framing against fixed frames: the encoded layout and default slave id, the
 * 256-byte limit, Verify and Decode over good and broken answers, and the predicted answer
 * lengths. Answers are built with WithCrc, so only the bytes before the CRC are spelled out. The
 * table tests run each case in a loop, with its name or inputs attached to any failure.
 */
#include "modbus/rtu_packager.h"

#include <vector>

#include <gtest/gtest.h>

#include "modbus/test_frames.h"

namespace modbus {
namespace {

using testing::WithCrc;
using V = std::vector<uint8_t>;

TEST(RtuPackager, EncodeWritesSlaveFunctionDataAndCrcLowByteFirst) {
  rtuPackager p;
  const V data = {0x00, 0x00, 0x00, 0x0A};
  p.SlaveId = 1;
  auto f = p.Encode({3, data});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ToVector(), (V{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));

  EXPECT_EQ(rtuPackager{}.SlaveId, 0xFF);
  // No data gives slave, function and CRC only, which is the 4-byte minimum.
  auto g = rtuPackager{}.Encode({7, {}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ToVector(), WithCrc({0xFF, 0x07}));
}

TEST(RtuPackager, EncodeLengthLimit) {
  rtuPackager p;
  // 252 data bytes plus 4 framing bytes make exactly 256; one byte more gives 257 and fails.
  const V d252(252, 0xAB), d253(253, 0xAB);
  auto ok = p.Encode({16, d252});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 256u);
  auto bad = p.Encode({16, d253});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "modbus: length of data '257' must not be bigger than '256'");
}

TEST(RtuPackager, VerifyAndDecode) {
  const V request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  const V good = WithCrc({0x01, 0x03, 0x02, 0x12, 0x34});
  V swapped = good;
  // With its two CRC bytes swapped, the frame's stored CRC reads byte-swapped, so the expected
  // error text below is built from the good value with its bytes exchanged.
  std::swap(swapped[5], swapped[6]);
  struct Case {
    const char* name;
    V answer;
    const char* verifyError;  // nullptr: passes Verify
    const char* decodeError;  // nullptr: decodes
  };
  const uint16_t crcGood = static_cast<uint16_t>(good[5] | good[6] << 8);
  const std::string swappedText = "modbus: response crc '" + std::to_string(static_cast<uint16_t>(crcGood >> 8 | (crcGood & 0xFF) << 8)) +
                                  "' does not match expected '" + std::to_string(crcGood) + "'";
  // The four-byte case is slave, function and CRC with no data: it passes both checks and decodes
  // to empty Data.
  const Case cases[] = {
      {"good", good, nullptr, nullptr},
      {"three bytes", {0x01, 0x03, 0x00}, "modbus: response length '3' does not meet minimum '4'", nullptr},
      {"empty", {}, "modbus: response length '0' does not meet minimum '4'", nullptr},
      {"other slave", WithCrc({0x02, 0x03, 0x02, 0x12, 0x34}), "modbus: response slave id '2' does not match request '1'", nullptr},
      {"swapped crc", swapped, nullptr, swappedText.c_str()},
      {"four bytes", WithCrc({0x01, 0x03}), nullptr, nullptr},
  };
  rtuPackager p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verify runs first, as it does for a real answer; a case that fails it is not decoded.
    auto v = p.Verify(request, c.answer);
    if (c.verifyError) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.verifyError);
      continue;
    }
    ASSERT_TRUE(v);
    auto d = p.Decode(c.answer);
    if (c.decodeError) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.decodeError);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->FunctionCode, 3);
    EXPECT_EQ(V(d->Data.begin(), d->Data.end()), V(c.answer.begin() + 2, c.answer.end() - 2));
    // The data is a view into the frame, not a copy.
    if (!d->Data.empty()) {
      EXPECT_EQ(d->Data.data(), c.answer.data() + 2);
    }
  }
}

TEST(RtuPackager, ExpectedAnswerLength) {
  struct Case {
    uint8_t function;
    uint16_t q;
    size_t length;
  };
  // Worked values: 9 coils need 2 data bytes, so 5 + 2 = 7; 2000 coils give 5 + 250 = 255, and so
  // do 125 registers. The write functions give 8 for any quantity. Unlisted functions, and 0x83
  // used as a request, give 4.
  const Case cases[] = {
      {1, 8, 6},    {1, 9, 7},     {1, 2000, 255}, {2, 1, 6},   {2, 16, 7},  {3, 125, 255}, {3, 10, 25},
      {4, 1, 7},    {23, 2, 9},    {5, 0xFF00, 8}, {6, 7, 8},   {15, 1968, 8}, {16, 1, 8},  {16, 123, 8},
      {22, 0, 10},  {66, 3, 37},   {24, 0, 4},     {7, 0, 4},   {0x83, 1, 4},
  };
  for (const auto& c : cases) {
    // Every request has slave 1 and start address 0x0010, with the quantity big-endian in bytes 4
    // and 5, where calculateResponseLength reads it.
    const V req = WithCrc({0x01, c.function, 0x00, 0x10, static_cast<uint8_t>(c.q >> 8), static_cast<uint8_t>(c.q)});
    EXPECT_EQ(calculateResponseLength(req), c.length) << "function " << int(c.function) << " q " << c.q;
  }
  // Fewer than 2 bytes hold no function code, so the minimum is returned.
  EXPECT_EQ(calculateResponseLength(V{}), 4u);
}

TEST(RtuPackager, DeviceIdentificationLengthGrowsWithWhatHasArrived) {
  // slave 1, 43, MEI 14, code 1, conformity, no more, next 0, two objects: "Acme", "PM3"
  const V frame = WithCrc({1, 0x2B, 0x0E, 1, 0x81, 0, 0, 2, 0, 4, 'A', 'c', 'm', 'e', 1, 3, 'P', 'M', '3'});
  struct Case {
    size_t received;
    size_t length;
  };
  // With 10 bytes in, the first object's length 4 is known, which puts the second object's header
  // at 14, beyond what came: 14 + 2 + 2 = 18. With 16 bytes in, the second length 3 is known too:
  // 14 + 5 + 2 = 21.
  const Case cases[] = {
      {4, 10},   // header not in: header and CRC at least
      {8, 12},   // first object's id and length not in
      {10, 18},  // first object known, the second's length not in yet
      {15, 18},
      {16, 21},  // both known: the whole frame
      {21, 21},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceIdentificationLength(std::span<const uint8_t>(frame).first(c.received)), c.length)
        << c.received << " bytes in";
  }
  // 8 header bytes, 2 + 4 and 2 + 3 for the objects, and 2 CRC bytes.
  ASSERT_EQ(frame.size(), 21u);
  // No objects: header and CRC.
  EXPECT_EQ(deviceIdentificationLength(WithCrc({1, 0x2B, 0x0E, 1, 0x81, 0, 0, 0})), 10u);
  // Another MEI type: what came is all there is.
  EXPECT_EQ(deviceIdentificationLength(V{1, 0x2B, 0x0D, 1, 2, 3, 4}), 7u);
}

}  // namespace
}  // namespace modbus
