#include "driver/error.h"

#include <string_view>

#include "logger/logger.h"

namespace driver {

namespace {

using base::Cause;

// The network phrases both classifiers know, in the order they are tried: the
// first row whose phrase the text holds decides the cause, and the first one
// with a suggestion decides that. The three long phrases are another system's
// own texts for a refused, an aborted and a forcibly closed connection; its
// operators are told to look for a device that is off.
struct Phrase {
  std::string_view text;
  Cause cause;
  Suggestion suggestion;
};
constexpr Phrase kPhrases[] = {
    // Answers that arrived but fail their checks: their texts quote numbers
    // only, never the network phrases below.
    {"modbus: response crc", Cause::Crc, Suggestion::None},
    {"modbus: response slave id", Cause::SlaveId, Suggestion::None},
    {"timeout", Cause::Timeout, Suggestion::Timeout},
    {"No connection could be made because the target machine actively refused it", Cause::Refused,
     Suggestion::Refused},
    {"connection refused", Cause::Refused, Suggestion::Refused},
    {"An established connection was aborted by the software in your host machine", Cause::Reset,
     Suggestion::Refused},
    {"An existing connection was forcibly closed by the remote host", Cause::Reset, Suggestion::Refused},
    {"broken pipe", Cause::Reset, Suggestion::MaxConnections},
    {"use of closed network connection", Cause::None, Suggestion::MaxConnections},
    {"connection reset by peer", Cause::Reset, Suggestion::MaxConnections},
};

bool Holds(const std::string& text, std::string_view phrase) { return text.find(phrase) != std::string::npos; }

Suggestion SuggestionOf(Cause c) {
  switch (c) {
    case Cause::Timeout:
      return Suggestion::Timeout;
    case Cause::Refused:
      return Suggestion::Refused;
    case Cause::Reset:
      return Suggestion::MaxConnections;
    case Cause::Eof:
      return Suggestion::Closed;
    case Cause::Crc:
    case Cause::SlaveId:
    case Cause::None:
      break;
  }
  return Suggestion::None;
}

const char* SuggestionText(Suggestion s) {
  switch (s) {
    case Suggestion::Timeout:
      return "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)";
    case Suggestion::Refused:
      return "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放";
    case Suggestion::MaxConnections:
      return "检查服务端设备是否超过了最大连接数";
    case Suggestion::Closed:
      return "检查服务端设备是否关闭了连接";
    case Suggestion::Transaction:
      return "检查服务端设备是否有多个连接在读写引起事务不一致";
    case Suggestion::IllegalAddress:
      return "检查站号和数据点地址是否配置正确";
    case Suggestion::None:
      break;
  }
  return nullptr;
}

std::pair<Suggestion, base::Error> Suggest(Suggestion s, const base::Error& err) {
  if (s == Suggestion::None) return {s, err};
  return {s, logger::NewErrorFocusNotice(SuggestionText(s), err)};
}

}  // namespace

base::Cause CauseOf(const base::Error& err) {
  if (Cause c = err.CauseOf(); c != Cause::None) return c;
  const std::string& text = err.Text();
  for (const Phrase& p : kPhrases)
    if (p.cause != Cause::None && Holds(text, p.text)) return p.cause;
  return Cause::None;
}

std::pair<Suggestion, base::Error> TcpClientErrSuggest(const base::Error& err) {
  // A typed cause decides first; errors without one (other systems' texts, a
  // connection closed by us) by their phrases.
  if (Cause c = err.CauseOf(); c != Cause::None) return Suggest(SuggestionOf(c), err);
  const std::string& text = err.Text();
  for (const Phrase& p : kPhrases)
    if (p.suggestion != Suggestion::None && Holds(text, p.text)) return Suggest(p.suggestion, err);
  return {Suggestion::None, err};
}

std::pair<Suggestion, base::Error> ModbusErrSuggest(const base::Error& err) {
  const std::string& text = err.Text();
  if (Holds(text, "modbus: response transaction id") && Holds(text, "does not match request"))
    return Suggest(Suggestion::Transaction, err);
  if (Holds(text, "illegal data address")) return Suggest(Suggestion::IllegalAddress, err);
  return TcpClientErrSuggest(err);
}

}  // namespace driver
