/*
 * Wraps one rabbitmq-c connection state as amqpConn. Dial opens the socket (plain TCP through
 * connectTcp, which can be abandoned, or the library's own TLS socket), logs in and sizes a
 * per-channel state table. Most methods send one AMQP method and pass the reply through check(),
 * which turns library failures, connection closes and unexpected methods into a cause kept by
 * broke(); from then on usable() fails every call. Next reads one frame without blocking and turns
 * it into an amqpEvent (delivery, channel closed, consumer cancelled) for the caller to route,
 * answering the broker's closes on the way.
 */
#include "conn/mq/rabbit_conn.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "conn/mq/tls.h"

namespace mq {

namespace {

// Whole seconds only: the microsecond field is always zero.
timeval toTimeval(std::chrono::seconds s) { return timeval{static_cast<time_t>(s.count()), 0}; }

// Points at the view's bytes without copying, so the string must outlive the library call that
// receives it.
amqp_bytes_t bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// Names travel as AMQP short strings; rabbitmq-c would only fail to encode a
// longer one after part of the frame is prepared.
base::Result<void> shortString(std::string_view s, const char* what) {
  // The error quotes only the first 64 bytes, so a 300-byte name shows 64 of them.
  if (s.size() > 255) return base::Fail(fmt::format("AMQP {}超过255字节: {}", what, s.substr(0, 64)));
  return base::Ok();
}

// A TCP connection to host:port within kConnectTimeout, non-blocking as
// rabbitmq-c keeps its own. Waits in short slices, so that `stopped` ends it early.
base::Result<int> connectTcp(const std::string& host, int port, const std::function<bool()>& stopped) {
  // AF_UNSPEC lets the resolver return IPv4 and IPv6 addresses, tried in its order.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0)
    return base::Fail(amqpStatusText(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED));
  // One deadline covers all addresses: several unreachable ones still give up after
  // kConnectTimeout in total, not each.
  const auto until = std::chrono::steady_clock::now() + amqpConn::kConnectTimeout;
  int status = AMQP_STATUS_SOCKET_ERROR;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    // Non-blocking from the start, so connect returns EINPROGRESS and the wait below can be cut
    // into slices.
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    // An immediate success (rc 0) skips the wait; any other immediate error leaves rc non-zero and
    // the socket is closed below.
    if (rc != 0 && errno == EINPROGRESS) {
      rc = -1;
      status = AMQP_STATUS_SOCKET_ERROR;
      for (;;) {
        // A stop breaks with rc still -1; each later address also stops here at once, so the loop
        // ends with no socket.
        if (stopped && stopped()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          status = AMQP_STATUS_TIMEOUT;
          break;
        }
        pollfd p{s, POLLOUT, 0};
        // At most 100 ms per poll keeps the stop check frequent: with 250 ms left it waits 100,
        // 100, then 50.
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (n < 0 && errno != EINTR) break;
        // A timeout slice or EINTR just loops to check the stop and the deadline again.
        if (n <= 0) continue;
        // Writability means the connect finished; SO_ERROR says whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        break;
      }
    }
    // A failed or timed-out attempt closes its socket and moves to the next address.
    if (rc != 0) {
      ::close(s);
      continue;
    }
    // Nagle's delay is turned off so small frames such as heartbeats leave at once.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = s;
  }
  ::freeaddrinfo(list);
  // A stop is reported as abandoned rather than the last status, so it reads differently from a
  // real dial failure.
  if (fd < 0) {
    if (stopped && stopped()) return base::Fail("AMQP连接已放弃");
    return base::Fail(amqpStatusText(status));
  }
  return fd;
}

// A library failure, with OpenSSL's reasons when TLS is on: rabbitmq-c's own
// texts ("a SSL error occurred") do not say what went wrong.
std::string failureText(int status, bool withTls) {
  // A recorded certificate verification error is the most specific reason and wins; otherwise
  // OpenSSL's queued errors are appended, or the plain text stands when there are none.
  std::string text = amqpStatusText(status);
  if (!withTls) return text;
  if (int v = tls::TakeVerifyError(); v != 0) return text + ": " + tls::VerifyErrorText(v);
  std::string more = tls::TakeErrors("");
  return more.empty() ? text : text + ": " + more;
}

// rabbitmq-c's TLS socket dialled to host:port: the broker's certificate
// checked against the CA file (the system's CAs without one) and the host
// name, unless verification is off; the client certificate for mutual TLS.
// rabbitmq-c cannot take a socket connected by us here, so the dial is its
// own, bounded by kConnectTimeout, and cannot be abandoned half way.
base::Result<amqp_socket_t*> openTls(amqp_connection_state_t st, const RabbitMQConfig& cfg) {
  const TLSConfig& t = cfg.TLS;
  // The configuration is checked before the library socket is created.
  MRT_TRY(tls::CheckConfig(t, "mq.rabbit.tls"));
  amqp_socket_t* sock = amqp_ssl_socket_new(st);
  if (sock == nullptr) return base::Fail(failureText(AMQP_STATUS_SSL_ERROR, true));
  const bool verify = !t.InsecureSkipVerify;
  // One switch covers both the peer's certificate and its host name.
  amqp_ssl_socket_set_verify_peer(sock, verify ? 1 : 0);
  amqp_ssl_socket_set_verify_hostname(sock, verify ? 1 : 0);
  // The CA file is loaded only when verifying; with verification off it is not read.
  if (verify && !t.CAFile.empty() && amqp_ssl_socket_set_cacert(sock, t.CAFile.c_str()) != AMQP_STATUS_OK)
    return base::Fail(fmt::format("mq.rabbit.tls.caFile 无法读取 {}: {}", t.CAFile, tls::TakeErrors("?")));
  if (verify && t.CAFile.empty()) {
    // Without a CA file the system's default CA paths are loaded into the library's SSL context.
    SSL_CTX_set_default_verify_paths(static_cast<ssl_ctx_st*>(amqp_ssl_socket_get_context(sock)));
  }
  if (!t.CertFile.empty() &&
      amqp_ssl_socket_set_key(sock, t.CertFile.c_str(), t.KeyFile.c_str()) != AMQP_STATUS_OK)
    return base::Fail(fmt::format("mq.rabbit.tls.certFile/keyFile 无法读取 {} / {}: {}", t.CertFile, t.KeyFile,
                                  tls::TakeErrors("?")));
  // Verify errors are recorded on this context, and 839 clears any earlier one so failureText
  // reports only this dial's.
  tls::RecordVerifyErrors(static_cast<ssl_ctx_st*>(amqp_ssl_socket_get_context(sock)));
  tls::TakeVerifyError();
  timeval limit = toTimeval(amqpConn::kConnectTimeout);
  // The library's own dial, bounded by kConnectTimeout through `limit`.
  if (int status = amqp_socket_open_noblock(sock, cfg.Host.c_str(), cfg.Port, &limit); status != AMQP_STATUS_OK)
    return base::Fail(failureText(status, true));
  return sock;
}

}  // namespace

