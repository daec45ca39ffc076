/*
 * Checks that ClassifyFailure sorts the errors of client and transport into classes, texts worded
 * by either operating system included, and that GatewayStats counts each request by function, each
 * failure by class and each exception by code while timing only the requests that were answered.
 */
#include "internal/services/client/failure_class.h"

#include <gtest/gtest.h>

#include "internal/services/client/gateway_stats.h"
#include "logger/logger.h"
#include "modbus/modbus.h"

namespace {

using services::FailureClass;
using namespace std::chrono_literals;

TEST(FailureClass, ClassifiesTheErrorsOfClientAndTransport) {
  // An exception answer with code 2, used bare and wrapped in a notice below.
  const base::Error exception = modbus::NewModbusError(0x83, 2);
  struct Case {
    const char* name;
    base::Error err;
    FailureClass want;
    // Zero for every case but exceptions, matching the default exceptionCode of Failure.
    uint8_t code = 0;
  } cases[] = {
      {"read deadline", base::Error("read tcp 127.0.0.1:40312->127.0.0.1:502: i/o timeout"), FailureClass::Timeout},
      {"dial deadline", base::Error("dial tcp 127.0.0.1:502: i/o timeout"), FailureClass::Timeout},
      {"refused", base::Error("dial tcp 127.0.0.1:502: connect: connection refused"), FailureClass::Refused},
      {"refused, other system's words",
       base::Error("No connection could be made because the target machine actively refused it"),
       FailureClass::Refused},
      {"reset", base::Error("read tcp 127.0.0.1:40312->127.0.0.1:502: connection reset by peer"),
       FailureClass::Reset},
      {"broken pipe", base::Error("write tcp 127.0.0.1:40312->127.0.0.1:502: broken pipe"), FailureClass::Reset},
      {"end of stream", base::Eof(), FailureClass::Eof},
      {"end of stream mid-frame", base::UnexpectedEof(), FailureClass::Eof},
      {"end of stream wrapped", base::Error::Wrap("read: EOF", base::Eof()), FailureClass::Eof},
      {"exception", exception, FailureClass::Exception, 2},
      {"exception with a suggestion", logger::NewErrorFocusNotice("检查站号和数据点地址是否配置正确", exception),
       FailureClass::Exception, 2},
      {"exception code above 15", modbus::NewModbusError(0x83, 0x20), FailureClass::Exception, 0x20},
      {"crc", base::Error("modbus: response crc '0' does not match expected '4660'"), FailureClass::Crc},
      {"slave id", base::Error("modbus: response slave id '2' does not match request '1'"), FailureClass::SlaveId},
      {"closed by us", base::Error("use of closed network connection"), FailureClass::Other},
      {"short answer", base::Error("modbus: response data size '4' does not match count '6'"), FailureClass::Other},
      {"no host", base::Error("dial tcp: lookup nowhere.invalid: no such host"), FailureClass::Other},
  };
  // Each failing case prints its name and the class it got.
  for (const auto& c : cases) {
    auto f = services::ClassifyFailure(c.err);
    EXPECT_EQ(f.cls, c.want) << c.name << ": " << services::FailureClassName(f.cls);
    EXPECT_EQ(f.exceptionCode, c.code) << c.name;
  }
}

TEST(GatewayStats, CountsByFunctionClassAndCodeAndTimesAnswersOnly) {
  services::GatewayStats s;
  using F = services::RequestFunction;
  // The one success: it counts as a request and as a round trip but not as a failure.
  s.Count(F::ReadHoldingRegisters, std::nullopt, 3ms);
  s.Count(F::ReadHoldingRegisters, modbus::NewModbusError(0x83, 2), 4ms);
  s.Count(F::WriteSingleCoil, modbus::NewModbusError(0x85, 0x20), 4ms);
  s.Count(F::ReadCoils, base::Error("read tcp a->b: i/o timeout"), 1s);
  s.Count(F::ReadCoils, base::Error("modbus: response crc '0' does not match expected '1'"), 2ms);

  EXPECT_EQ(s.requests, 5u);
  // Every call but the first carries an error.
  EXPECT_EQ(s.failures, 4u);
  EXPECT_EQ(s.requestsByFunction[static_cast<size_t>(F::ReadHoldingRegisters)], 2u);
  EXPECT_EQ(s.requestsByFunction[static_cast<size_t>(F::ReadCoils)], 2u);
  EXPECT_EQ(s.requestsByFunction[static_cast<size_t>(F::WriteSingleCoil)], 1u);
  // Codes 2 and 0x20 both class as Exception.
  EXPECT_EQ(s.failuresByClass[static_cast<size_t>(FailureClass::Exception)], 2u);
  EXPECT_EQ(s.failuresByClass[static_cast<size_t>(FailureClass::Timeout)], 1u);
  EXPECT_EQ(s.failuresByClass[static_cast<size_t>(FailureClass::Crc)], 1u);
  // Only the first exception lands in slot 2.
  EXPECT_EQ(s.exceptionsByCode[2], 1u);
  EXPECT_EQ(s.exceptionsByCode[0], 1u) << "codes above 15 share slot 0";
  // The time-out is not a round trip: four observations, none of a second.
  EXPECT_EQ(s.rtt.Count(), 4u);
  // The four answered requests took 3, 4, 4 and 2 ms, 13 ms in all, kept in nanoseconds.
  EXPECT_EQ(s.rtt.sumNs, 13'000'000u);
  // Function names are lower case with underscores, like the failure class names.
  EXPECT_EQ(services::RequestFunctionName(F::WriteMultipleRegisters), "write_multiple_registers");
}

}  // namespace
