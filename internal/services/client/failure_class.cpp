#include "internal/services/client/failure_class.h"

#include <initializer_list>
#include <string>

namespace services {
namespace {

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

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
  if (const auto* m = err.AsModbus()) return {FailureClass::Exception, m->exception_code};
  if (err.Is(base::Eof()) || err.Is(base::UnexpectedEof())) return {FailureClass::Eof};
  const std::string& text = err.Text();
  // Answers that arrived but fail their checks come first: their texts quote
  // numbers only, never the network phrases below.
  if (ContainsAny(text, {"modbus: response crc"})) return {FailureClass::Crc};
  if (ContainsAny(text, {"modbus: response slave id"})) return {FailureClass::SlaveId};
  if (ContainsAny(text, {"timeout"})) return {FailureClass::Timeout};
  if (ContainsAny(text, {"connection refused", "actively refused it"})) return {FailureClass::Refused};
  if (ContainsAny(text, {"connection reset by peer", "broken pipe", "forcibly closed by the remote host",
                         "connection was aborted"}))
    return {FailureClass::Reset};
  return {FailureClass::Other};
}

}  // namespace services
