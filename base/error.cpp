/*
 * Builds Error nodes and walks their cause chains: each constructor or factory makes one new
 * immutable node, shared with any nodes that wrap it, and the queries follow cause pointers from
 * the outermost node inward.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, {}, Cause::None})) {}

Error::Error(std::string text, Cause cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, {}, cause})) {}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), {}, {}, Cause::None}));
}

Error Error::Annotate(Error cause) {
  // The new node repeats the cause's text, so Is(cause) holds while SameAs(cause) does not.
  std::string text = cause.Text();
  return Wrap(std::move(text), std::move(cause));
}

Error Error::WithLogError(LogErrorInfo info, Error cause) {
  std::string text = cause.Text();
  return Error(
      std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), std::move(info), {}, Cause::None}));
}

Error Error::WithModbus(std::string text, ModbusErrorInfo info) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, info, Cause::None}));
}

std::optional<Error> Error::Unwrap() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const LogErrorInfo* Error::AsLogErrorDirect() const { return node_->log ? &*node_->log : nullptr; }

const ModbusErrorInfo* Error::AsModbus() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->modbus) return &*n->modbus;
  }
  return nullptr;
}

// Nodes made by Wrap carry Cause::None and are passed over; the outermost node that names a cause
// wins.
Cause Error::CauseOf() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind != Cause::None) return n->kind;
  }
  return Cause::None;
}

const Error& Eof() {
  // Function-local statics give every call the same node, which is what Is compares; both
  // end-of-stream errors share Cause::Eof but differ for Is.
  static const Error e("EOF", Cause::Eof);
  return e;
}

const Error& UnexpectedEof() {
  static const Error e("unexpected EOF", Cause::Eof);
  return e;
}

}  // namespace base
