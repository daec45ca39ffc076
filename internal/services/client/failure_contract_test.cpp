// The transport, the framing and both classifiers together: each failure a
// gateway can cause reaches the operator's suggestion and the failure counts
// with one meaning, whether it is read from its typed cause or from its text.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/error.h"
#include "internal/services/client/failure_class.h"
#include "internal/services/client/handler.h"
#include "modbus/blocking_client.h"
#include "modbus/fake_gateway_test.h"
#include "modbus/modbus.h"
#include "modbus/test_frames.h"

namespace {

using namespace std::chrono_literals;
using modbus::testing::FakeGateway;
using modbus::testing::Reply;
using driver::Suggestion;
using services::FailureClass;

// Read holding register 0 of slave 1: one register in the answer.
const std::vector<uint8_t> kAnswer = modbus::testing::WithCrc({0x01, 0x03, 0x02, 0x12, 0x34});

// A reply of one chunk sent with no delay, after which the gateway does `after`, which is Keep
// unless the case asks for a reset or close.
Reply Send(std::vector<uint8_t> bytes, Reply::After after = Reply::After::Keep) {
  return Reply{{{0ms, std::move(bytes)}}, after};
}

TEST(FailureContract, RealTransportErrorsMeanTheSameToBothClassifiers) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing listens
    base::Cause cause;
    Suggestion suggestion;
    FailureClass cls;
    bool textAlone;  // the text without its cause classifies the same
  };
  // XOR with 0xFF flips every bit of the last byte. Slave id, function and data stay intact, so
  // only the frame check can fail.
  std::vector<uint8_t> badCrc = kAnswer;
  badCrc.back() ^= 0xFF;
  // The same answer framed by slave 2. The client asks slave 1, so the answer is well formed but
  // fails the slave id check.
  std::vector<uint8_t> otherSlave = modbus::testing::WithCrc({0x02, 0x03, 0x02, 0x12, 0x34});
  // The two close cases have textAlone false: their cause is checked only as attached to the
  // error, not as recovered from the text.
  const Case cases[] = {
      {"refuse", std::nullopt, base::Cause::Refused, Suggestion::Refused, FailureClass::Refused, true},
      {"reset", Reply{{}, Reply::After::Reset}, base::Cause::Reset, Suggestion::MaxConnections, FailureClass::Reset,
       true},
      {"silence", Reply{}, base::Cause::Timeout, Suggestion::Timeout, FailureClass::Timeout, true},
      {"close before the answer", Reply{{}, Reply::After::Close}, base::Cause::Eof, Suggestion::Closed,
       FailureClass::Eof, false},
      {"close mid-frame", Send({kAnswer.begin(), kAnswer.begin() + 3}, Reply::After::Close), base::Cause::Eof,
       Suggestion::Closed, FailureClass::Eof, false},
      {"crc", Send(badCrc), base::Cause::Crc, Suggestion::None, FailureClass::Crc, true},
      {"slave id", Send(otherSlave), base::Cause::SlaveId, Suggestion::None, FailureClass::SlaveId, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeGateway> gw;
    // The address defaults to an unused port, so with no reply (the refuse case) the dial finds
    // nothing listening.
    std::string address = "127.0.0.1:" + std::to_string(modbus::testing::UnusedPort());
    if (c.reply) {
      // The fake gateway gives every request the case's reply, whatever bytes the request carries.
      gw.emplace([&](const std::vector<uint8_t>&, int) { return *c.reply; });
      address = gw->address();
    }
    modbus::BlockingClient::Options o;
    // A short time-out keeps the silence case quick; it is the 300 ms the client waits before
    // giving up.
    o.Timeout = 300ms;
    o.IdleTimeout = 0ms;
    o.SlaveId = 1;
    modbus::BlockingClient client(address, o);
    // One holding register at offset 0, the request that kAnswer answers.
    modbus::Response r = client.ReadHoldingRegisters(0, 1);
    ASSERT_FALSE(r.ok());
    const base::Error& err = *r.err;
    SCOPED_TRACE(err.Text());

    EXPECT_EQ(err.CauseOf(), c.cause) << "attached where it was found";
    EXPECT_EQ(driver::CauseOf(err), c.cause);
    // The suggestion comes with an error to hand on; its text must stay the transport's.
    auto [suggestion, advised] = driver::ModbusErrSuggest(err);
    EXPECT_EQ(suggestion, c.suggestion);
    EXPECT_EQ(advised.Text(), err.Text()) << "the platform sees the transport's own text";
    EXPECT_EQ(services::ClassifyFailure(err).cls, c.cls);
    // Classifying the handed-on error must give the same class as the raw one.
    EXPECT_EQ(services::ClassifyFailure(advised).cls, c.cls) << "a suggestion does not hide the cause";

    if (c.textAlone) {
      // An error rebuilt from the text alone has no typed cause, so every classifier must read the
      // same meaning from the text.
      const base::Error bare(err.Text());
      EXPECT_EQ(driver::CauseOf(bare), c.cause);
      EXPECT_EQ(driver::ModbusErrSuggest(bare).first, c.suggestion);
      EXPECT_EQ(services::ClassifyFailure(bare).cls, c.cls);
    }
  }
}

// What the connection handler does after a failed exchange, by suggestion:
// close and re-dial, re-dial on the open connection, or leave it alone.
TEST(FailureContract, HandlerClosesAndRedialsBySuggestion) {
  struct Case {
    const char* name;
    base::Error err;
    bool close;
    bool retry;
  };
  // Timeout, reset and transaction mismatch close and re-dial. Refusal and end of stream re-dial
  // without closing. Exception answers, CRC, slave id and other errors do neither.
  const Case cases[] = {
      {"timeout", base::Error("read tcp a->b: i/o timeout", base::Cause::Timeout), true, true},
      {"reset", base::Error("read tcp a->b: connection reset by peer", base::Cause::Reset), true, true},
      {"closed by us", base::Error("use of closed network connection"), true, true},
      {"transaction id", base::Error("modbus: response transaction id '1' does not match request '2'"), true, true},
      {"refused", base::Error("dial tcp b: connect: connection refused", base::Cause::Refused), false, true},
      {"another system's refusal",
       base::Error("An existing connection was forcibly closed by the remote host."), false, true},
      {"end of stream", base::Error::Wrap("read: EOF", base::Eof()), false, true},
      {"illegal data address", modbus::NewModbusError(0x83, 2), false, false},
      {"crc", base::Error("modbus: response crc '1' does not match expected '2'", base::Cause::Crc), false, false},
      {"slave id", base::Error("modbus: response slave id '2' does not match request '1'", base::Cause::SlaveId),
       false, false},
      {"other", base::Error("modbus: response data size '4' does not match count '6'"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [close, retry, e] = services::ModbusRTUTCPHandler::suggest(c.err);
    EXPECT_EQ(close, c.close);
    EXPECT_EQ(retry, c.retry);
    // suggest hands on the error with its text unchanged.
    EXPECT_EQ(e.Text(), c.err.Text());
  }
}

}  // namespace
