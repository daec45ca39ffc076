/*
 * Builds and checks Modbus RTU frames: slave id, function code, data, then a CRC stored low byte
 * first. EncodeFrame writes a request into a fixed 256-byte buffer, and rtuPackager::Encode wraps
 * it. For an answer, Verify checks its length and slave id, then Decode checks the CRC and returns
 * the function code and a view of the data. calculateResponseLength and deviceIdentificationLength
 * predict how many answer bytes make a whole frame.
 */
#include "modbus/rtu_packager.h"

#include <cstring>

#include <fmt/format.h>

#include "modbus/crc.h"

namespace modbus {

base::Error FrameTooLongError(std::size_t frameLength) {
  return base::Error(
      fmt::format("modbus: length of data '{}' must not be bigger than '{}'", frameLength, kMaxFrameSize));
}

// The length is head plus tail plus four bytes for slave, function and CRC: a 4-byte head and no
// tail give 8, with the CRC over the first 6. The limit is checked before anything is written, so
// a failure leaves `out` untouched.
base::Result<std::size_t> EncodeFrame(uint8_t slaveId, uint8_t functionCode, std::span<const uint8_t> head,
                                      std::span<const uint8_t> tail, std::span<uint8_t, kMaxFrameSize> out) {
  const std::size_t length = head.size() + tail.size() + 4;
  if (length > kMaxFrameSize) return base::Fail(FrameTooLongError(length));
  out[0] = slaveId;
  out[1] = functionCode;
  if (!head.empty()) std::memcpy(&out[2], head.data(), head.size());
  if (!tail.empty()) std::memcpy(&out[2 + head.size()], tail.data(), tail.size());
  const uint16_t sum = Crc16(out.first(length - 2));
  out[length - 2] = static_cast<uint8_t>(sum);
  out[length - 1] = static_cast<uint8_t>(sum >> 8);
  return length;
}

base::Result<Bytes> rtuPackager::Encode(const ProtocolDataUnit& pdu) const {
  Bytes frame;
  // The frame is built in place in frame's own storage, used as a full-size buffer, and is then
  // set to its first *n bytes.
  auto n = EncodeFrame(SlaveId, pdu.FunctionCode, pdu.Data, {}, std::span<uint8_t, kMaxFrameSize>(frame.data(), kMaxFrameSize));
  if (!n) return base::Fail(n.error());
  frame.assign(std::span<const uint8_t>(frame.data(), *n));
  return frame;
}

base::Result<void> rtuPackager::Verify(std::span<const uint8_t> aduRequest, std::span<const uint8_t> aduResponse) const {
  // Only length and slave id are checked here; the CRC is checked by Decode, and the function code
  // by neither.
  if (aduResponse.size() < kMinFrameSize) {
    return base::Fail(base::Error(fmt::format("modbus: response length '{}' does not meet minimum '{}'",
                                              aduResponse.size(), kMinFrameSize)));
  }
  // Requests come from Encode and are never empty; an empty one matches no answer.
  const unsigned requestId = aduRequest.empty() ? 256u : aduRequest[0];
  if (aduResponse[0] != requestId) {
    return base::Fail(base::Error(
        fmt::format("modbus: response slave id '{}' does not match request '{}'", aduResponse[0], requestId),
        base::Cause::SlaveId));
  }
  return base::Ok();
}

base::Result<ProtocolDataUnit> rtuPackager::Decode(std::span<const uint8_t> adu) const {
  // Verify has normally been called; a short frame still must not be read past its end.
  if (adu.size() < kMinFrameSize) {
    return base::Fail(base::Error(
        fmt::format("modbus: response length '{}' does not meet minimum '{}'", adu.size(), kMinFrameSize)));
  }
  const std::size_t length = adu.size();
  // The CRC covers all but the last two bytes, which are read low byte first: the bytes 0x34 0x12
  // give 0x1234.
  const uint16_t expected = Crc16(adu.first(length - 2));
  const uint16_t received = static_cast<uint16_t>(adu[length - 2] | adu[length - 1] << 8);
  if (received != expected) {
    return base::Fail(base::Error(
        fmt::format("modbus: response crc '{}' does not match expected '{}'", received, expected), base::Cause::Crc));
  }
  // Data is what lies between function code and CRC: a 4-byte frame gives empty Data, and a 7-byte
  // frame gives 3 bytes.
  return ProtocolDataUnit{adu[1], adu.subspan(2, length - 4)};
}

std::size_t calculateResponseLength(std::span<const uint8_t> adu) {
  if (adu.size() < 2) return kMinFrameSize;
  // The quantity is the big-endian word at bytes 4 and 5; a request shorter than 6 bytes counts as
  // quantity 0.
  const std::size_t q = adu.size() >= 6 ? static_cast<std::size_t>(adu[4] << 8 | adu[5]) : 0;
  switch (adu[1]) {
    case FuncCodeReadCoils:
    case FuncCodeReadDiscreteInputs:
      // Slave, function, byte count and two CRC bytes make 5, plus one byte per 8 coils rounded
      // up: 9 coils give 5 + 2 = 7.
      return 5 + (q + 7) / 8;
    case FuncCodeReadHoldingRegisters:
    case FuncCodeReadInputRegisters:
    case FuncCodeReadWriteMultipleRegisters:
      return 5 + 2 * q;
    case FuncCodeWriteSingleCoil:
    case FuncCodeWriteSingleRegister:
    case FuncCodeWriteMultipleCoils:
    case FuncCodeWriteMultipleRegisters:
      return 8;
    case FuncCodeMaskWriteRegister:
      return 10;
    case FuncCodeReadOilRecord:
      return 37;
    default:
      return kMinFrameSize;
  }
}

std::size_t deviceIdentificationLength(std::span<const uint8_t> received) {
  // slave, 43, MEI type, read code, conformity, more follows, next object, count
  constexpr std::size_t kHeader = 8;
  const std::size_t n = received.size();
  // Up to 2 bytes in, the MEI type is not known yet, so the identification layout is assumed.
  if (n > 2 && received[2] != MEITypeReadDeviceIdentification) return n;
  if (n < kHeader) return kHeader + 2;
  std::size_t at = kHeader;
  // Each object is an id, a length byte and that many bytes. The length byte is read only once
  // both of the object's header bytes are in, so no index passes n.
  for (unsigned i = 0; i < received[7]; ++i) {
    if (at + 2 > n) return at + 2 + 2;  // this object's id and length not in yet
    at += 2 + std::size_t{received[at + 1]};
  }
  // Two CRC bytes follow the last object: objects of 4 and 3 bytes give 8 + 6 + 5 + 2 = 21.
  return at + 2;
}

}  // namespace modbus
