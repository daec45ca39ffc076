// Figures of one gateway address: requests by function, failures by class,
// exception answers by code, re-dials and the round-trip time. The pool keeps
// them across re-dials; they are touched on the reactor only, so every count
// is a plain increment.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "driver/metrics.h"
#include "internal/services/client/failure_class.h"

namespace services {

// The operations a gateway connection sends.
enum class RequestFunction : uint8_t {
  ReadCoils,
  ReadDiscreteInputs,
  ReadHoldingRegisters,
  ReadInputRegisters,
  WriteSingleCoil,
  WriteSingleRegister,
  WriteMultipleCoils,
  WriteMultipleRegisters,
};
inline constexpr size_t kRequestFunctions = 8;

// "read_coils", "read_discrete_inputs", ... "write_multiple_registers".
std::string_view RequestFunctionName(RequestFunction f);

// Exception codes 1 to 15 have a slot each; slot 0 holds 0 and anything above 15.
inline constexpr size_t kExceptionSlots = 16;

struct GatewayStats {
  uint64_t requests = 0;      // requests sent
  uint64_t failures = 0;      // requests without a good answer
  uint64_t reconnects = 0;    // re-dials after a failed exchange
  uint64_t dials = 0;         // first dials by the pool
  uint64_t dialFailures = 0;  // failed dials and re-dials
  uint64_t lateAnswers = 0;   // answers dropped because they came after their time-out
  uint64_t keptOpen = 0;      // time-outs of one unit that left a shared line open
  std::array<uint64_t, kRequestFunctions> requestsByFunction{};
  std::array<uint64_t, kFailureClasses> failuresByClass{};
  std::array<uint64_t, kExceptionSlots> exceptionsByCode{};
  // Requests that got an answer: good ones, exception answers, and answers
  // failing their CRC or slave id check. Time-outs and broken connections are
  // not round trips and are left out.
  driver::LatencyHistogram<driver::kRoundTripBounds> rtt;

  // One request's outcome; `elapsed` from just before the client call to its return.
  void Count(RequestFunction f, const std::optional<base::Error>& err, std::chrono::nanoseconds elapsed) {
    ++requests;
    ++requestsByFunction[static_cast<size_t>(f)];
    if (!err) {
      rtt.Observe(elapsed);
      return;
    }
    countFailure(*err, elapsed);
  }

 private:
  void countFailure(const base::Error& err, std::chrono::nanoseconds elapsed);
};

}  // namespace services
