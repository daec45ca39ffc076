// A blocking face of the Modbus stack for tests and tools: it owns a reactor
// thread and one gateway connection; each call runs the coroutine operation on
// that thread and waits for its result. Not for the daemon's polling path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "modbus/line_logger.h"
#include "modbus/modbus.h"

namespace modbus {

class BlockingClient {
 public:
  struct Options {
    std::chrono::nanoseconds Timeout{std::chrono::seconds(10)};
    std::chrono::nanoseconds IdleTimeout{std::chrono::seconds(60)};
    uint8_t SlaveId = 0xFF;
    std::shared_ptr<LineLogger> Logger;
  };

  explicit BlockingClient(std::string address) : BlockingClient(std::move(address), Options()) {}
  BlockingClient(std::string address, Options options);
  ~BlockingClient();
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  // The slave id of the following calls.
  void SetSlaveId(uint8_t id);

  base::Result<void> Connect();
  base::Result<void> Close();
  bool Connected();
  // One raw exchange of a request frame.
  base::Result<Bytes> Send(std::span<const uint8_t> aduRequest);

  Response ReadCoils(uint16_t address, uint16_t quantity);
  Response ReadDiscreteInputs(uint16_t address, uint16_t quantity);
  Response ReadHoldingRegisters(uint16_t address, uint16_t quantity);
  Response ReadInputRegisters(uint16_t address, uint16_t quantity);
  Response WriteSingleCoil(uint16_t address, uint16_t value);
  Response WriteSingleRegister(uint16_t address, uint16_t value);
  Response WriteMultipleCoils(uint16_t address, uint16_t quantity, std::span<const uint8_t> value);
  Response WriteMultipleRegisters(uint16_t address, uint16_t quantity, std::span<const uint8_t> value);
  Response MaskWriteRegister(uint16_t address, uint16_t andMask, uint16_t orMask);
  Response ReadWriteMultipleRegisters(uint16_t readAddress, uint16_t readQuantity, uint16_t writeAddress,
                                      uint16_t writeQuantity, std::span<const uint8_t> value);
  Response ReadFIFOQueue(uint16_t address);
  Response ReadOilRecord(uint16_t address, uint16_t quantity);
  Response ReadDeviceIdentification(uint8_t readDeviceIdCode, uint8_t objectId);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace modbus
