// The class of a failed gateway exchange, for counting failures by cause: the
// connection handler counts with it, diagnostics render it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace services {

enum class FailureClass : uint8_t {
  Timeout,    // no answer within the deadline (exchange or dial)
  Refused,    // the gateway refused the connection
  Reset,      // the connection broke: reset by peer, broken pipe, aborted
  Eof,        // the gateway closed the connection
  Exception,  // a Modbus exception answer
  Crc,        // an answer whose CRC does not match
  SlaveId,    // an answer from another slave than asked
  Other,
};
inline constexpr size_t kFailureClasses = 8;

// "timeout", "refused", "reset", "eof", "exception", "crc", "slave_id", "other".
std::string_view FailureClassName(FailureClass c);

struct Failure {
  FailureClass cls = FailureClass::Other;
  uint8_t exceptionCode = 0;  // set for Exception
};

// Classifies an error returned by the Modbus client or its transport. Pure:
// looks at the error's payloads and its text only.
Failure ClassifyFailure(const base::Error& err);

}  // namespace services
