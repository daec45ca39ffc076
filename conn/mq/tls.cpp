/*
 * Wraps OpenSSL for a client connection over a socket the caller has already connected.
 * Context::Client builds an SSL_CTX with the peer-verification settings and the optional client
 * certificate. Session::Handshake makes an SSL from that context, binds the host check and drives
 * SSL_connect, waiting in WaitFd between rounds until it succeeds, the deadline passes or `wake`
 * fires. Afterwards WriteAll, TryWrite and Read each take mu_ only around OpenSSL calls and
 * release it before polling, so a reader and writers interleave. TakeErrors turns OpenSSL's error
 * queue into text, and RecordVerify keeps a per-thread first chain refusal for handshakes driven
 * by another library.
 */
#include "conn/mq/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace mq::tls {

namespace {

using Clock = std::chrono::steady_clock;


bool IsAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The first refusal of the chain seen on this thread during a handshake run
// by a library (rabbitmq-c) that frees its SSL object before telling why.
thread_local int t_verifyError = X509_V_OK;

// Returns `ok` unchanged, so verification itself is unaffected. Only the first refusal since the
// last TakeVerifyError is kept, so later refusals in the same chain do not overwrite it.
int RecordVerify(int ok, X509_STORE_CTX* store) {
  if (!ok && t_verifyError == X509_V_OK) t_verifyError = X509_STORE_CTX_get_error(store);
  return ok;
}

// The text of a failed handshake: the certificate's problem when the chain
// was refused, else OpenSSL's errors, else the system's.
std::string HandshakeError(int verify, int sslError, int sysErrno) {
  // A refused chain is named by its certificate reason ahead of any queued OpenSSL text. Under
  // SSL_ERROR_SYSCALL, an errno of 0 is read as the peer closing.
  if (verify != X509_V_OK) return VerifyErrorText(verify);
  std::string fallback = sslError == SSL_ERROR_SYSCALL
                             ? (sysErrno != 0 ? std::strerror(sysErrno) : "connection closed during the TLS handshake")
                             : "TLS handshake failed";
  // Queued OpenSSL errors, when there are any, replace the fallback.
  return TakeErrors(fallback);
}

}  // namespace

// With TLS disabled nothing is checked. Only the pairing is tested: both empty passes, and the
// files themselves are read later by Context::Client.
base::Result<void> CheckConfig(const TLSConfig& cfg, std::string_view prefix) {
  if (!cfg.Enable) return base::Ok();
  if (!cfg.CertFile.empty() && cfg.KeyFile.empty())
    return base::Fail(base::Error(fmt::format("{0}.certFile 已设置而 {0}.keyFile 为空: 客户端证书需要其私钥", prefix)));
  if (cfg.CertFile.empty() && !cfg.KeyFile.empty())
    return base::Fail(base::Error(fmt::format("{0}.keyFile 已设置而 {0}.certFile 为空: 私钥需要其客户端证书", prefix)));
  return base::Ok();
}

