// Classification of a failed device exchange into an operator suggestion; the
// suggestion also tells the connection handler what to do with the connection.
#pragma once

#include <utility>

#include "base/error.h"

namespace driver {

// The suggestion codes, by what the operator is told.
enum class Suggestion : int {
  None = 1,            // not a network failure: the error comes back as it is
  Timeout = 2,         // no answer in time
  Refused = 3,         // the device is off, or its port is closed
  MaxConnections = 4,  // the connection broke: too many connections?
  Closed = 5,          // the device closed the connection
  Transaction = 6,     // several connections reading and writing at once
  IllegalAddress = 7,  // slave id or point address wrong
};

// What a failed exchange met: the cause the transport or the framing attached,
// else the first network phrase of the text that names one (texts of other
// systems' network layers), else base::Cause::None.
base::Cause CauseOf(const base::Error& err);

// Network failures. Timeout..Closed return the error wrapped with its
// suggestion (same text, focus 1); None returns `err` itself.
std::pair<Suggestion, base::Error> TcpClientErrSuggest(const base::Error& err);

// Modbus-specific classes (Transaction, IllegalAddress), then as TcpClientErrSuggest.
std::pair<Suggestion, base::Error> ModbusErrSuggest(const base::Error& err);

}  // namespace driver
