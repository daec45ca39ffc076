// TLS for our own MQTT client through OpenSSL: a client context built from
// the settings, and one session over an already connected socket. OpenSSL
// runs the protocol; this only moves bytes between it and the socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "conn/mq/config.h"

struct ssl_ctx_st;
struct ssl_st;

namespace mq::tls {

// Waits for `events` on fd at most `ms` (negative: no limit); false on
// time-out, and at once when `wake` (an eventfd, -1 for none) has been
// written. The plain socket waits the same way.
bool WaitFd(int fd, short events, int ms, int wake = -1);

// The settings that cannot work, before anything is dialled: a client
// certificate without its key or the other way round. `prefix` names the
// section in the text ("mq.mqtt.tls").
base::Result<void> CheckConfig(const TLSConfig& cfg, std::string_view prefix);

// OpenSSL's pending error texts, oldest first, joined by "; " (the queue is
// emptied). `fallback` when there are none.
std::string TakeErrors(std::string_view fallback);

// For a library that runs the handshake itself on a context of ours
// (rabbitmq-c): the chain's first refusal is noted on the handshaking thread,
// so that the failure can name the certificate's problem.
void RecordVerifyErrors(ssl_ctx_st* ctx);
// The refusal noted since the last call (X509_V_OK when none), forgotten.
int TakeVerifyError();
// "certificate verify failed: <OpenSSL's reason>".
std::string VerifyErrorText(int verify);

class Context {
 public:
  // Loads the CA file (the system's CAs when none is given) and the client
  // certificate; the error names the key under `prefix`, the file and
  // OpenSSL's reason.
  static base::Result<std::shared_ptr<Context>> Client(const TLSConfig& cfg, std::string_view prefix);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ssl_ctx_st* Get() const { return ctx_; }
  bool Verify() const { return verify_; }

 private:
  Context(ssl_ctx_st* ctx, bool verify) : ctx_(ctx), verify_(verify) {}
  ssl_ctx_st* ctx_;
  bool verify_;
};

// One TLS connection over a connected non-blocking socket, which it does not
// own. One reader and any number of writers may use it at the same time: every
// call into OpenSSL is made under one lock, and nobody waits for the socket
// while holding it. Writes go through write(2): the process ignores SIGPIPE.
class Session {
 public:
  // The handshake, within `limit`; ends early when `wake` (an eventfd, -1 for
  // none) becomes readable. The broker's certificate is checked against
  // `host` (a name or an IP address) unless the context skips verification;
  // a refused certificate gives OpenSSL's reason ("certificate has expired").
  static base::Result<std::unique_ptr<Session>> Handshake(const Context& ctx, int fd, const std::string& host,
                                                          std::chrono::milliseconds limit, int wake);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes every byte, waiting for the socket as long as it takes (shutting
  // the socket down ends the wait). The error text on failure.
  base::Result<void> WriteAll(std::string_view bytes);
  // One attempt without waiting: whether it was all taken.
  bool TryWrite(std::string_view bytes);
  // Bytes that can be read now: > 0 bytes, 0 when the peer closed, -1 on an
  // error (ErrorText() says which), kWouldBlock when nothing is ready yet.
  static constexpr ssize_t kWouldBlock = -2;
  ssize_t Read(char* buf, size_t n);
  std::string ErrorText() const;

 private:
  Session(ssl_st* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  mutable std::mutex mu_;
  ssl_st* ssl_;
  int fd_;
  std::string error_;
};

}  // namespace mq::tls
