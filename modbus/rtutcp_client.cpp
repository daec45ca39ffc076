#include "modbus/rtutcp_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/format.h"
#include "base/async_mutex.h"
#include "modbus/crc.h"

// The arrival wait below uses the epoll reactor's operation interface, which
// is internal to Asio: built only for the version it was written against.
// MRT_ASIO_PORTABLE builds the fallback (scripts/build.sh portable).
#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(MRT_ASIO_PORTABLE)
#define MODBUS_ARRIVAL_WAIT 1
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/thread_context.hpp>
#endif

namespace modbus {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// Socket errors are worded like the network layer of the platform's other
// services ("connect: connection refused", "i/o timeout", ...): the error
// classifier that decides between close and re-dial looks for these phrases.
std::string netErrorText(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "use of closed network connection";
  }
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "no such host";
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
      ec.category() == std::generic_category()) {
    std::string text = ec.message();  // strerror: "Connection refused"
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
  }
  return ec.message();
}

// What netErrorText's phrases name, for the phrases the classifiers know.
base::Cause netCause(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return base::Cause::Refused;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return base::Cause::Reset;
  return base::Cause::None;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6-host]:port".
base::Result<HostPort> splitHostPort(const std::string& address) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error("dial tcp: address " + address + ": " + std::string(why)));
  };
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    hp.host = address.substr(1, close - 1);
    hp.port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return bad("missing port in address");
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
    hp.port = address.substr(colon + 1);
  }
  return hp;
}

// "01 03 02": every byte written at its place in one resize.
void appendHex(std::string& out, std::span<const uint8_t> b) {
  if (b.empty()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + b.size() * 3 - 1, ' ');
  char* p = out.data() + at;
  for (std::size_t i = 0; i < b.size(); ++i, p += 3) {
    p[0] = kHex[b[i] >> 4];
    p[1] = kHex[b[i] & 0xF];
  }
}

// The socket, with access to its reactor registration for the arrival wait.
struct Socket : asio::ip::tcp::socket {
  using asio::ip::tcp::socket::basic_stream_socket;
  auto& implementation() { return impl_.get_implementation(); }
};

#ifdef MODBUS_ARRIVAL_WAIT
// A wait for the next bytes to arrive on a socket known to hold none.
// socket::async_wait re-arms the descriptor in epoll for every wait (an
// epoll_ctl system call) so that bytes already waiting are seen; the descriptor
// is registered edge-triggered for input from the start, so on an empty socket
// the next arrival is an edge of its own and queueing the wait is enough.
// Reactor thread only. The reactor tries an operation once when it is queued:
// that attempt reports "not yet", every later one (an event) "done".
template <class Handler>
class ArrivalWaitOp final : public asio::detail::reactor_op {
 public:
  static void start(asio::detail::reactor& reactor, Socket& socket, Handler&& handler) {
    using namespace asio::detail;
    void* mem = thread_info_base::allocate(thread_context::top_of_thread_call_stack(), sizeof(ArrivalWaitOp),
                                           alignof(ArrivalWaitOp));
    auto* op = new (mem) ArrivalWaitOp(std::move(handler));
    auto& impl = socket.implementation();
    reactor.start_op(reactor::read_op, impl.socket_, impl.reactor_data_, op, true, true);
    op->queued_ = true;
  }

 private:
  explicit ArrivalWaitOp(Handler&& h)
      : reactor_op(std::error_code(), &ArrivalWaitOp::perform, &ArrivalWaitOp::complete), handler_(std::move(h)) {}

  static status perform(reactor_op* base) { return static_cast<ArrivalWaitOp*>(base)->queued_ ? done : not_done; }