// The library's text for a status code.
std::string amqpStatusText(int status) { return amqp_error_string2(status); }

// The reply text is not NUL-terminated, so it is read by length; a 404 gives Exception (404)
// Reason: "...", the form declareLocked searches for "(404)".
std::string amqpServerText(uint16_t code, amqp_bytes_t text) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code,
                     std::string_view(static_cast<const char*>(text.bytes), text.len));
}

base::Result<std::unique_ptr<amqpConn>> amqpConn::Dial(const RabbitMQConfig& cfg, const Abandon& abandon) {
  // Each early return below drops c, and its destructor destroys the connection state.
  std::unique_ptr<amqpConn> c(new amqpConn());
  c->st_ = amqp_new_connection();
  if (c->st_ == nullptr) return base::Fail(amqpStatusText(AMQP_STATUS_NO_MEMORY));
  if (cfg.TLS.Enable) {
    // The TLS dial cannot be abandoned half way, so a stop is checked once before it starts.
    if (abandon.stopped && abandon.stopped()) return base::Fail("AMQP连接已放弃");
    auto sock = openTls(c->st_, cfg);
    if (!sock) return base::Fail(sock.error());
    // The library made this socket, so its descriptor is read back from the state.
    c->fd_ = amqp_get_sockfd(c->st_);
    int one = 1;
    ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } else {
    amqp_socket_t* sock = amqp_tcp_socket_new(c->st_);
    if (sock == nullptr) return base::Fail(amqpStatusText(AMQP_STATUS_NO_MEMORY));
    auto fd = connectTcp(cfg.Host, cfg.Port, abandon.stopped);
    if (!fd) return base::Fail(fd.error());
    // The connection owns the descriptor from here on.
    amqp_tcp_socket_set_sockfd(sock, *fd);
    c->fd_ = *fd;
  }
  // Clears the published slot on every return from here on, so Close cannot shut down a descriptor
  // left over from a finished or failed dial.
  struct Published {
    std::atomic<int>* slot;
    ~Published() {
      if (slot) slot->store(-1);
    }
  } published{abandon.socket};
  if (abandon.socket) {
    abandon.socket->store(c->fd_);
    // Checked after the socket is published: either this sees the stop, or
    // the stopper sees the socket.
    if (abandon.stopped && abandon.stopped()) return base::Fail("AMQP连接已放弃");
  }
  // Written data that the broker does not acknowledge in time fails the
  // socket, so a send into a dead peer cannot hang.
  unsigned int userTimeout = static_cast<unsigned int>(kIoTimeout.count() * 1000);
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  // The handshake limit bounds the login; the rpc limit bounds each synchronous method afterwards.
  timeval handshake = toTimeval(kHandshakeTimeout);
  amqp_set_handshake_timeout(c->st_, &handshake);
  timeval rpc = toTimeval(kIoTimeout);
  amqp_set_rpc_timeout(c->st_, &rpc);

  // An empty vhost setting means "/".
  const std::string& vhost = cfg.VHost.empty() ? std::string("/") : cfg.VHost;
  // A channel_max of 0 leaves the limit to negotiation, read back below with amqp_get_channel_max;
  // kHeartbeat seconds are requested.
  amqp_rpc_reply_t r = amqp_login(c->st_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
                                  static_cast<int>(kHeartbeat.count()), AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(),
                                  cfg.Password.c_str());
  // A broker that wants a client certificate may refuse it only now (TLS 1.3).
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION)
    return base::Fail(failureText(r.library_error, cfg.TLS.Enable));
  // A connection close during login carries the broker's code and text, returned as the error.
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      return base::Fail(amqpServerText(m->reply_code, m->reply_text));
    }
    // Any other method is reported by its id in hex.
    return base::Fail(fmt::format("AMQP登录失败: 意外的方法 0x{:08x}", r.reply.id));
  }
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Fail("AMQP登录失败");
  // One slot per channel number 0..channel_max, e.g. 2047 gives 2048 slots; slot 0 is the
  // connection's own and marked open so OpenChannel never hands it out.
  c->chans_.assign(static_cast<size_t>(amqp_get_channel_max(c->st_)) + 1, chanFree);
  c->chans_[0] = chanOpen;
  // Releases buffers left from the login exchange.
  amqp_maybe_release_buffers(c->st_);
  return c;
}

