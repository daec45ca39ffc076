// The answer side of the Modbus stack over arbitrary bytes: Verify, Decode and
// every operation's answer checks, on truncated, oversized and garbage frames,
// with and without a valid CRC (so the checks behind the CRC are reached).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "modbus/crc.h"
#include "modbus/request.h"
#include "modbus/rtu_packager.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool isModbusText(const base::Error& e) { return e.Text().rfind("modbus: ", 0) == 0; }

modbus::Request pickRequest(FuzzedDataProvider& in, const std::vector<uint8_t>& value) {
  const uint16_t a = in.ConsumeIntegral<uint16_t>();
  const uint16_t b = in.ConsumeIntegral<uint16_t>();
  const uint16_t c = in.ConsumeIntegral<uint16_t>();
  const uint16_t d = in.ConsumeIntegral<uint16_t>();
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 0: return modbus::NewReadCoilsRequest(a, b);
    case 1: return modbus::NewReadDiscreteInputsRequest(a, b);
    case 2: return modbus::NewReadHoldingRegistersRequest(a, b);
    case 3: return modbus::NewReadInputRegistersRequest(a, b);
    case 4: return modbus::NewWriteSingleCoilRequest(a, b);
    case 5: return modbus::NewWriteSingleRegisterRequest(a, b);
    case 6: return modbus::NewWriteMultipleCoilsRequest(a, b, value);
    case 7: return modbus::NewWriteMultipleRegistersRequest(a, b, value);
    case 8: return modbus::NewMaskWriteRegisterRequest(a, b, c);
    case 9: return modbus::NewReadWriteMultipleRegistersRequest(a, b, c, d, value);
    case 10: return modbus::NewReadFIFOQueueRequest(a);
    default: return modbus::NewReadOilRecordRequest(a, b);
  }
}

}  // namespace

namespace fuzz {

int ModbusInput(const uint8_t* data, size_t size) {
  QuietLogs();
  FuzzedDataProvider in(data, size);
  const std::vector<uint8_t> value = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
  const modbus::Request req = pickRequest(in, value);
  modbus::rtuPackager packager;
  packager.SlaveId = in.ConsumeIntegral<uint8_t>();
  const int mode = in.ConsumeIntegralInRange<int>(0, 2);
  std::vector<uint8_t> answer = in.ConsumeRemainingBytes<uint8_t>();

  // Framing of an arbitrary unit: at most 252 data bytes fit.
  auto framed = packager.Encode({req.FunctionCode, value});
  check(framed ? framed->size() == value.size() + 4 : value.size() > 252 && isModbusText(framed.error()));

  if (req.error) {
    check(isModbusText(*req.error));
    return 0;
  }
  std::array<uint8_t, modbus::kMaxFrameSize> buf{};
  auto len = modbus::EncodeRequest(req, packager.SlaveId, buf);
  if (!len) {
    check(req.FrameLength() > modbus::kMaxFrameSize && isModbusText(len.error()));
    return 0;
  }
  const std::span<const uint8_t> request(buf.data(), *len);
  check(modbus::calculateResponseLength(request) >= modbus::kMinFrameSize);

  // Mode 1: the answer body gets a valid CRC; mode 2: also the request's slave
  // id and function code (or its exception form) in front.
  if (mode == 2 && answer.size() >= 2) {
    answer[0] = request[0];
    answer[1] = (answer[1] & 1) ? static_cast<uint8_t>(request[1] | 0x80) : request[1];
  }
  if (mode != 0) {
    const uint16_t sum = modbus::Crc16(answer);
    answer.push_back(static_cast<uint8_t>(sum));
    answer.push_back(static_cast<uint8_t>(sum >> 8));
  }

  auto verified = packager.Verify(request, answer);
  if (verified) {
    auto pdu = packager.Decode(answer);
    if (pdu) {
      check(pdu->Data.size() + 4 == answer.size());
      check(pdu->Data.empty() || pdu->Data.data() == answer.data() + 2);
    } else {
      check(isModbusText(pdu.error()));
    }
  } else {
    check(isModbusText(verified.error()));
  }

  const modbus::Response r = modbus::CheckAnswer(req, packager, request, answer);
  check(r.data.size() <= answer.size());
  if (r.ok()) {
    check(verified.has_value());
  } else {
    check(isModbusText(*r.err));
  }
  return 0;
}

}  // namespace fuzz
