// Client requests as plain values, and the checks of their answers. Nothing here
// touches a socket: the transport runs a Request, then hands the two frames to
// CheckAnswer, which can equally be called on frames from anywhere else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "modbus/modbus.h"
#include "modbus/rtu_packager.h"

namespace modbus {

// How an answer is checked against its request.
enum class AnswerCheck : uint8_t {
  CountTolerant,  // byte count, surplus bytes dropped with a log line (1, 2, 3, 4, 66)
  CountStrict,    // byte count, any difference fails (23)
  EchoValue,      // 4 bytes: address and value echoed (5, 6)
  EchoQuantity,   // 4 bytes: address and quantity echoed (15, 16)
  EchoMasks,      // 6 bytes: address, AND mask and OR mask echoed (22)
  Fifo,           // FIFO byte count and FIFO count (24)
  DeviceId,       // MEI type 14 and objects that fit the answer (43)
};

// One operation: its function code, the fixed part of its data, the caller's
// value bytes (a view: they must outlive the exchange) and its answer check.
// `error` holds a limit violation, reported without sending anything.
struct Request {
  uint8_t FunctionCode = 0;
  AnswerCheck check = AnswerCheck::CountTolerant;
  uint8_t headLength = 0;
  std::array<uint8_t, 9> head{};
  std::span<const uint8_t> tail;
  std::optional<base::Error> error;

  std::span<const uint8_t> Head() const { return {head.data(), headLength}; }
  std::size_t FrameLength() const { return headLength + tail.size() + 4; }
  // The request's unit when its data is contiguous (no tail); used by tools and tests.
  ProtocolDataUnit Pdu() const { return {FunctionCode, Head()}; }
};

Request NewReadCoilsRequest(uint16_t address, uint16_t quantity);
Request NewReadDiscreteInputsRequest(uint16_t address, uint16_t quantity);
Request NewReadHoldingRegistersRequest(uint16_t address, uint16_t quantity);
Request NewReadInputRegistersRequest(uint16_t address, uint16_t quantity);
Request NewWriteSingleCoilRequest(uint16_t address, uint16_t value);
Request NewWriteSingleRegisterRequest(uint16_t address, uint16_t value);
Request NewWriteMultipleCoilsRequest(uint16_t address, uint16_t quantity, std::span<const uint8_t> value);
Request NewWriteMultipleRegistersRequest(uint16_t address, uint16_t quantity, std::span<const uint8_t> value);
Request NewMaskWriteRegisterRequest(uint16_t address, uint16_t andMask, uint16_t orMask);
Request NewReadWriteMultipleRegistersRequest(uint16_t readAddress, uint16_t readQuantity, uint16_t writeAddress,
                                             uint16_t writeQuantity, std::span<const uint8_t> value);
Request NewReadFIFOQueueRequest(uint16_t address);
Request NewReadOilRecordRequest(uint16_t address, uint16_t quantity);
// Read Device Identification (function 43, MEI type 14): `readDeviceIdCode` 1
// basic, 2 regular, 3 extended stream, 4 one object; from `objectId` on. The
// answer's payload is its data after the function code, as ParseDeviceIdentification reads it.
Request NewReadDeviceIdentificationRequest(uint8_t readDeviceIdCode, uint8_t objectId);

// One answer of Read Device Identification.
struct DeviceIdentification {
  uint8_t ReadDeviceIdCode = 0;
  uint8_t Conformity = 0;
  bool MoreFollows = false;
  uint8_t NextObjectId = 0;
  std::vector<std::pair<uint8_t, std::string>> Objects;  // id and value, in answer order
};
// Reads the payload of a Read Device Identification answer; fails when it is
// not MEI type 14 or its objects do not fit it exactly.
base::Result<DeviceIdentification> ParseDeviceIdentification(std::span<const uint8_t> data);

// Encodes `req` with `slaveId` into `out`; returns the frame length.
base::Result<std::size_t> EncodeRequest(const Request& req, uint8_t slaveId, std::span<uint8_t, kMaxFrameSize> out);

// Everything after the exchange: Verify and Decode the answer frame, turn an
// exception answer into a ModbusError, then the request's own checks. The
// returned payload is a copy, so it stays valid after the frame is reused.
Response CheckAnswer(const Request& req, const rtuPackager& packager, std::span<const uint8_t> aduRequest,
                     std::span<const uint8_t> aduResponse);

}  // namespace modbus
