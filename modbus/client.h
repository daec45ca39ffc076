// The Modbus client: one function call (read coils, write registers, ...) becomes
// one request, runs through a ClientHandler, and comes back as the answer's
// payload bytes or an error. Operations are coroutines on the gateway reactor;
// none retries and the client keeps no state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "modbus/modbus.h"
#include "modbus/request.h"

namespace modbus {

// Packager and transporter together, as the client sees them: one exchange runs
// the request through encode, send, receive, verify, decode and the request's
// checks, and no other exchange on the same connection overlaps it.
class ClientHandler {
 public:
  virtual ~ClientHandler() = default;
  // A request carrying a limit violation (`req.error`) returns it without sending.
  virtual asio::awaitable<Response> Exchange(Request req) = 0;
};

// Every operation returns the answer's payload (a copy, valid as long as the
// caller keeps it) or the error. Value byte strings passed in must stay valid
// until the operation completes.
class Client {
 public:
  explicit Client(std::shared_ptr<ClientHandler> handler) : handler_(std::move(handler)) {}

  asio::awaitable<Response> ReadCoils(uint16_t address, uint16_t quantity) const;
  asio::awaitable<Response> ReadDiscreteInputs(uint16_t address, uint16_t quantity) const;
  asio::awaitable<Response> ReadHoldingRegisters(uint16_t address, uint16_t quantity) const;
  asio::awaitable<Response> ReadInputRegisters(uint16_t address, uint16_t quantity) const;
  // `value` must be 0xFF00 (on) or 0x0000 (off).
  asio::awaitable<Response> WriteSingleCoil(uint16_t address, uint16_t value) const;
  asio::awaitable<Response> WriteSingleRegister(uint16_t address, uint16_t value) const;
  // `value`: ceil(quantity / 8) bytes, not checked against `quantity`.
  asio::awaitable<Response> WriteMultipleCoils(uint16_t address, uint16_t quantity,
                                               std::span<const uint8_t> value) const;
  // `value`: 2 × quantity bytes, not checked against `quantity`.
  asio::awaitable<Response> WriteMultipleRegisters(uint16_t address, uint16_t quantity,
                                                   std::span<const uint8_t> value) const;
  asio::awaitable<Response> MaskWriteRegister(uint16_t address, uint16_t andMask, uint16_t orMask) const;
  asio::awaitable<Response> ReadWriteMultipleRegisters(uint16_t readAddress, uint16_t readQuantity,
                                                       uint16_t writeAddress, uint16_t writeQuantity,
                                                       std::span<const uint8_t> value) const;
  asio::awaitable<Response> ReadFIFOQueue(uint16_t address) const;
  // Non-standard function 66: a function 3 request whose answer carries 32 record bytes.
  asio::awaitable<Response> ReadOilRecord(uint16_t address, uint16_t quantity) const;
  // Function 43, MEI type 14; the payload reads with ParseDeviceIdentification.
  asio::awaitable<Response> ReadDeviceIdentification(uint8_t readDeviceIdCode, uint8_t objectId) const;

  const std::shared_ptr<ClientHandler>& Handler() const { return handler_; }

 private:
  std::shared_ptr<ClientHandler> handler_;
};

inline Client NewClient(std::shared_ptr<ClientHandler> handler) { return Client(std::move(handler)); }

}  // namespace modbus
