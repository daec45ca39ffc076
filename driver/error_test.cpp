/*
 * Table-driven checks of the error classifiers. Each Case pairs an error with the suggestion code
 * expected and the text to be attached, or nullptr when the error must come back untouched. Check
 * compares both parts of the returned pair. The three tests cover ModbusErrSuggest's own classes
 * ahead of the network phrases, TcpClientErrSuggest alone, and typed causes that decide without
 * reading the text.
 */
#include "driver/error.h"

#include <gtest/gtest.h>

namespace driver {
namespace {

// The suggestion texts, kept here word for word so that a changed text in the classifier fails
// these tests.
constexpr const char* kTimeout = "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)";
constexpr const char* kRefused = "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放";
constexpr const char* kMaxConn = "检查服务端设备是否超过了最大连接数";
constexpr const char* kClosed = "检查服务端设备是否关闭了连接";
constexpr const char* kTransaction = "检查服务端设备是否有多个连接在读写引起事务不一致";
constexpr const char* kAddress = "检查站号和数据点地址是否配置正确";

struct Case {
  const char* name;
  base::Error err;
  Suggestion code;
  const char* suggest;  // nullptr: the error comes back unchanged
};

void Check(const Case& c, const std::pair<Suggestion, base::Error>& got) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(got.first, c.code);
  EXPECT_EQ(got.second.Text(), c.err.Text());
  if (c.suggest == nullptr) {
    // SameAs, not just equal text: for Suggestion::None the very error passed in must be returned.
    EXPECT_TRUE(got.second.SameAs(c.err));
    return;
  }
  const base::LogErrorInfo* info = got.second.AsLogErrorDirect();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->suggest, c.suggest);
  EXPECT_EQ(info->focus, 1);
  // A suggestion must come as a log-error wrapper with focus 1 through which the original error
  // still matches.
  EXPECT_TRUE(got.second.Is(c.err));  // the original stays reachable
}

TEST(ErrSuggest, ModbusClassesThenNetworkRules) {
  // The plain, once-wrapped and twice-wrapped EOF errors all expect Closed, so a typed cause is
  // found through wrapping, and UnexpectedEof counts like Eof.
  const base::Error wrapped_eof = base::Error::Wrap("modbus: read response: EOF", base::Eof());
  const base::Error deep_unexpected = base::Error::Wrap(
      "poll: " + wrapped_eof.Text(), base::Error::Wrap("read: unexpected EOF", base::UnexpectedEof()));
  // Phrase order decides: "timeout" comes before "connection refused" in the table, so the second
  // case is Timeout. Matching is case-sensitive, so "Connection refused" finds nothing. EOF counts
  // only as a typed cause, never from the text. A transaction id without "does not match request"
  // falls through to its timeout phrase.
  const Case cases[] = {
      {"deadline", base::Error("read tcp 127.0.0.1:502: i/o timeout"), Suggestion::Timeout, kTimeout},
      {"timeout before refused", base::Error("dial: timeout; connection refused"), Suggestion::Timeout, kTimeout},
      {"refused", base::Error("dial tcp 10.0.0.1:502: connect: connection refused"), Suggestion::Refused, kRefused},
      {"windows refused",
       base::Error("No connection could be made because the target machine actively refused it."), Suggestion::Refused, kRefused},
      {"windows aborted",
       base::Error("An established connection was aborted by the software in your host machine."), Suggestion::Refused, kRefused},
      {"windows reset", base::Error("An existing connection was forcibly closed by the remote host."), Suggestion::Refused,
       kRefused},
      {"capital C matches nothing", base::Error("Connection refused"), Suggestion::None, nullptr},
      {"broken pipe", base::Error("write: broken pipe"), Suggestion::MaxConnections, kMaxConn},
      {"closed conn", base::Error("use of closed network connection"), Suggestion::MaxConnections, kMaxConn},
      {"reset", base::Error("read: connection reset by peer"), Suggestion::MaxConnections, kMaxConn},
      {"eof itself", base::Eof(), Suggestion::Closed, kClosed},
      {"unexpected eof itself", base::UnexpectedEof(), Suggestion::Closed, kClosed},
      {"wrapped eof", wrapped_eof, Suggestion::Closed, kClosed},
      {"deeply wrapped", deep_unexpected, Suggestion::Closed, kClosed},
      {"EOF only in the text", base::Error("modbus: read response: EOF"), Suggestion::None, nullptr},
      {"transaction mismatch",
       base::Error("modbus: response transaction id '7' does not match request '8'; read timeout"), Suggestion::Transaction,
       kTransaction},
      {"transaction id without mismatch", base::Error("modbus: response transaction id '7' i/o timeout"), Suggestion::Timeout,
       kTimeout},
      {"illegal address wins over timeout",
       base::Error("modbus: exception '2' (illegal data address), function '131'; timeout"), Suggestion::IllegalAddress, kAddress},
      {"other", base::Error("modbus: response crc '1' does not match expected '2'"), Suggestion::None, nullptr},
  };
  // ModbusErrSuggest runs its two own checks before the network rules, which is why illegal data
  // address wins over a trailing timeout.
  for (const Case& c : cases) Check(c, ModbusErrSuggest(c.err));
}

// TcpClientErrSuggest skips the Modbus checks, so those texts come back as None, while a typed EOF
// still gives Closed.
TEST(ErrSuggest, TcpRulesKnowNoModbusClasses) {
  const Case cases[] = {
      {"illegal data address", base::Error("modbus: exception '2' (illegal data address)"), Suggestion::None, nullptr},
      {"mismatch", base::Error("modbus: response transaction id '1' does not match request '2'"), Suggestion::None, nullptr},
      {"eof", base::Error::Wrap("x: EOF", base::Eof()), Suggestion::Closed, kClosed},
  };
  for (const Case& c : cases) Check(c, TcpClientErrSuggest(c.err));
}

// A typed cause decides before any phrase: the crc case holds "timeout" in its text yet returns
// None, because Crc maps to no suggestion.
TEST(ErrSuggest, TypedCauseDecidesBeforeTheText) {
  using base::Cause;
  const Case cases[] = {
      {"timeout", base::Error("read tcp a: i/o deadline", Cause::Timeout), Suggestion::Timeout, kTimeout},
      {"refused", base::Error("dial tcp a: connect: refused", Cause::Refused), Suggestion::Refused, kRefused},
      {"reset", base::Error("read tcp a: reset", Cause::Reset), Suggestion::MaxConnections, kMaxConn},
      {"wrapped", base::Error::Wrap("poll: reset", base::Error("reset", Cause::Reset)), Suggestion::MaxConnections,
       kMaxConn},
      {"crc beats a timeout phrase", base::Error("modbus: timeout crc", Cause::Crc), Suggestion::None, nullptr},
      {"slave id", base::Error("modbus: response slave id '2'", Cause::SlaveId), Suggestion::None, nullptr},
  };
  for (const Case& c : cases) Check(c, ModbusErrSuggest(c.err));
}

}  // namespace
}  // namespace driver
