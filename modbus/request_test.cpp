/*
 * Tests the request builders and CheckAnswer with byte-level tables. Each request is encoded for
 * slave 1 and compared with an expected body plus its CRC, and limit cases compare `error` texts.
 * Answer cases pass a built request and an answer frame through CheckAnswer and compare both the
 * payload and the error text. The device-identification test also reads the decoded fields from
 * ParseDeviceIdentification directly.
 */
#include "modbus/request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/test_frames.h"

namespace modbus {
namespace {

using testing::WithCrc;
using V = std::vector<uint8_t>;

// Encodes into a full-size buffer and returns only the frame's bytes; an encoding failure is
// flagged and yields an empty vector, so the comparison that follows fails as well.
V encode(const Request& r, uint8_t slave = 1) {
  std::array<uint8_t, kMaxFrameSize> buf{};
  auto n = EncodeRequest(r, slave, buf);
  EXPECT_TRUE(n);
  return n ? V(buf.begin(), buf.begin() + static_cast<long>(*n)) : V{};
}

// Every builder is encoded once and checked byte for byte: the address and quantities are
// big-endian, and multiple writes carry their byte count and value bytes after the fixed words.
TEST(Request, FramesOfEveryOperation) {
  const V regs = {0x00, 0x0A, 0x01, 0x02};
  const V coils = {0xCD, 0x01};
  struct Case {
    const char* name;
    Request req;
    V body;  // frame without CRC
  };
  const Case cases[] = {
      {"read coils", NewReadCoilsRequest(0x13, 0x25), {1, 0x01, 0x00, 0x13, 0x00, 0x25}},
      {"read discrete", NewReadDiscreteInputsRequest(0xC4, 0x16), {1, 0x02, 0x00, 0xC4, 0x00, 0x16}},
      {"read holding", NewReadHoldingRegistersRequest(0x6B, 3), {1, 0x03, 0x00, 0x6B, 0x00, 0x03}},
      {"read input", NewReadInputRegistersRequest(8, 1), {1, 0x04, 0x00, 0x08, 0x00, 0x01}},
      {"write coil", NewWriteSingleCoilRequest(0xAC, 0xFF00), {1, 0x05, 0x00, 0xAC, 0xFF, 0x00}},
      {"write register", NewWriteSingleRegisterRequest(1, 3), {1, 0x06, 0x00, 0x01, 0x00, 0x03}},
      {"write coils", NewWriteMultipleCoilsRequest(0x13, 10, coils), {1, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
      {"write registers", NewWriteMultipleRegistersRequest(1, 2, regs),
       {1, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
      {"mask write", NewMaskWriteRegisterRequest(4, 0xF2, 0x25), {1, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {"read/write", NewReadWriteMultipleRegistersRequest(3, 6, 0x0E, 2, regs),
       {1, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
      {"fifo", NewReadFIFOQueueRequest(0x04DE), {1, 0x18, 0x04, 0xDE}},
      {"oil record", NewReadOilRecordRequest(2, 16), {1, 0x42, 0x00, 0x02, 0x00, 0x10}},
      {"device identification", NewReadDeviceIdentificationRequest(1, 0), {1, 0x2B, 0x0E, 0x01, 0x00}},
  };
  // `error` is checked too, since every case here is within its limits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.req.error);
    EXPECT_EQ(encode(c.req), WithCrc(c.body));
  }
  // The byte count is the value's length truncated to 8 bits, whatever the quantity says.
  const V long300(300, 0);
  // head[4] is the count byte after two words; 300 & 0xFF is 44.
  EXPECT_EQ(NewWriteMultipleRegistersRequest(0, 1, long300).head[4], 300 & 0xFF);
}

// Each limit is tried at and just past its bound; the error is already set when the builder
// returns, before anything is encoded.
TEST(Request, LimitsAreCheckedBeforeAnythingIsSent) {
  const V value(4, 0);
  struct Case {
    Request req;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {NewReadCoilsRequest(0, 0), "modbus: quantity '0' must be between '1' and '2000',"},
      {NewReadCoilsRequest(0, 2001), "modbus: quantity '2001' must be between '1' and '2000',"},
      {NewReadCoilsRequest(0, 2000), nullptr},
      {NewReadDiscreteInputsRequest(0, 2001), "modbus: quantity '2001' must be between '1' and '2000',"},
      {NewReadHoldingRegistersRequest(0, 126), "modbus: quantity '126' must be between '1' and '125',"},
      {NewReadHoldingRegistersRequest(0, 125), nullptr},
      {NewReadInputRegistersRequest(0, 0), "modbus: quantity '0' must be between '1' and '125',"},
      {NewWriteMultipleRegistersRequest(0, 124, value), "modbus: quantity '124' must be between '1' and '123',"},
      {NewWriteMultipleRegistersRequest(0, 123, value), nullptr},
      {NewWriteMultipleCoilsRequest(0, 1969, value), "modbus: quantity '1969' must be between '1' and '1968',"},
      {NewWriteMultipleCoilsRequest(0, 1968, value), nullptr},
      {NewReadWriteMultipleRegistersRequest(0, 126, 0, 122, value),
       "modbus: quantity to read '126' must be between '1' and '125',"},
      {NewReadWriteMultipleRegistersRequest(0, 125, 0, 122, value),
       "modbus: quantity to write '122' must be between '1' and '121',"},
      {NewReadWriteMultipleRegistersRequest(0, 125, 0, 121, value), nullptr},
      {NewWriteSingleCoilRequest(0, 1), "modbus: state '1' must be either 0xFF00 (ON) or 0x0000 (OFF)"},
      {NewWriteSingleCoilRequest(0, 0x00FF), "modbus: state '255' must be either 0xFF00 (ON) or 0x0000 (OFF)"},
      {NewWriteSingleCoilRequest(0, 0xFF00), nullptr},
      {NewWriteSingleCoilRequest(0, 0x0000), nullptr},
      {NewReadOilRecordRequest(0, 0), nullptr},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is when `error`
      // holds a value.
      EXPECT_FALSE(c.req.error) << c.req.error->Text();
    } else {
      // ASSERT_TRUE ends the test before Text() could be called on an empty optional.
      ASSERT_TRUE(c.req.error) << c.error;
      EXPECT_EQ(c.req.error->Text(), c.error);
    }
  }
}

// `payload` is compared even on failure: it is empty when the check returns no data and holds the
// echoed word when an echo differs.
struct AnswerCase {
  const char* name;
  Request req;
  V answer;
  V payload;
  std::string error;  // empty: success
};

// One default packager serves every case; each request is encoded afresh so that Verify sees the
// matching request frame.
void runAnswerCases(const std::vector<AnswerCase>& cases) {
  rtuPackager p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const V request = encode(c.req, 1);
    Response r = CheckAnswer(c.req, p, request, c.answer);
    EXPECT_EQ(r.data.ToVector(), c.payload);
    if (c.error.empty()) {
      // The message is evaluated only when ok() is false, so `err` is set.
      EXPECT_TRUE(r.ok()) << r.err->Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->Text(), c.error);
    }
  }
}

TEST(CheckAnswer, FramingAndExceptions) {
  // The first case has three bytes, under the four-byte minimum, and no CRC. Then come a frame
  // from slave 2 and a zero CRC checked against the one computed over the body. Next, 0x83 is
  // function 3 with the exception bit and code 2, and an exception frame without a code is
  // reported as code 0. Exception 11 comes from function 6, giving 134. Function 2 answering
  // function 1 is reported as an exception whose code is the byte count 1.
  runAnswerCases({
      {"short", NewReadHoldingRegistersRequest(0, 1), {1, 3, 0}, {}, "modbus: response length '3' does not meet minimum '4'"},
      {"other slave", NewReadHoldingRegistersRequest(0, 1), WithCrc({2, 3, 2, 0, 1}), {},
       "modbus: response slave id '2' does not match request '1'"},
      {"bad crc", NewReadHoldingRegistersRequest(0, 1), {1, 3, 2, 0, 1, 0, 0}, {},
       "modbus: response crc '0' does not match expected '" + std::to_string(Crc16(V{1, 3, 2, 0, 1})) + "'"},
      {"exception", NewReadHoldingRegistersRequest(0, 1), WithCrc({1, 0x83, 2}), {},
       "modbus: exception '2' (illegal data address), function '131'"},
      {"exception without code", NewReadHoldingRegistersRequest(0, 1), WithCrc({1, 0x83}), {},
       "modbus: exception '0' (unknown), function '131'"},
      {"exception 11", NewWriteSingleRegisterRequest(0, 1), WithCrc({1, 0x86, 11}), {},
       "modbus: exception '11' (gateway target device failed to respond), function '134'"},
      {"other function", NewReadCoilsRequest(0, 1), WithCrc({1, 2, 1, 1}), {},
       "modbus: exception '1' (illegal function), function '2'"},
      {"empty data", NewReadHoldingRegistersRequest(0, 1), WithCrc({1, 3}), {}, "modbus: response data is empty"},
  });

  // The error also carries ModbusErrorInfo with the function code as received, 0x83 rather than 3,
  // and the exception code.
  rtuPackager p;
  const Request req = NewReadHoldingRegistersRequest(0, 1);
  Response r = CheckAnswer(req, p, encode(req), WithCrc({1, 0x83, 2}));
  ASSERT_TRUE(r.err);
  const auto* info = r.err->AsModbus();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->function_code, 0x83);
  EXPECT_EQ(info->exception_code, 2);
}

// The table is indexed by code from 0 to 12; codes 0, 7, 9 and 12 have no name, and neither does
// 255.
TEST(CheckAnswer, ExceptionNames) {
  const char* names[] = {"unknown", "illegal function", "illegal data address", "illegal data value",
                         "server device failure", "acknowledge", "server device busy", "unknown",
                         "memory parity error", "unknown", "gateway path unavailable",
                         "gateway target device failed to respond", "unknown"};
  for (uint8_t code = 0; code < std::size(names); ++code) EXPECT_EQ(ExceptionName(code), names[code]) << int(code);
  EXPECT_EQ(ExceptionName(255), "unknown");
}

TEST(CheckAnswer, CountChecks) {
  const V regs = {0, 1, 0, 2};
  // Exact is 4 bytes for a count of 4. Surplus has six bytes for a count of 4 and keeps the first
  // four. Too few has four bytes for a count of 6 and fails even under the tolerant check. A zero
  // count with no data succeeds with an empty payload. Function 23 checks strictly, so both six
  // bytes for 4 and four bytes for 6 fail.
  runAnswerCases({
      {"exact", NewReadHoldingRegistersRequest(0, 2), WithCrc({1, 3, 4, 0, 1, 0, 2}), {0, 1, 0, 2}, ""},
      {"surplus dropped", NewReadHoldingRegistersRequest(0, 2), WithCrc({1, 3, 4, 0, 1, 0, 2, 9, 9}), {0, 1, 0, 2}, ""},
      {"too few", NewReadHoldingRegistersRequest(0, 3), WithCrc({1, 3, 6, 0, 1, 0, 2}), {},
       "modbus: response data size '4' does not match count '6'"},
      {"coils", NewReadCoilsRequest(0, 10), WithCrc({1, 1, 2, 0xCD, 0x01}), {0xCD, 0x01}, ""},
      {"discrete surplus", NewReadDiscreteInputsRequest(0, 1), WithCrc({1, 2, 1, 1, 7}), {1}, ""},
      {"input zero count", NewReadInputRegistersRequest(0, 1), WithCrc({1, 4, 0}), {}, ""},
      {"oil record", NewReadOilRecordRequest(0, 16), WithCrc({1, 0x42, 2, 0xAA, 0xBB}), {0xAA, 0xBB}, ""},
      {"strict exact", NewReadWriteMultipleRegistersRequest(0, 2, 0, 2, regs), WithCrc({1, 23, 4, 1, 2, 3, 4}),
       {1, 2, 3, 4}, ""},
      {"strict surplus", NewReadWriteMultipleRegistersRequest(0, 2, 0, 2, regs), WithCrc({1, 23, 4, 1, 2, 3, 4, 5, 6}),
       {}, "modbus: response data size '6' does not match count '4'"},
      {"strict short", NewReadWriteMultipleRegistersRequest(0, 3, 0, 2, regs), WithCrc({1, 23, 6, 1, 2, 3, 4}), {},
       "modbus: response data size '4' does not match count '6'"},
  });
}

// Both streams are captured, so the check holds whichever one the logger writes to; the surplus
// answer still succeeds.
TEST(CheckAnswer, SurplusIsLogged) {
  rtuPackager p;
  const Request req = NewReadHoldingRegistersRequest(0, 2);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Response r = CheckAnswer(req, p, encode(req), WithCrc({1, 3, 4, 0, 1, 0, 2, 9, 9}));
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok());
  EXPECT_NE(out.find("modbus: response data size '6' does not match count '4' extract data"), std::string::npos) << out;
}

TEST(CheckAnswer, EchoChecks) {
  const V regs = {0, 1, 0, 2};
  // Single writes echo address and value, multiple writes echo address and quantity, and the
  // payload is the echoed word. A coil request of 0 answered with 0xFF00 fails as 65280 against 0
  // but still carries FF 00. An address or size mismatch leaves the payload empty. Mask payloads
  // are both masks without the address; 0xF3 is 243 against 242 and 0x26 is 38 against 37.
  runAnswerCases({
      {"coil on", NewWriteSingleCoilRequest(0xAC, 0xFF00), WithCrc({1, 5, 0, 0xAC, 0xFF, 0}), {0xFF, 0}, ""},
      {"register", NewWriteSingleRegisterRequest(1, 7), WithCrc({1, 6, 0, 1, 0, 7}), {0, 7}, ""},
      {"register other address", NewWriteSingleRegisterRequest(1, 7), WithCrc({1, 6, 0, 2, 0, 7}), {},
       "modbus: response address '2' does not match request '1'"},
      {"register other value", NewWriteSingleRegisterRequest(1, 7), WithCrc({1, 6, 0, 1, 0, 5}), {0, 5},
       "modbus: response value '5' does not match request '7'"},
      {"register size", NewWriteSingleRegisterRequest(1, 7), WithCrc({1, 6, 0, 1, 0}), {},
       "modbus: response data size '3' does not match expected '4'"},
      {"coil other value", NewWriteSingleCoilRequest(3, 0), WithCrc({1, 5, 0, 3, 0xFF, 0}), {0xFF, 0},
       "modbus: response value '65280' does not match request '0'"},
      {"registers", NewWriteMultipleRegistersRequest(1, 2, regs), WithCrc({1, 16, 0, 1, 0, 2}), {0, 2}, ""},
      {"registers other quantity", NewWriteMultipleRegistersRequest(1, 2, regs), WithCrc({1, 16, 0, 1, 0, 3}), {0, 3},
       "modbus: response quantity '3' does not match request '2'"},
      {"coils other address", NewWriteMultipleCoilsRequest(9, 16, regs), WithCrc({1, 15, 0, 8, 0, 16}), {},
       "modbus: response address '8' does not match request '9'"},
      {"coils size", NewWriteMultipleCoilsRequest(9, 16, regs), WithCrc({1, 15, 0, 9, 0, 16, 0}), {},
       "modbus: response data size '5' does not match expected '4'"},
      {"mask", NewMaskWriteRegisterRequest(4, 0xF2, 0x25), WithCrc({1, 22, 0, 4, 0, 0xF2, 0, 0x25}),
       {0, 0xF2, 0, 0x25}, ""},
      {"mask size", NewMaskWriteRegisterRequest(4, 0xF2, 0x25), WithCrc({1, 22, 0, 4, 0, 0xF2}), {},
       "modbus: response data size '4' does not match expected '6'"},
      {"mask address", NewMaskWriteRegisterRequest(4, 0xF2, 0x25), WithCrc({1, 22, 0, 5, 0, 0xF2, 0, 0x25}), {},
       "modbus: response address '5' does not match request '4'"},
      {"and mask", NewMaskWriteRegisterRequest(4, 0xF2, 0x25), WithCrc({1, 22, 0, 4, 0, 0xF3, 0, 0x25}), {},
       "modbus: response AND-mask '243' does not match request '242'"},
      {"or mask", NewMaskWriteRegisterRequest(4, 0xF2, 0x25), WithCrc({1, 22, 0, 4, 0, 0xF2, 0, 0x26}), {},
       "modbus: response OR-mask '38' does not match request '37'"},
  });
}

// The full queue has a byte count of 64: two bytes for the FIFO count and 62 for 31 values, the
// most accepted.
TEST(CheckAnswer, FifoChecks) {
  std::vector<uint8_t> full = {1, 24, 0, 64, 0, 31};
  for (int i = 0; i < 62; ++i) full.push_back(static_cast<uint8_t>(i));
  // The empty queue has byte count 2 and FIFO count 0. Short has only three data bytes. Count
  // mismatch states 6 where only 4 bytes follow. Too many has a consistent byte count of 2 but a
  // FIFO count of 32.
  runAnswerCases({
      {"two values", NewReadFIFOQueueRequest(0x4DE), WithCrc({1, 24, 0, 6, 0, 2, 1, 0xB8, 0x12, 0x84}),
       {1, 0xB8, 0x12, 0x84}, ""},
      {"empty queue", NewReadFIFOQueueRequest(0), WithCrc({1, 24, 0, 2, 0, 0}), {}, ""},
      {"thirty-one values", NewReadFIFOQueueRequest(0), WithCrc(full), V(full.begin() + 6, full.end()), ""},
      {"short", NewReadFIFOQueueRequest(0), WithCrc({1, 24, 0, 2, 0}), {},
       "modbus: response data size '3' is less than expected '4'"},
      {"count mismatch", NewReadFIFOQueueRequest(0), WithCrc({1, 24, 0, 6, 0, 1, 1, 2}), {},
       "modbus: response data size '4' does not match count '6'"},
      {"too many", NewReadFIFOQueueRequest(0), WithCrc({1, 24, 0, 2, 0, 32}), {},
       "modbus: fifo count '32' is greater than expected '31'"},
  });
}

TEST(CheckAnswer, DeviceIdentificationChecks) {
  const auto req = NewReadDeviceIdentificationRequest(1, 0);
  // Vendor "Acme", product "PM3"; then the same with more objects to follow from object 2.
  const V two = {0x0E, 1, 0x81, 0x00, 0x00, 2, 0, 4, 'A', 'c', 'm', 'e', 1, 3, 'P', 'M', '3'};
  // Byte 3 set to 0xFF turns more-follows on, and byte 4 names object 2 as the next one.
  V more = two;
  more[3] = 0xFF;
  more[4] = 2;
  // Prefixes slave 1 and function 0x2B to the payload and appends the CRC.
  auto frame = [](const V& data) {
    V body = {1, 0x2B};
    body.insert(body.end(), data.begin(), data.end());
    return WithCrc(body);
  };
  // Dropping the last byte leaves 16, one short of the second object's end at 17; appending a byte
  // makes 18, past it; byte 0 set to 13 is another MEI type.
  V shortObject = two;
  shortObject.pop_back();
  V surplus = two;
  surplus.push_back(0);
  V otherMei = two;
  otherMei[0] = 0x0D;
  // On success the payload is the whole data, header included. The last case is function 43 with
  // the exception bit, 171, and code 1, so it fails before any device-identification parse.
  runAnswerCases({
      {"two objects", req, frame(two), two, ""},
      {"more follow", req, frame(more), more, ""},
      {"object cut short", req, frame(shortObject), {}, "modbus: response data size '16' is too short for '2' objects"},
      {"bytes after the objects", req, frame(surplus), {}, "modbus: response data size '18' does not match objects '17'"},
      {"other MEI type", req, frame(otherMei), {}, "modbus: response MEI type '13' does not match request '14'"},
      {"header cut short", req, frame({0x0E, 1, 0x81}), {}, "modbus: response data size '3' is less than expected '6'"},
      {"not supported", req, WithCrc({1, 0xAB, 1}), {}, "modbus: exception '1' (illegal function), function '171'"},
  });

  // Parses the payload directly to check the decoded header fields and both objects in answer
  // order.
  auto id = ParseDeviceIdentification(more);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->ReadDeviceIdCode, 1);
  EXPECT_EQ(id->Conformity, 0x81);
  EXPECT_TRUE(id->MoreFollows);
  EXPECT_EQ(id->NextObjectId, 2);
  ASSERT_EQ(id->Objects.size(), 2u);
  EXPECT_EQ(id->Objects[0], (std::pair<uint8_t, std::string>{0, "Acme"}));
  EXPECT_EQ(id->Objects[1], (std::pair<uint8_t, std::string>{1, "PM3"}));
}

}  // namespace
}  // namespace modbus