  // Also called with no owner when the reactor is destroyed with the wait
  // queued: the handler is then destroyed uncalled.
  static void complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t) {
    auto* op = static_cast<ArrivalWaitOp*>(base);
    Handler handler(std::move(op->handler_));
    const std::error_code ec = op->ec_;
    op->~ArrivalWaitOp();
    asio::detail::thread_info_base::deallocate(asio::detail::thread_context::top_of_thread_call_stack(), op,
                                               sizeof(ArrivalWaitOp));
    if (owner) handler(ec);
  }

  Handler handler_;
  bool queued_ = false;
};
#endif

}  // namespace

struct rtutcpTransporter::State {
  explicit State(asio::io_context& io) : io(io), socket(io), deadline(io), idle(io) {}

  asio::io_context& io;
  Socket socket;
#ifdef MODBUS_ARRIVAL_WAIT
  asio::detail::reactor& reactor = asio::use_service<asio::detail::reactor>(io);
#endif
  bool connected = false;
  std::string endpoints;  // "local->remote", for error texts

  // The deadline of a dial or of an exchange: when it passes, the pending
  // socket operation is cancelled and it fails with "i/o timeout".
  asio::steady_timer deadline;
  uint64_t deadlineGen = 0;  // of the dial limit
  bool timedOut = false;
  // An exchange's deadline is watched lazily: a wait armed for an earlier
  // exchange is left pending and, when it fires early, moves itself to the
  // current exchange's deadline, instead of a new wait and a cancel for
  // every exchange.
  bool exchangeActive = false;
  Clock::time_point exchangeDue{};
  bool watchPending = false;
  Clock::time_point watchAt{};
  uint64_t watchGen = 0;
  asio::ip::tcp::resolver* resolving = nullptr;

  // Idle close: armed once and re-armed lazily when it fires early, instead of
  // being re-armed (cancel + new wait) by every exchange.
  asio::steady_timer idle;
  bool idleArmed = false;
  bool idlePending = false;  // fell due while the queue was held
  Clock::time_point lastActivity{};

  // A wait for readability is armed after each answer and left pending until
  // the next exchange: if it has not fired by then, nothing came in between and
  // there is nothing to drain. Otherwise (or when it was not armed: first
  // exchange, or after a failed one) the socket is drained before the request.
  bool waitArmed = false;
  bool waitFired = false;  // completed while no exchange was waiting for it
  std::error_code waitEc;
  uint64_t waitGen = 0;  // bumped by a new connection: older waits are ignored
  std::move_only_function<void(std::error_code)> waiter;  // an exchange awaiting it

  // The request whose exchange timed out last, while its answer may still come.
  struct Late {
    uint8_t slave = 0;
    uint8_t function = 0;
    std::size_t expected = 0;
    Clock::time_point until{};
  };
  std::optional<Late> late;
  uint64_t lateAnswers = 0;

  base::AsyncMutex mu;
  std::array<uint8_t, kMaxFrameSize> rx{};
  std::array<uint8_t, kMaxFrameSize> tx{};
  std::string trace;
};

