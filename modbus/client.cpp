/*
 * Maps each Modbus operation onto one request value: it builds the request with the matching
 * constructor function and returns the handler's Exchange awaitable unchanged. These functions are
 * not coroutines themselves, so the request is built as soon as the operation is called, before
 * the caller awaits anything. Only Exchange runs later, on the reactor, where encoding, sending,
 * checking the answer and reporting errors all happen.
 */
#include "modbus/client.h"

namespace modbus {

// The operations are plain functions handing a request value to the handler's
// exchange coroutine: one coroutine frame per operation instead of two.

asio::awaitable<Response> Client::ReadCoils(uint16_t address, uint16_t quantity) const {
  // Exchange takes the request by value, so as a coroutine parameter it moves into that
  // coroutine's frame and outlives this function's return.
  return handler_->Exchange(NewReadCoilsRequest(address, quantity));
}

asio::awaitable<Response> Client::ReadDiscreteInputs(uint16_t address, uint16_t quantity) const {
  return handler_->Exchange(NewReadDiscreteInputsRequest(address, quantity));
}

asio::awaitable<Response> Client::ReadHoldingRegisters(uint16_t address, uint16_t quantity) const {
  return handler_->Exchange(NewReadHoldingRegistersRequest(address, quantity));
}

asio::awaitable<Response> Client::ReadInputRegisters(uint16_t address, uint16_t quantity) const {
  return handler_->Exchange(NewReadInputRegistersRequest(address, quantity));
}

// `value` is passed on as given; this function makes no check against 0xFF00 or 0x0000.
asio::awaitable<Response> Client::WriteSingleCoil(uint16_t address, uint16_t value) const {
  return handler_->Exchange(NewWriteSingleCoilRequest(address, value));
}

asio::awaitable<Response> Client::WriteSingleRegister(uint16_t address, uint16_t value) const {
  return handler_->Exchange(NewWriteSingleRegisterRequest(address, value));
}

asio::awaitable<Response> Client::WriteMultipleCoils(uint16_t address, uint16_t quantity,
                                                     std::span<const uint8_t> value) const {
  return handler_->Exchange(NewWriteMultipleCoilsRequest(address, quantity, value));
}

asio::awaitable<Response> Client::WriteMultipleRegisters(uint16_t address, uint16_t quantity,
                                                         std::span<const uint8_t> value) const {
  return handler_->Exchange(NewWriteMultipleRegistersRequest(address, quantity, value));
}

asio::awaitable<Response> Client::MaskWriteRegister(uint16_t address, uint16_t andMask, uint16_t orMask) const {
  return handler_->Exchange(NewMaskWriteRegisterRequest(address, andMask, orMask));
}

asio::awaitable<Response> Client::ReadWriteMultipleRegisters(uint16_t readAddress, uint16_t readQuantity,
                                                             uint16_t writeAddress, uint16_t writeQuantity,
                                                             std::span<const uint8_t> value) const {
  // Reads and writes travel in one request, so the device performs both in a single exchange and
  // one answer carries the registers that were read.
  return handler_->Exchange(
      NewReadWriteMultipleRegistersRequest(readAddress, readQuantity, writeAddress, writeQuantity, value));
}

asio::awaitable<Response> Client::ReadFIFOQueue(uint16_t address) const {
  return handler_->Exchange(NewReadFIFOQueueRequest(address));
}

asio::awaitable<Response> Client::ReadOilRecord(uint16_t address, uint16_t quantity) const {
  return handler_->Exchange(NewReadOilRecordRequest(address, quantity));
}

asio::awaitable<Response> Client::ReadDeviceIdentification(uint8_t readDeviceIdCode, uint8_t objectId) const {
  return handler_->Exchange(NewReadDeviceIdentificationRequest(readDeviceIdCode, objectId));
}

}  // namespace modbus
