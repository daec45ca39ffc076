// RTU framing: slave id, function code, data, CRC (low byte first), carried
// unchanged over TCP (no MBAP header, no transaction id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "modbus/modbus.h"

namespace modbus {

struct rtuPackager {
  // Written into every request frame; the connection handler sets it before each request.
  uint8_t SlaveId = 0xFF;

  // The request frame for `pdu`. Fails when the frame would exceed 256 bytes.
  base::Result<Bytes> Encode(const ProtocolDataUnit& pdu) const;
  // Checks an answer frame's length and slave id against its request frame.
  base::Result<void> Verify(std::span<const uint8_t> aduRequest, std::span<const uint8_t> aduResponse) const;
  // Checks the CRC of an answer frame that passed Verify and returns its unit;
  // the unit's Data is a view into `adu`.
  base::Result<ProtocolDataUnit> Decode(std::span<const uint8_t> adu) const;
};

// The total length of the answer to the request frame `adu`, predicted from its
// function code and quantity. 4 for function codes without a fixed answer layout.
std::size_t calculateResponseLength(std::span<const uint8_t> adu);

// The length of a Read Device Identification answer (function 43, MEI type
// 14), which the answer itself gives in its object count and object lengths:
// from the first `received` bytes, the total frame length as far as they tell
// (header, the objects whose length bytes are in, two CRC bytes). An answer of
// another MEI type has no known layout: its received length is returned.
std::size_t deviceIdentificationLength(std::span<const uint8_t> received);

// Builds a request frame into `out` from the function code and the data given in
// two pieces (a fixed head and an optional value tail), so that callers need not
// join them first. Returns the frame length.
base::Result<std::size_t> EncodeFrame(uint8_t slaveId, uint8_t functionCode, std::span<const uint8_t> head,
                                      std::span<const uint8_t> tail, std::span<uint8_t, kMaxFrameSize> out);

// The error for a frame of `frameLength` bytes, which is more than 256.
base::Error FrameTooLongError(std::size_t frameLength);

}  // namespace modbus
