/*
 * Names Modbus exception codes and builds the error an exception answer turns into; its text and
 * its ModbusErrorInfo payload both carry the codes as received.
 */
#include "modbus/modbus.h"

#include <fmt/format.h>

namespace modbus {

// Codes 0, 7, 9 and everything from 12 upward fall to "unknown".
std::string_view ExceptionName(uint8_t exceptionCode) {
  switch (exceptionCode) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown";
  }
}

// The function code is passed as received, exception bit included, e.g. 131 for function 3.
base::Error NewModbusError(uint8_t functionCode, uint8_t exceptionCode) {
  return base::Error::WithModbus(fmt::format("modbus: exception '{}' ({}), function '{}'", exceptionCode,
                                             ExceptionName(exceptionCode), functionCode),
                                 base::ModbusErrorInfo{functionCode, exceptionCode});
}

}  // namespace modbus
