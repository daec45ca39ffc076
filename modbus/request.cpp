/*
 * Builds each client request as a Request value: its fixed fields are packed big-endian into
 * `head`, the caller's value bytes are kept as a view, a limit violation goes into `error`, and
 * the request records the rule its answer is checked by. CheckAnswer verifies and decodes the
 * answer frame and turns a differing function code into an exception error. It then dispatches on
 * that rule to the count, echo, FIFO or device-identification checker. Each checker returns a
 * copied payload or an error, and for a mismatched echoed word both.
 */
#include "modbus/request.h"

#include <fmt/format.h>

#include "logger/logger.h"

namespace modbus {
namespace {

// Big-endian word at `at`, `at + 1`; e.g. bytes 0x04 0xDE give 1246.
uint16_t be16(std::span<const uint8_t> b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Appends the high byte first; the nine bytes of `head` fit the largest head built here, four
// words plus a byte count.
void put16(Request& r, uint16_t v) {
  r.head[r.headLength++] = static_cast<uint8_t>(v >> 8);
  r.head[r.headLength++] = static_cast<uint8_t>(v);
}

Request make(uint8_t fc, AnswerCheck check, std::initializer_list<uint16_t> words) {
  Request r;
  r.FunctionCode = fc;
  r.check = check;
  for (uint16_t w : words) put16(r, w);
  return r;
}

// Both ends are included: 2000 passes the coil limit 1..2000, while 2001 and 0 do not. The text,
// trailing comma included, is what the tests match.
std::optional<base::Error> quantityError(std::string_view what, uint16_t quantity, uint16_t low, uint16_t high) {
  if (quantity >= low && quantity <= high) return std::nullopt;
  return base::Error(fmt::format("modbus: {} '{}' must be between '{}' and '{}',", what, quantity, low, high));
}

// The Request is built in full even when the quantity is out of range; only `error` marks it.
Request readRequest(uint8_t fc, uint16_t address, uint16_t quantity, uint16_t limit) {
  Request r = make(fc, AnswerCheck::CountTolerant, {address, quantity});
  r.error = quantityError("quantity", quantity, 1, limit);
  return r;
}

// The byte count after {address, quantity} is the value's size cast to 8 bits, independent of
// `quantity`; `value` itself stays a view.
Request writeMultipleRequest(uint8_t fc, uint16_t address, uint16_t quantity, std::span<const uint8_t> value,
                             uint16_t limit) {
  Request r = make(fc, AnswerCheck::EchoQuantity, {address, quantity});
  r.head[r.headLength++] = static_cast<uint8_t>(value.size());
  r.tail = value;
  r.error = quantityError("quantity", quantity, 1, limit);
  return r;
}

Response fail(std::string text) { return Response{{}, base::Error(std::move(text))}; }

// data[0] is the byte count and needs the non-empty span that CheckAnswer ensures. An exact match
// copies the data. Fewer bytes than counted always fail. More bytes fail under CountStrict and are
// otherwise cut to `count` with a log line; e.g. count 4 with six bytes yields the first four.
Response countCheck(const Request& req, std::span<const uint8_t> data) {
  const std::size_t count = data[0];
  const std::size_t n = data.size() - 1;
  if (n == count) return Response{Bytes(data.subspan(1)), std::nullopt};
  if (req.check == AnswerCheck::CountStrict || count > n) {
    return fail(fmt::format("modbus: response data size '{}' does not match count '{}'", n, count));
  }
  logger::Infof("modbus: response data size '{}' does not match count '{}' extract data", n, count);
  return Response{Bytes(data.subspan(1, count)), std::nullopt};
}

// A wrong size, address or mask returns no payload. For value and quantity checks the payload is
// the echoed word, and a mismatch on it comes back as an error beside that payload, so the caller
// sees what the device reported.
Response echoCheck(const Request& req, std::span<const uint8_t> data) {
  const std::size_t expected = req.check == AnswerCheck::EchoMasks ? 6 : 4;
  if (data.size() != expected) {
    return fail(fmt::format("modbus: response data size '{}' does not match expected '{}'", data.size(), expected));
  }
  const uint16_t address = be16(req.Head(), 0);
  if (be16(data, 0) != address) {
    return fail(fmt::format("modbus: response address '{}' does not match request '{}'", be16(data, 0), address));
  }
  if (req.check == AnswerCheck::EchoMasks) {
    const uint16_t andMask = be16(req.Head(), 2);
    const uint16_t orMask = be16(req.Head(), 4);
    if (be16(data, 2) != andMask) {
      return fail(fmt::format("modbus: response AND-mask '{}' does not match request '{}'", be16(data, 2), andMask));
    }
    if (be16(data, 4) != orMask) {
      return fail(fmt::format("modbus: response OR-mask '{}' does not match request '{}'", be16(data, 4), orMask));
    }
    return Response{Bytes(data.subspan(2, 4)), std::nullopt};
  }
  Response r{Bytes(data.subspan(2, 2)), std::nullopt};
  const uint16_t word = be16(req.Head(), 2);
  if (be16(data, 2) != word) {
    // Only EchoValue and EchoQuantity get here, since EchoMasks returned above.
    const char* what = req.check == AnswerCheck::EchoValue ? "value" : "quantity";
    r.err = base::Error(
        fmt::format("modbus: response {} '{}' does not match request '{}'", what, be16(data, 2), word));
  }
  return r;
}

// The byte count covers everything after itself, so it must equal size minus 2, and at most 31
// queued values are accepted; e.g. 00 06 00 02 and four value bytes pass and yield those four
// bytes.
Response fifoCheck(std::span<const uint8_t> data) {
  if (data.size() < 4) {
    return fail(fmt::format("modbus: response data size '{}' is less than expected '{}'", data.size(), 4));
  }
  const std::size_t count = be16(data, 0);
  if (count != data.size() - 2) {
    return fail(fmt::format("modbus: response data size '{}' does not match count '{}'", data.size() - 2, count));
  }
  const uint16_t fifoCount = be16(data, 2);
  if (fifoCount > 31) {
    return fail(fmt::format("modbus: fifo count '{}' is greater than expected '{}'", fifoCount, 31));
  }
  return Response{Bytes(data.subspan(4)), std::nullopt};
}

// Parses only to validate; the payload is the whole data after the function code, header included,
// and the decoded objects are dropped.
Response deviceIdCheck(std::span<const uint8_t> data) {
  if (auto id = ParseDeviceIdentification(data); !id) return Response{{}, id.error()};
  return Response{Bytes(data), std::nullopt};
}

}  // namespace

// The header bytes are MEI type, read code, conformity, more-follows (only 0xFF means true), next
// object id and object count; each object is an id, a length and that many value bytes. Every
// object must fit before it is read, and the last must end exactly at the data's end, e.g. 6 + (2
// + 4) + (2 + 3) = 17 bytes.
base::Result<DeviceIdentification> ParseDeviceIdentification(std::span<const uint8_t> data) {
  if (data.size() < 6) {
    return base::Fail(fmt::format("modbus: response data size '{}' is less than expected '{}'", data.size(), 6));
  }
  if (data[0] != MEITypeReadDeviceIdentification) {
    return base::Fail(fmt::format("modbus: response MEI type '{}' does not match request '{}'", data[0],
                                  MEITypeReadDeviceIdentification));
  }
  DeviceIdentification id;
  id.ReadDeviceIdCode = data[1];
  id.Conformity = data[2];
  id.MoreFollows = data[3] == 0xFF;
  id.NextObjectId = data[4];
  std::size_t at = 6;
  for (unsigned i = 0; i < data[5]; ++i) {
    // The length byte must be present before it is read, and then the value must fit.
    if (at + 2 > data.size() || at + 2 + data[at + 1] > data.size()) {
      return base::Fail(fmt::format("modbus: response data size '{}' is too short for '{}' objects", data.size(),
                                    data[5]));
    }
    const std::size_t len = data[at + 1];
    id.Objects.emplace_back(data[at], std::string(reinterpret_cast<const char*>(data.data() + at + 2), len));
    at += 2 + len;
  }
  if (at != data.size()) {
    return base::Fail(fmt::format("modbus: response data size '{}' does not match objects '{}'", data.size(), at));
  }
  return id;
}

Request NewReadCoilsRequest(uint16_t address, uint16_t quantity) {
  return readRequest(FuncCodeReadCoils, address, quantity, 2000);
}

Request NewReadDiscreteInputsRequest(uint16_t address, uint16_t quantity) {
  return readRequest(FuncCodeReadDiscreteInputs, address, quantity, 2000);
}

Request NewReadHoldingRegistersRequest(uint16_t address, uint16_t quantity) {
  return readRequest(FuncCodeReadHoldingRegisters, address, quantity, 125);
}

Request NewReadInputRegistersRequest(uint16_t address, uint16_t quantity) {
  return readRequest(FuncCodeReadInputRegisters, address, quantity, 125);
}

Request NewWriteSingleCoilRequest(uint16_t address, uint16_t value) {
  Request r = make(FuncCodeWriteSingleCoil, AnswerCheck::EchoValue, {address, value});
  // Any other state is still framed as given; only `error` marks it.
  if (value != 0xFF00 && value != 0x0000) {
    r.error = base::Error(fmt::format("modbus: state '{}' must be either 0xFF00 (ON) or 0x0000 (OFF)", value));
  }
  return r;
}

Request NewWriteSingleRegisterRequest(uint16_t address, uint16_t value) {
  return make(FuncCodeWriteSingleRegister, AnswerCheck::EchoValue, {address, value});
}

Request NewWriteMultipleCoilsRequest(uint16_t address, uint16_t quantity, std::span<const uint8_t> value) {
  return writeMultipleRequest(FuncCodeWriteMultipleCoils, address, quantity, value, 1968);
}

Request NewWriteMultipleRegistersRequest(uint16_t address, uint16_t quantity, std::span<const uint8_t> value) {
  return writeMultipleRequest(FuncCodeWriteMultipleRegisters, address, quantity, value, 123);
}

Request NewMaskWriteRegisterRequest(uint16_t address, uint16_t andMask, uint16_t orMask) {
  return make(FuncCodeMaskWriteRegister, AnswerCheck::EchoMasks, {address, andMask, orMask});
}

Request NewReadWriteMultipleRegistersRequest(uint16_t readAddress, uint16_t readQuantity, uint16_t writeAddress,
                                             uint16_t writeQuantity, std::span<const uint8_t> value) {
  Request r = make(FuncCodeReadWriteMultipleRegisters, AnswerCheck::CountStrict,
                   {readAddress, readQuantity, writeAddress, writeQuantity});
  r.head[r.headLength++] = static_cast<uint8_t>(value.size());
  r.tail = value;
  r.error = quantityError("quantity to read", readQuantity, 1, 125);
  // Only the first violated limit is kept: the write quantity is checked only once the read
  // quantity passes.
  if (!r.error) r.error = quantityError("quantity to write", writeQuantity, 1, 121);
  return r;
}

Request NewReadFIFOQueueRequest(uint16_t address) { return make(FuncCodeReadFIFOQueue, AnswerCheck::Fifo, {address}); }

// There is no quantity limit here, so even 0 is accepted.
Request NewReadOilRecordRequest(uint16_t address, uint16_t quantity) {
  return make(FuncCodeReadOilRecord, AnswerCheck::CountTolerant, {address, quantity});
}

Request NewReadDeviceIdentificationRequest(uint8_t readDeviceIdCode, uint8_t objectId) {
  Request r;
  r.FunctionCode = FuncCodeEncapsulatedInterface;
  r.check = AnswerCheck::DeviceId;
  r.head[r.headLength++] = MEITypeReadDeviceIdentification;
  r.head[r.headLength++] = readDeviceIdCode;
  r.head[r.headLength++] = objectId;
  return r;
}

base::Result<std::size_t> EncodeRequest(const Request& req, uint8_t slaveId, std::span<uint8_t, kMaxFrameSize> out) {
  return EncodeFrame(slaveId, req.FunctionCode, req.Head(), req.tail, out);
}

// Verify runs on both raw frames before Decode. A function code other than the request's is
// reported as an exception, with the answer's first data byte as the code or 0 when there is none.
// This comes before the empty-data check, so a bare exception frame still yields an exception
// error.
Response CheckAnswer(const Request& req, const rtuPackager& packager, std::span<const uint8_t> aduRequest,
                     std::span<const uint8_t> aduResponse) {
  if (auto v = packager.Verify(aduRequest, aduResponse); !v) return Response{{}, v.error()};
  auto pdu = packager.Decode(aduResponse);
  if (!pdu) return Response{{}, pdu.error()};
  if (pdu->FunctionCode != req.FunctionCode) {
    const uint8_t code = pdu->Data.empty() ? 0 : pdu->Data[0];
    return Response{{}, NewModbusError(pdu->FunctionCode, code)};
  }
  if (pdu->Data.empty()) return fail("modbus: response data is empty");
  switch (req.check) {
    case AnswerCheck::CountTolerant:
    case AnswerCheck::CountStrict:
      return countCheck(req, pdu->Data);
    case AnswerCheck::EchoValue:
    case AnswerCheck::EchoQuantity:
    case AnswerCheck::EchoMasks:
      return echoCheck(req, pdu->Data);
    case AnswerCheck::Fifo:
      return fifoCheck(pdu->Data);
    case AnswerCheck::DeviceId:
      return deviceIdCheck(pdu->Data);
  }
  // Reached only when `check` holds a value outside the enumerators.
  return fail("modbus: unknown answer check");
}

}  // namespace modbus
