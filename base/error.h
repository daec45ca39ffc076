// Errors as values. An Error is a cheap, immutable handle to a chain of nodes:
// its own text, an optional cause (the error it wraps) and optional typed
// payloads. Identity checks (Is) compare nodes, never texts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Advice for the operator attached to an error (suggestion text and attention mark).
struct LogErrorInfo {
  std::string suggest;
  int64_t focus = 0;
};

// A Modbus exception answer: the answer's function code (bit 7 set) and its exception code.
struct ModbusErrorInfo {
  uint8_t function_code = 0;
  uint8_t exception_code = 0;
};

// What a failed exchange met, named where the transport or the framing finds
// it, so that deciding what to do with a connection need not read texts.
enum class Cause : uint8_t {
  None,
  Timeout,  // no answer or no connection within the deadline
  Refused,  // the peer refused the connection
  Reset,    // the connection broke under us: reset, broken pipe, aborted
  Eof,      // the peer closed the connection
  Crc,      // an answer whose CRC does not match
  SlaveId,  // an answer from another slave than asked
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // An error with the given text and what caused it.
  Error(std::string text, Cause cause);
  Error(const char* text) : Error(std::string(text)) {}  // NOLINT: errors are built from literals everywhere

  // An error whose text is `text` and which wraps `cause` (the %w form: `text`
  // normally already contains the cause's text).
  static Error Wrap(std::string text, Error cause);
  // Wraps `cause` keeping its text unchanged (an annotation that adds no words).
  static Error Annotate(Error cause);

  // An error carrying operator advice; its text is the text of `cause`.
  static Error WithLogError(LogErrorInfo info, Error cause);
  // An error carrying a Modbus exception payload.
  static Error WithModbus(std::string text, ModbusErrorInfo info);

  const std::string& Text() const { return node_->text; }
  const char* c_str() const { return node_->text.c_str(); }

  // The wrapped error, or nullopt.
  std::optional<Error> Unwrap() const;

  // True when this error or any error it wraps is `target` (identity, not text).
  bool Is(const Error& target) const;

  // The LogError payload of this very error (not of a wrapped one), or nullptr.
  const LogErrorInfo* AsLogErrorDirect() const;
  // The first ModbusError payload along the chain, or nullptr.
  const ModbusErrorInfo* AsModbus() const;
  // The first cause along the chain (an end of stream is Cause::Eof), or Cause::None.
  Cause CauseOf() const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::optional<LogErrorInfo> log;
    std::optional<ModbusErrorInfo> modbus;
    Cause kind = Cause::None;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend const Error& Eof();
  friend const Error& UnexpectedEof();
};

// End of stream: the peer closed the connection. Text "EOF".
const Error& Eof();
// End of stream in the middle of an item. Text "unexpected EOF".
const Error& UnexpectedEof();

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return base::Fail("text");`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const char* text) { return std::unexpected<Error>(Error(text)); }

// Success for Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace base

// Propagates a failed Result<void> / Result<T> expression from the enclosing function.
#define MRT_TRY(expr)                                             \
  do {                                                            \
    auto mrt_try_r_ = (expr);                                     \
    if (!mrt_try_r_) return std::unexpected(mrt_try_r_.error());  \
  } while (0)
