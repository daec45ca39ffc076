// Shared vocabulary of the Modbus stack: protocol data units, the fixed-size byte
// buffer that carries frames and payloads without touching the heap, the result
// of one client operation, and the exception-answer error.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace modbus {

// The largest RTU frame; also the receive buffer of a connection.
inline constexpr std::size_t kMaxFrameSize = 256;
// The shortest RTU frame: slave id, function code, two CRC bytes.
inline constexpr std::size_t kMinFrameSize = 4;
// An exception answer: slave id, function code | 0x80, exception code, CRC.
inline constexpr std::size_t kExceptionFrameSize = 5;

inline constexpr uint8_t FuncCodeReadCoils = 1;
inline constexpr uint8_t FuncCodeReadDiscreteInputs = 2;
inline constexpr uint8_t FuncCodeReadHoldingRegisters = 3;
inline constexpr uint8_t FuncCodeReadInputRegisters = 4;
inline constexpr uint8_t FuncCodeWriteSingleCoil = 5;
inline constexpr uint8_t FuncCodeWriteSingleRegister = 6;
inline constexpr uint8_t FuncCodeWriteMultipleCoils = 15;
inline constexpr uint8_t FuncCodeWriteMultipleRegisters = 16;
inline constexpr uint8_t FuncCodeMaskWriteRegister = 22;
inline constexpr uint8_t FuncCodeReadWriteMultipleRegisters = 23;
inline constexpr uint8_t FuncCodeReadFIFOQueue = 24;
inline constexpr uint8_t FuncCodeEncapsulatedInterface = 43;
inline constexpr uint8_t FuncCodeReadOilRecord = 66;

// The MEI type of Read Device Identification under function 43.
inline constexpr uint8_t MEITypeReadDeviceIdentification = 14;

// A function code and everything of the PDU after it. `Data` is a view: of the
// caller's bytes for a request, of the received frame for an answer.
struct ProtocolDataUnit {
  uint8_t FunctionCode = 0;
  std::span<const uint8_t> Data;
};

// Up to 256 bytes held inline, so frames and payloads travel by value without
// heap allocation. Only the first size() bytes are meaningful.
class Bytes {
 public:
  static constexpr std::size_t kCapacity = kMaxFrameSize;

  Bytes() = default;
  // Takes at most kCapacity bytes of `b`.
  explicit Bytes(std::span<const uint8_t> b) { assign(b); }
  Bytes(std::initializer_list<uint8_t> b) { assign(std::span<const uint8_t>(b.begin(), b.size())); }
  Bytes(const Bytes& o) : size_(o.size_) { std::memcpy(buf_.data(), o.buf_.data(), size_); }
  Bytes& operator=(const Bytes& o) {
    size_ = o.size_;
    std::memmove(buf_.data(), o.buf_.data(), size_);
    return *this;
  }

  void assign(std::span<const uint8_t> b) {
    size_ = static_cast<uint16_t>(std::min(b.size(), kCapacity));
    if (size_ != 0) std::memmove(buf_.data(), b.data(), size_);
  }
  void clear() { size_ = 0; }

  const uint8_t* data() const { return buf_.data(); }
  uint8_t* data() { return buf_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return buf_.data(); }
  const uint8_t* end() const { return buf_.data() + size_; }
  uint8_t operator[](std::size_t i) const { return buf_[i]; }

  std::span<const uint8_t> span() const { return {buf_.data(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: a view of the bytes
  std::vector<uint8_t> ToVector() const { return {begin(), end()}; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  uint16_t size_ = 0;
  std::array<uint8_t, kCapacity> buf_;
};

// The outcome of one client operation: the answer's payload bytes and, on
// failure, the error. Some failures (an echo that differs from the request)
// carry the echoed bytes as well, so both fields can be set.
struct Response {
  Bytes data;
  std::optional<base::Error> err;

  bool ok() const { return !err.has_value(); }
  explicit operator bool() const { return ok(); }
};

// The name of a Modbus exception code ("illegal data address", ... "unknown").
std::string_view ExceptionName(uint8_t exceptionCode);

// The error of an exception answer: text "modbus: exception '2' (illegal data
// address), function '131'", payload base::ModbusErrorInfo.
base::Error NewModbusError(uint8_t functionCode, uint8_t exceptionCode);

}  // namespace modbus