// Releases the serial queue on every way out of a locked section.
class rtutcpTransporter::Lock {
 public:
  explicit Lock(rtutcpTransporter& t) : t_(t) {}
  ~Lock() { t_.release(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  rtutcpTransporter& t_;
};

rtutcpTransporter::rtutcpTransporter(asio::io_context& io, std::string address)
    : Address(std::move(address)), st_(std::make_unique<State>(io)) {}

rtutcpTransporter::~rtutcpTransporter() = default;

bool rtutcpTransporter::Connected() const { return st_->connected; }

uint64_t rtutcpTransporter::LateAnswers() const { return st_->lateAnswers; }

std::span<const uint8_t> rtutcpTransporter::received(std::size_t n) const { return {st_->rx.data(), n}; }

std::span<uint8_t, kMaxFrameSize> rtutcpTransporter::requestBuffer() { return st_->tx; }

bool rtutcpTransporter::tryAcquire() { return st_->mu.try_lock(); }

asio::awaitable<bool> rtutcpTransporter::acquire() { return st_->mu.lock(); }

void rtutcpTransporter::release() {
  State& s = *st_;
  if (s.idlePending) {
    // The idle timer fell due during this exchange: it closes right after it.
    s.idlePending = false;
    closeIdle();
  }
  s.mu.unlock();
}

namespace {
base::Error cancelledError() { return base::Error("use of closed network connection"); }
}  // namespace

asio::awaitable<base::Result<void>> rtutcpTransporter::Connect() {
  auto self = shared_from_this();
  if (!tryAcquire()) {
    if (!co_await acquire()) co_return base::Fail(cancelledError());
  }
  Lock lock(*this);
  co_return co_await connect();
}

asio::awaitable<base::Result<void>> rtutcpTransporter::Close() {
  auto self = shared_from_this();
  if (!tryAcquire()) {
    if (!co_await acquire()) co_return base::Fail(cancelledError());
  }
  Lock lock(*this);
  State& s = *st_;
  if (!s.connected) co_return base::Ok();
  s.connected = false;
  std::error_code ec;
  s.socket.close(ec);
  if (ec) co_return base::Fail(base::Error("close tcp " + s.endpoints + ": " + netErrorText(ec)));
  co_return base::Ok();
}

asio::awaitable<base::Result<Bytes>> rtutcpTransporter::Send(std::span<const uint8_t> aduRequest) {
  auto self = shared_from_this();
  if (!tryAcquire()) {
    if (!co_await acquire()) co_return base::Fail(cancelledError());
  }
  Lock lock(*this);
  auto n = co_await exchangeLocked(aduRequest);
  if (!n) co_return base::Fail(n.error());
  co_return Bytes(received(*n));
}

asio::awaitable<base::Result<void>> rtutcpTransporter::connect() {
  State& s = *st_;
  if (s.connected) co_return base::Ok();

  auto hp = splitHostPort(Address);
  if (!hp) co_return base::Fail(hp.error());

  // Arms the dial limit; the handler cancels whatever is pending (lookup or connect).
  const uint64_t gen = ++s.deadlineGen;
  s.timedOut = false;
  // The dial limit takes the timer over: a pending exchange watch is cancelled.
  ++s.watchGen;
  s.watchPending = false;
  if (Timeout.count() > 0) {
    s.deadline.expires_after(Timeout);
    s.deadline.async_wait([weak = weak_from_this(), gen](const std::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->st_->deadlineGen != gen) return;
      State& st = *self->st_;
      st.timedOut = true;
      std::error_code ignored;
      st.socket.cancel(ignored);
      if (st.resolving != nullptr) st.resolving->cancel();
    });
  }
  struct Disarm {
    State& s;
    ~Disarm() {
      ++s.deadlineGen;
      s.deadline.cancel();
      s.resolving = nullptr;
    }
  } disarm{s};

  std::error_code ec;
  std::vector<asio::ip::tcp::endpoint> targets;
  const auto addr = asio::ip::make_address(hp->host, ec);
  uint16_t port = 0;
  const auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  const bool numericPort = perr == std::errc() && end == hp->port.data() + hp->port.size() && !hp->port.empty();
  if (!ec && numericPort) {
    targets.emplace_back(addr, port);
  } else {
    asio::ip::tcp::resolver resolver(s.io);
    s.resolving = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(hp->host, hp->port, kAwait);
    s.resolving = nullptr;
    if (s.timedOut) co_return base::Fail(base::Error("dial tcp " + Address + ": i/o timeout", base::Cause::Timeout));
    if (rec || results.empty()) {
      const std::string why = rec ? netErrorText(rec) : "no such host";
      co_return base::Fail(base::Error("dial tcp: lookup " + hp->host + ": " + why));
    }
    for (const auto& r : results) targets.push_back(r.endpoint());
  }

  // A name may stand for several addresses (IPv6 and IPv4 loopback, say): try
  // them in turn within the one dial limit; the first failure is reported.
  std::optional<base::Error> firstError;
  std::string remote;
  for (const auto& target : targets) {
    remote = endpointText(target);
    auto [cec] = co_await s.socket.async_connect(target, kAwait);
    if (!cec && !s.timedOut) {
      firstError.reset();
      break;
    }
    std::error_code ignored;
    s.socket.close(ignored);
    if (!firstError) {
      firstError = s.timedOut ? base::Error("dial tcp " + remote + ": i/o timeout", base::Cause::Timeout)
                              : base::Error("dial tcp " + remote + ": connect: " + netErrorText(cec),
                                            netCause(cec));
    }
    if (s.timedOut) break;
  }
  if (firstError) co_return base::Fail(*firstError);
  std::error_code ignored;
  s.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  s.socket.non_blocking(true, ignored);  // for the drain and the write of each request
  // A gateway that vanished (power, cable, a NAT that forgot us) is noticed
  // within about 25 s on an idle connection by keep-alive probes, and within
  // 30 s when a request stays unacknowledged.
  s.socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = s.socket.native_handle();
  const int idle = 10, interval = 5, count = 3, userTimeoutMs = 30000;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
  s.late.reset();
  ++s.waitGen;
  s.waitArmed = s.waitFired = false;
  const auto local = s.socket.local_endpoint(ignored);
  s.endpoints = endpointText(local) + "->" + remote;
  s.connected = true;
  co_return base::Ok();
}

rtutcpTransporter::Drained rtutcpTransporter::drain(bool fired) {
  // Bytes waiting before a request can only be the tail of an earlier answer
  // that came late or longer than predicted; read as the start of the next
  // answer they would fail it, so they are dropped unseen. When the wait armed
  // after a good answer fired, it may also have been the gateway's end of
  // stream (a half-close): a read then says so, and no request is sent into it.
  State& s = *st_;
  std::error_code ec;
  for (int i = 0; i < 64; ++i) {
    const std::size_t waiting = s.socket.available(ec);
    if (ec) return Drained::Unknown;
    if (waiting == 0 && !fired) return Drained::Empty;
    const std::size_t k =
        s.socket.read_some(asio::buffer(s.rx.data(), std::clamp<std::size_t>(waiting, 1, s.rx.size())), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Drained::Empty;
    if (ec == asio::error::eof) return Drained::Closed;
    if (ec || k == 0) return Drained::Unknown;
  }
  return Drained::Unknown;
}

asio::awaitable<base::Result<std::size_t>> rtutcpTransporter::exchangeLocked(std::span<const uint8_t> aduRequest) {
  State& s = *st_;
  if (!s.connected)  // a coroutine call only when there is something to do
    if (auto c = co_await connect(); !c) co_return base::Fail(c.error());

  s.lastActivity = Clock::now();
  startCloseTimer();

  s.timedOut = false;
  if (Timeout.count() > 0) {
    s.exchangeDue = s.lastActivity + Timeout;
    s.exchangeActive = true;
    // A pending watch later than this deadline (the time-out was shortened)
    // is replaced; an earlier one moves itself here when it fires.
    if (!s.watchPending || s.watchAt > s.exchangeDue) watchExchange(s.exchangeDue);
  }
  struct Disarm {
    State& s;
    ~Disarm() { s.exchangeActive = false; }
  } disarm{s};

  auto ioError = [&](std::string_view op, const std::error_code& ec) {
    if (s.timedOut && op == "read" && LateWindow.count() > 0 && aduRequest.size() > 1)
      s.late = State::Late{aduRequest[0], aduRequest[1], calculateResponseLength(aduRequest), Clock::now() + LateWindow};
    std::string text(op);
    text += " tcp ";
    text += s.endpoints;
    text += ": ";
    text += s.timedOut ? "i/o timeout" : netErrorText(ec);
    return base::Fail(base::Error(std::move(text), s.timedOut ? base::Cause::Timeout : netCause(ec)));
  };

  if (!s.waitArmed || s.waitFired) {
    const Drained d = drain(s.waitFired && !s.waitEc);
    s.waitFired = false;
    if (d == Drained::Closed) co_return base::Fail(base::Eof());
    armWait(d == Drained::Empty);
  }
  logf("modbus: sending ", aduRequest, false);

  if (s.timedOut) co_return ioError("write", {});
  {
    // A request is a few bytes into an idle connection's empty send buffer:
    // written at once (the socket is non-blocking) instead of through the
    // reactor; only what does not fit waits for it.
    std::error_code wec;
    std::size_t written = s.socket.send(asio::buffer(aduRequest.data(), aduRequest.size()), 0, wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) {
      wec = {};
      written = 0;
    }
    if (!wec && written < aduRequest.size()) {
      auto [ec, more] = co_await asio::async_write(
          s.socket, asio::buffer(aduRequest.data() + written, aduRequest.size() - written), kAwait);
      wec = ec;
      (void)more;
    }
    if (wec || s.timedOut) co_return ioError("write", wec);
  }

  const uint8_t function = aduRequest.size() > 1 ? aduRequest[1] : 0;
  const std::size_t expected = calculateResponseLength(aduRequest);

  // Two phases: at least the shortest frame (one read may bring up to 256
  // bytes), then at most one completion up to the predicted length.
  std::size_t n = 0;
  std::size_t target = kMinFrameSize;
  std::size_t limit = kMaxFrameSize;
  std::size_t phaseStart = 0;
  bool completion = false;
  bool emptied = false;  // the last read found no more than it took
  std::size_t lateLen = 0;  // reading a late answer of this length, to drop it
  // A device identification answer gives its own length piece by piece: its
  // completion repeats until the bytes in tell no further length.
  bool variable = false;
  for (;;) {
    while (n < target) {
      if (s.timedOut) co_return ioError("read", {});
      // Wait first, then read: a read tried at once (what async_read_some
      // does) would only find the answer not there yet, a wasted system call.
      std::error_code rec;
      std::size_t k = 0;
      for (;;) {
        // Mid-answer the peer's close may have come with the bytes just read,
        // its edge spent with theirs: this wait must see it, so it re-arms.
        if (!s.waitArmed && !s.waitFired) armWait(false);
        std::error_code wec;
        if (s.waitFired) {
          s.waitFired = false;
          wec = s.waitEc;
        } else {
          std::tie(wec) = co_await readable();
        }
        if (wec) {
          rec = wec;
          break;
        }
        k = s.socket.read_some(asio::buffer(s.rx.data() + n, limit - n), rec);
        emptied = rec ? rec == asio::error::would_block || rec == asio::error::try_again : k < limit - n;
        if (rec != asio::error::would_block && rec != asio::error::try_again) break;
        if (s.timedOut) break;
      }
      n += k;
      if (rec == asio::error::eof) {
        co_return base::Fail(n == phaseStart ? base::Eof() : base::UnexpectedEof());
      }
      if (rec) co_return ioError("read", rec);
    }
    if (lateLen != 0) {
      // A whole late answer, checked by its CRC: dropped, and what came after
      // it starts the answer under way. Anything else is that answer's start.
      const std::span<const uint8_t> frame(s.rx.data(), lateLen);
      const uint16_t crc = static_cast<uint16_t>(frame[lateLen - 2] | frame[lateLen - 1] << 8);
      s.late.reset();
      const bool whole = Crc16(frame.first(lateLen - 2)) == crc;
      const std::size_t len = lateLen;
      lateLen = 0;
      if (whole) {
        ++s.lateAnswers;
        logf("modbus: dropped late answer ", frame, true);
        std::memmove(s.rx.data(), s.rx.data() + len, n - len);
        n -= len;
        target = kMinFrameSize;
        limit = kMaxFrameSize;
        phaseStart = n;
        continue;
      }
    } else if (!completion && s.late && lateAnswer(aduRequest, n)) {
      lateLen = s.rx[1] == s.late->function ? s.late->expected : kExceptionFrameSize;
      target = limit = std::max(lateLen, n);
      continue;
    }
    if (completion && !variable) break;
    completion = true;
    phaseStart = n;
    if (s.rx[1] == function) {
      std::size_t want = expected;
      if (function == FuncCodeEncapsulatedInterface) {
        want = deviceIdentificationLength({s.rx.data(), n});
        variable = n < want && want <= kMaxFrameSize;
      }
      if (n < want && want >= 5 && want <= kMaxFrameSize) target = limit = want;
    } else if (s.rx[1] == (function | 0x80)) {
      if (n < kExceptionFrameSize) target = limit = kExceptionFrameSize;
    }
  }

  logf("modbus: received ", {s.rx.data(), n}, true);
  armWait(emptied);  // for the next exchange, see State::waitArmed
  co_return n;
}

// The armed wait's handler. An exchange awaiting the wait is resumed by it; if
// the reactor is shut down with the wait pending, the handler is destroyed
// uncalled and lets go of that exchange, which would otherwise keep itself
// alive through the transporter it holds.
struct rtutcpTransporter::WaitDone {
  std::weak_ptr<rtutcpTransporter> weak;
  uint64_t gen;
  bool owns = true;

  WaitDone(std::weak_ptr<rtutcpTransporter> w, uint64_t g) : weak(std::move(w)), gen(g) {}
  WaitDone(WaitDone&& o) noexcept : weak(std::move(o.weak)), gen(o.gen), owns(std::exchange(o.owns, false)) {}
  WaitDone& operator=(WaitDone&&) = delete;
  ~WaitDone() {
    if (!owns) return;
    if (auto self = weak.lock(); self && self->st_->waitGen == gen) {
      auto dropped = std::move(self->st_->waiter);  // destroyed before `self`
    }
  }

  void operator()(const std::error_code& ec) {
    owns = false;
    auto self = weak.lock();
    if (!self) return;
    State& st = *self->st_;
    if (st.waitGen != gen) return;  // armed on a connection closed since
    st.waitArmed = false;
    if (st.waiter) {
      auto resume = std::move(st.waiter);
      st.waiter = nullptr;
      resume(ec);
      return;
    }
    st.waitFired = true;
    st.waitEc = ec;
  }
};

bool rtutcpTransporter::lateAnswer(std::span<const uint8_t> request, std::size_t n) const {
  const State& s = *st_;
  const State::Late& late = *s.late;
  if (n < kMinFrameSize || Clock::now() > late.until) return false;
  if (s.rx[0] != late.slave || (s.rx[1] & 0x7F) != late.function) return false;
  // The answer under way looks the same: it cannot be told from the late one.
  if (s.rx[0] == request[0] && late.function == request[1]) return false;
  const std::size_t len = s.rx[1] == late.function ? late.expected : kExceptionFrameSize;
  return len >= kExceptionFrameSize && len <= kMaxFrameSize;
}

void rtutcpTransporter::armWait(bool empty) {
  State& s = *st_;
  s.waitArmed = true;
  s.waitFired = false;
#ifdef MODBUS_ARRIVAL_WAIT
  if (empty) {
    ArrivalWaitOp<WaitDone>::start(s.reactor, s.socket, WaitDone(weak_from_this(), s.waitGen));
    return;
  }
#else
  (void)empty;
#endif
  s.socket.async_wait(asio::socket_base::wait_read, WaitDone(weak_from_this(), s.waitGen));
}

asio::awaitable<std::tuple<std::error_code>> rtutcpTransporter::readable() {
  // Suspends until the armed wait completes; its handler resumes us.
  return asio::async_initiate<decltype(kAwait), void(std::error_code)>(
      [this](auto handler) { st_->waiter = std::move(handler); }, kAwait);
}

void rtutcpTransporter::watchExchange(Clock::time_point at) {
  State& s = *st_;
  const uint64_t gen = ++s.watchGen;
  s.watchPending = true;
  s.watchAt = at;
  s.deadline.expires_at(at);
  s.deadline.async_wait([weak = weak_from_this(), gen](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    State& st = *self->st_;
    if (st.watchGen != gen) return;  // replaced, or the dial limit took the timer
    st.watchPending = false;
    if (ec || !st.exchangeActive) return;
    if (Clock::now() < st.exchangeDue) {
      self->watchExchange(st.exchangeDue);  // armed for an earlier exchange
      return;
    }
    st.timedOut = true;
    std::error_code ignored;
    st.socket.cancel(ignored);
  });
}

void rtutcpTransporter::startCloseTimer() {
  if (IdleTimeout.count() <= 0 || st_->idleArmed) return;
  armIdleTimer();
}

void rtutcpTransporter::armIdleTimer() {
  State& s = *st_;
  s.idleArmed = true;
  s.idle.expires_at(s.lastActivity + IdleTimeout);
  // The pending wait owns the transporter: a handler that was replaced without
  // being closed is closed by its own idle timer.
  s.idle.async_wait([self = shared_from_this()](const std::error_code& ec) {
    self->st_->idleArmed = false;
    if (!ec) self->onIdleTimer();
  });
}

void rtutcpTransporter::onIdleTimer() {
  State& s = *st_;
  if (IdleTimeout.count() <= 0) return;
  if (Clock::now() < s.lastActivity + IdleTimeout) {
    armIdleTimer();  // an exchange started since the timer was armed
    return;
  }
  if (s.mu.locked()) {
    s.idlePending = true;  // never close in the middle of an exchange
    return;
  }
  closeIdle();
}

void rtutcpTransporter::closeIdle() {
  State& s = *st_;
  if (IdleTimeout.count() <= 0) return;
  const auto idle = Clock::now() - s.lastActivity;
  if (idle < IdleTimeout) return;
  if (Logger) {
    s.trace.assign("modbus: closing connection due to idle timeout: ");
    s.trace += base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(idle));
    Logger->Output(s.trace);
  }
  if (s.connected) {
    s.connected = false;
    std::error_code ignored;
    s.socket.close(ignored);
  }
}

void rtutcpTransporter::logf(std::string_view text, std::span<const uint8_t> bytes, bool lineFeed) {
  if (!Logger) return;
  State& s = *st_;
  s.trace.assign(text);
  appendHex(s.trace, bytes);
  if (lineFeed) s.trace.push_back('\n');
  Logger->Output(s.trace);
}

RTUTCPClientHandler::RTUTCPClientHandler(Passkey, asio::io_context& io, std::string address)
    : rtutcpTransporter(io, std::move(address)) {}

asio::awaitable<Response> RTUTCPClientHandler::Exchange(Request req) {
  if (req.error) co_return Response{{}, std::move(req.error)};
  if (req.FrameLength() > kMaxFrameSize) co_return Response{{}, FrameTooLongError(req.FrameLength())};
  // The slave id is taken when the operation is called, as if the frame had
  // been built then; it is written into the connection's buffer once the
  // queue is ours.
  const uint8_t slaveId = SlaveId;
  auto self = shared_from_this();
  if (!tryAcquire()) {
    if (!co_await acquire()) co_return Response{{}, cancelledError()};
  }
  Lock lock(*this);
  const auto buf = requestBuffer();
  const auto len = EncodeRequest(req, slaveId, buf);
  if (!len) co_return Response{{}, len.error()};
  const std::span<const uint8_t> frame(buf.data(), *len);
  auto n = co_await exchangeLocked(frame);
  if (!n) co_return Response{{}, n.error()};
  co_return CheckAnswer(req, *this, frame, received(*n));
}

std::shared_ptr<RTUTCPClientHandler> NewRTUTCPClientHandler(asio::io_context& io, std::string address) {
  return std::make_shared<RTUTCPClientHandler>(RTUTCPClientHandler::Passkey{}, io, std::move(address));
}

}  // namespace modbus