amqpConn::~amqpConn() {
  if (st_ != nullptr) amqp_destroy_connection(st_);
}

// Frames already decoded and queued, or bytes read but not yet decoded, both wait in memory where
// a poll on the socket cannot see them.
bool amqpConn::Pending() const {
  return !Broken() && (amqp_frames_enqueued(st_) != 0 || amqp_data_in_buffer(st_) != 0);
}

// Only the first cause is kept; later failures still return their own error.
base::Error amqpConn::broke(base::Error e) {
  if (!cause_) cause_ = e;
  return e;
}

base::Result<void> amqpConn::usable() const {
  if (cause_) return base::Fail(*cause_);
  return base::Ok();
}

// Any non-OK status breaks the connection for good.
base::Result<void> amqpConn::sendStatus(int status) {
  if (status == AMQP_STATUS_OK) return base::Ok();
  // Every failed send leaves the frame stream in an unknown state.
  return base::Fail(broke(base::Error(amqpStatusText(status))));
}

// Reads the reply of the method just sent on `channel`.
base::Result<void> amqpConn::check(uint16_t channel) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(st_);
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      amqp_maybe_release_buffers(st_);
      return base::Ok();
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return base::Fail(broke(base::Error(amqpStatusText(r.library_error))));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The error is built before buffers are released, since m points into them; the slot is
      // freed and close-ok sent, and the connection stays usable unless that send fails.
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        base::Error e(amqpServerText(m->reply_code, m->reply_text));
        amqp_channel_close_ok_t ok{};
        chans_[channel] = chanFree;
        amqp_maybe_release_buffers(st_);
        MRT_TRY(sendStatus(amqp_send_method(st_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)));
        return base::Fail(e);
      }
      // Close-ok is sent without checking its result; the connection is broken either way.
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        base::Error e(amqpServerText(m->reply_code, m->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(st_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return base::Fail(broke(e));
      }
      return base::Fail(broke(base::Error(fmt::format("AMQP意外的方法 0x{:08x}", r.reply.id))));
    default:
      // No reply was received at all.
      return base::Fail(broke(base::Error("AMQP缺少应答")));
  }
}