std::string TakeErrors(std::string_view fallback) {
  std::string out;
  char buf[256];
  // ERR_get_error removes each error as it returns it and gives 0 on an empty queue, which ends
  // the loop. Texts longer than the buffer are truncated by ERR_error_string_n. Two errors come
  // out as "first; second".
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

void RecordVerifyErrors(ssl_ctx_st* ctx) {
  // The callback sits on the context's certificate store, so handshakes on SSL objects made from
  // ctx call it while checking the chain.
  X509_STORE_set_verify_cb(SSL_CTX_get_cert_store(ctx), RecordVerify);
}

// Resetting to X509_V_OK lets the next handshake on this thread start clean.
int TakeVerifyError() {
  int v = t_verifyError;
  t_verifyError = X509_V_OK;
  return v;
}

std::string VerifyErrorText(int verify) {
  return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
}

// ---- Context ----

base::Result<std::shared_ptr<Context>> Context::Client(const TLSConfig& cfg, std::string_view prefix) {
  // Clears the queue so that TakeErrors reports only this call's failures.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Fail(base::Error(TakeErrors("SSL_CTX_new failed")));
  // Ownership is taken before any failing step, so every early return frees ctx through ~Context.
  std::shared_ptr<Context> c(new Context(ctx, !cfg.InsecureSkipVerify));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A broker that closes without close_notify has closed: not an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A write that must wait is repeated from a buffer the caller may have moved.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (c->verify_) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // An empty CAFile falls back to OpenSSL's default system paths.
    const int ok = cfg.CAFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                      : SSL_CTX_load_verify_locations(ctx, cfg.CAFile.c_str(), nullptr);
    if (ok != 1)
      return base::Fail(base::Error(fmt::format("{}.caFile 无法读取 {}: {}", prefix, cfg.CAFile, TakeErrors("?"))));
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  // The key is read only together with the certificate. CheckConfig is what guarantees KeyFile is
  // non-empty here; an empty one fails the load.
  if (!cfg.CertFile.empty()) {
    // A chain file sends the leaf and any intermediates it lists.
    if (SSL_CTX_use_certificate_chain_file(ctx, cfg.CertFile.c_str()) != 1)
      return base::Fail(
          base::Error(fmt::format("{}.certFile 无法读取 {}: {}", prefix, cfg.CertFile, TakeErrors("?"))));
    // Also refuses a key that is not the certificate's ("key values mismatch").
    if (SSL_CTX_use_PrivateKey_file(ctx, cfg.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return base::Fail(base::Error(fmt::format("{}.keyFile 无法读取 {}: {}", prefix, cfg.KeyFile, TakeErrors("?"))));
  }
  return c;
}

Context::~Context() { SSL_CTX_free(ctx_); }

// ---- Session ----

base::Result<std::unique_ptr<Session>> Session::Handshake(const Context& ctx, int fd, const std::string& host,
                                                          std::chrono::milliseconds limit, int wake) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx.Get());
  if (ssl == nullptr) return base::Fail(base::Error(TakeErrors("SSL_new failed")));
  // From here the Session owns ssl, so each early return frees it.
  std::unique_ptr<Session> s(new Session(ssl, fd));
  // SNI carries host names only, never IP literals.
  if (!IsAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (ctx.Verify()) {
    // An IP host is matched against the certificate's IP entries, and a name against its DNS
    // names.
    const int ok = IsAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                                   : SSL_set1_host(ssl, host.c_str());
    if (ok != 1) return base::Fail(base::Error(TakeErrors("bad host name for verification")));
  }
  // The SSL does not close fd, so the socket stays the caller's.
  if (SSL_set_fd(ssl, fd) != 1) return base::Fail(base::Error(TakeErrors("SSL_set_fd failed")));
  // The deadline is fixed once, so `limit` bounds all rounds together.
  const auto until = Clock::now() + limit;
  for (;;) {
    // errno is zeroed so that a non-zero value afterwards belongs to this SSL_connect.
    errno = 0;
    const int r = SSL_connect(ssl);
    if (r == 1) return s;
    const int e = SSL_get_error(ssl, r);
    const int sysErrno = errno;
    short want;
    if (e == SSL_ERROR_WANT_READ) {
      want = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      want = POLLOUT;
    } else {
      return base::Fail(base::Error(HandshakeError(static_cast<int>(SSL_get_verify_result(ssl)), e, sysErrno)));
    }
    // For example, with limit 5000 ms and 4900 ms spent, 100 ms is left. WaitFd returning false
    // because of a wake is also reported as a time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || !WaitFd(fd, want, static_cast<int>(left), wake))
      return base::Fail(base::Error("TLS handshake timed out"));
  }
}

Session::~Session() { SSL_free(ssl_); }

// `done` advances by what each SSL_write took, until the whole view is sent.
base::Result<void> Session::WriteAll(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    short want;
    {
      std::scoped_lock l(mu_);
      ERR_clear_error();
      errno = 0;
      const int r = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (e == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else {
        const int err = errno;
        // The text is kept in error_ so that ErrorText can report it to other callers.
        error_ = TakeErrors(err != 0 ? std::strerror(err) : "TLS write failed");
        return base::Fail(base::Error(error_));
      }
    }
    // Unlocked: the reader goes on meanwhile. Input is the reader's to take,
    // so a write waiting for it only naps.
    WaitFd(fd_, want, want == POLLIN ? 100 : -1, -1);
  }
  return base::Ok();
}

// Any result short of the full size returns false, including an error, and error_ is left
// untouched.
bool Session::TryWrite(std::string_view bytes) {
  std::scoped_lock l(mu_);
  ERR_clear_error();
  const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  return r == static_cast<int>(bytes.size());
}

ssize_t Session::Read(char* buf, size_t n) {
  std::scoped_lock l(mu_);
  size_t got = 0;
  // Everything that is ready: bytes left inside OpenSSL would not wake a poll.
  while (got < n) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(ssl_, buf + got, static_cast<int>(n - got));
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    const int e = SSL_get_error(ssl_, r);
    // Bytes already read are returned first; a later error shows up on the next call.
    if (got > 0) break;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kWouldBlock;
    // A close_notify from the peer reads as an orderly close.
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    const int err = errno;
    // An EOF without close_notify, reported with errno 0, also counts as a close and not an error.
    if (e == SSL_ERROR_SYSCALL && err == 0) return 0;
    error_ = TakeErrors(err != 0 ? std::strerror(err) : "TLS read failed");
    return -1;
  }
  // For example, with n=4096, a first SSL_read of 1000 followed by WANT_READ returns 1000.
  return static_cast<ssize_t>(got);
}

std::string Session::ErrorText() const {
  std::scoped_lock l(mu_);
  return error_;
}

bool WaitFd(int fd, short events, int ms, int wake) {
  // The wake entry is polled only when wake >= 0.
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, wake >= 0 ? 2 : 1, ms);
    // After EINTR the poll restarts with the full `ms`.
    if (r < 0 && errno == EINTR) continue;
    // A readable wake wins, even when fd is ready at the same moment.
    if (r > 0 && wake >= 0 && (p[1].revents & POLLIN)) return false;
    return r > 0;
  }
}

}  // namespace mq::tls
