/*
 * Maps the error of a failed exchange to a FailureClass and gives each class a fixed name for
 * diagnostics; a Modbus exception is checked before the error's cause.
 */
#include "internal/services/client/failure_class.h"

#include "driver/error.h"

namespace services {

// Other falls out of the switch, so it and any value outside the enum are named other.
std::string_view FailureClassName(FailureClass c) {
  switch (c) {
    case FailureClass::Timeout:
      return "timeout";
    case FailureClass::Refused:
      return "refused";
    case FailureClass::Reset:
      return "reset";
    case FailureClass::Eof:
      return "eof";
    case FailureClass::Exception:
      return "exception";
    case FailureClass::Crc:
      return "crc";
    case FailureClass::SlaveId:
      return "slave_id";
    case FailureClass::Other:
      break;
  }
  return "other";
}

Failure ClassifyFailure(const base::Error& err) {
  // The exception code is kept whole, codes above 15 included.
  if (const auto* m = err.AsModbus()) return {FailureClass::Exception, m->exception_code};
  switch (driver::CauseOf(err)) {
    case base::Cause::Timeout:
      return {FailureClass::Timeout};
    case base::Cause::Refused:
      return {FailureClass::Refused};
    case base::Cause::Reset:
      return {FailureClass::Reset};
    case base::Cause::Eof:
      return {FailureClass::Eof};
    case base::Cause::Crc:
      return {FailureClass::Crc};
    case base::Cause::SlaveId:
      return {FailureClass::SlaveId};
    // An error with no recognised cause is counted as Other.
    case base::Cause::None:
      break;
  }
  return {FailureClass::Other};
}

}  // namespace services