base::Result<uint16_t> amqpConn::OpenChannel() {
  MRT_TRY(usable());
  // Takes the lowest free number from 1; a chanClosing slot is not reused until its close-ok
  // arrives in Next.
  size_t ch = 1;
  while (ch < chans_.size() && chans_[ch] != chanFree) ++ch;
  // With 2048 slots all taken the message says at most 2047.
  if (ch >= chans_.size()) return base::Fail(fmt::format("AMQP通道已用尽: 最多{}个", chans_.size() - 1));
  auto n = static_cast<uint16_t>(ch);
  amqp_channel_open(st_, n);
  // On failure the slot is not marked open.
  MRT_TRY(check(n));
  chans_[n] = chanOpen;
  return n;
}

void amqpConn::CloseChannel(uint16_t channel) {
  // Nothing is sent on a broken connection or a channel not marked open; the reply is not awaited:
  // the slot waits as chanClosing until Next sees close-ok.
  if (Broken() || !IsOpen(channel)) return;
  amqp_channel_close_t m{};
  m.reply_code = AMQP_REPLY_SUCCESS;
  m.reply_text = amqp_empty_bytes;
  if (sendStatus(amqp_send_method(st_, channel, AMQP_CHANNEL_CLOSE_METHOD, &m))) chans_[channel] = chanClosing;
}

base::Result<void> amqpConn::Close(std::chrono::milliseconds limit) {
  MRT_TRY(usable());
  // Milliseconds split into seconds and microseconds: 1000 gives {1, 0}, 250 gives {0, 250000}.
  timeval rpc{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  amqp_set_rpc_timeout(st_, &rpc);
  amqp_rpc_reply_t r = amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
  base::Result<void> out = base::Ok();
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    out = base::Fail(amqpStatusText(r.library_error));
  } else if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    out = base::Fail("AMQP关闭连接失败");
  }
  // Whether or not the broker replied, every later call fails through usable().
  broke(base::Error("AMQP连接已关闭"));
  return out;
}

base::Result<void> amqpConn::DeclareExchange(uint16_t channel, std::string_view name, bool passive) {
  MRT_TRY(usable());
  MRT_TRY(shortString(name, "交换机名"));
  // The library's flags are passive, durable 1, auto-delete 0, internal 0: a durable topic
  // exchange; passive only checks it exists, and a missing one comes back as a channel close
  // through check.
  amqp_exchange_declare(st_, channel, bytes(name), amqp_cstring_bytes("topic"), passive ? 1 : 0, 1, 0, 0,
                        amqp_empty_table);
  return check(channel);
}

base::Result<void> amqpConn::DeclareQueue(uint16_t channel, std::string_view name) {
  MRT_TRY(usable());
  MRT_TRY(shortString(name, "队列名"));
  // The library's flags are passive 0, durable 1, exclusive 0, auto-delete 1, so the queue is
  // deleted once no consumer uses it.
  amqp_queue_declare(st_, channel, bytes(name), 0, 1, 0, 1, amqp_empty_table);
  return check(channel);
}

base::Result<void> amqpConn::Bind(uint16_t channel, std::string_view queue, std::string_view exchange,
                                  std::string_view key) {
  MRT_TRY(usable());
  MRT_TRY(shortString(key, "路由键"));
  amqp_queue_bind(st_, channel, bytes(queue), bytes(exchange), bytes(key), amqp_empty_table);
  return check(channel);
}

base::Result<void> amqpConn::Qos(uint16_t channel, uint16_t prefetchCount) {
  MRT_TRY(usable());
  // Prefetch count only; size and global are 0.
  amqp_basic_qos(st_, channel, 0, prefetchCount, 0);
  return check(channel);
}

base::Result<std::string> amqpConn::Consume(uint16_t channel, std::string_view queue, std::string_view tag) {
  MRT_TRY(usable());
  // The flags are no-local 0, no-ack 1, exclusive 0. The broker's tag from consume-ok is copied
  // before check() may release the buffers holding it; without a reply the requested tag stands.
  auto* ok = amqp_basic_consume(st_, channel, bytes(queue), bytes(tag), 0, 1, 0, amqp_empty_table);
  std::string given = ok != nullptr ? std::string(static_cast<const char*>(ok->consumer_tag.bytes),
                                                  ok->consumer_tag.len)
                                    : std::string(tag);
  MRT_TRY(check(channel));
  return given;
}

