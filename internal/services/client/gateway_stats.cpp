/*
 * Names the request functions and counts one failed request into the per-class and
 * per-exception-code tallies, adding to the round-trip histogram only for failures that still
 * brought an answer.
 */
#include "internal/services/client/gateway_stats.h"

namespace services {

std::string_view RequestFunctionName(RequestFunction f) {
  static constexpr std::array<std::string_view, kRequestFunctions> kNames = {
      "read_coils",        "read_discrete_inputs",  "read_holding_registers", "read_input_registers",
      "write_single_coil", "write_single_register", "write_multiple_coils",   "write_multiple_registers"};
  // The names are listed in the enum's order, so the enum value is the index.
  return kNames[static_cast<size_t>(f)];
}

void GatewayStats::countFailure(const base::Error& err, std::chrono::nanoseconds elapsed) {
  ++failures;
  Failure f = ClassifyFailure(err);
  ++failuresByClass[static_cast<size_t>(f.cls)];
  switch (f.cls) {
    case FailureClass::Exception:
      // For example, code 2 goes to slot 2, while codes 0 and 16 or above share slot 0.
      ++exceptionsByCode[f.exceptionCode < kExceptionSlots ? f.exceptionCode : 0];
      rtt.Observe(elapsed);
      break;
    case FailureClass::Crc:
    case FailureClass::SlaveId:
      rtt.Observe(elapsed);
      break;
    // Time-outs and broken connections are not round trips, so rtt leaves them out.
    default:
      break;
  }
}

}  // namespace services