base::Result<void> amqpConn::Cancel(uint16_t channel, std::string_view tag) {
  MRT_TRY(usable());
  amqp_basic_cancel_t m{};
  m.consumer_tag = bytes(tag);
  // With nowait no cancel-ok comes back, so this is a plain send.
  m.nowait = 1;
  return sendStatus(amqp_send_method(st_, channel, AMQP_BASIC_CANCEL_METHOD, &m));
}

base::Result<void> amqpConn::Publish(uint16_t channel, std::string_view exchange, std::string_view key,
                                     std::string_view body) {
  MRT_TRY(usable());
  MRT_TRY(shortString(exchange, "交换机名"));
  MRT_TRY(shortString(key, "路由键"));
  amqp_basic_properties_t props{};
  // delivery_mode 1 marks the message non-persistent; the content type is text/plain.
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  // Mandatory and immediate are both 0.
  return sendStatus(amqp_basic_publish(st_, channel, bytes(exchange), bytes(key), 0, 0, &props, bytes(body)));
}

base::Result<void> amqpConn::SendHeartbeat() {
  MRT_TRY(usable());
  amqp_frame_t f{};
  // A heartbeat frame on channel 0.
  f.frame_type = AMQP_FRAME_HEARTBEAT;
  f.channel = 0;
  return sendStatus(amqp_send_frame(st_, &f));
}

base::Result<bool> amqpConn::Next(amqpEvent& ev) {
  MRT_TRY(usable());
  ev.kind = amqpEvent::Kind::None;
  amqp_frame_t f{};
  // A zero timeout returns at once with AMQP_STATUS_TIMEOUT when no whole frame is ready, which
  // gives false.
  timeval now{0, 0};
  // Also sends our heartbeat when one is due, and notices a silent broker.
  int rc = amqp_simple_wait_frame_noblock(st_, &f, &now);
  if (rc == AMQP_STATUS_TIMEOUT) return false;
  MRT_TRY(sendStatus(rc));
  ev.channel = f.channel;
  // A non-method frame yields kind None and true, so the caller reads on.
  if (f.frame_type != AMQP_FRAME_METHOD) {
    // Content of a delivery we no longer follow.
    amqp_maybe_release_buffers(st_);
    return true;
  }
  switch (f.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* d = static_cast<amqp_basic_deliver_t*>(f.payload.method.decoded);
      ev.kind = amqpEvent::Kind::Delivery;
      ev.routingKey.assign(static_cast<const char*>(d->routing_key.bytes), d->routing_key.len);
      amqp_message_t msg{};
      // Reads the header and body frames after the deliver on that channel; failing here breaks
      // the connection, the stream being mid-message.
      amqp_rpc_reply_t r = amqp_read_message(st_, f.channel, &msg, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        amqp_destroy_message(&msg);
        return base::Fail(broke(base::Error(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                                                ? amqpStatusText(r.library_error)
                                                : std::string("AMQP消息不完整"))));
      }
      ev.body.assign(static_cast<const char*>(msg.body.bytes), msg.body.len);
      amqp_destroy_message(&msg);
      break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
      ev.kind = amqpEvent::Kind::ChannelClosed;
      ev.reason = amqpServerText(m->reply_code, m->reply_text);
      // The channel number comes from the broker, hence the bounds check before freeing its slot.
      if (f.channel < chans_.size()) chans_[f.channel] = chanFree;
      amqp_channel_close_ok_t ok{};
      amqp_maybe_release_buffers(st_);
      MRT_TRY(sendStatus(amqp_send_method(st_, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)));
      return true;
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      // Only a slot we closed ourselves (chanClosing) is freed on close-ok.
      if (f.channel < chans_.size() && chans_[f.channel] == chanClosing) chans_[f.channel] = chanFree;
      break;
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
      base::Error e(amqpServerText(m->reply_code, m->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(st_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return base::Fail(broke(e));
    }
    case AMQP_BASIC_CANCEL_METHOD:
      // The event carries only the channel; routeLocked finds the consumption by it.
      ev.kind = amqpEvent::Kind::ConsumerCancelled;
      break;
    default:
      // Other methods leave the kind None.
      break;
  }
  // Released only after the event's strings have been copied out.
  amqp_maybe_release_buffers(st_);
  return true;
}

}  // namespace mq
