/*
 * Implements a small MQTT 3.1.1 client over a socket, with TLS when enabled, that publishes at QoS
 * 0 and subscribes. Connect opens the first link (dial, TLS handshake, then CONNECT/CONNACK) and
 * only then starts the reader thread. That thread runs serve to parse packets and dispatch them
 * through handle. When the link ends it drops the connection, raises lost and reconnects with a
 * doubling delay. Writers serialise on writeMu_, and mu_ guards the socket, session, connected_,
 * stopping_ and the pending acknowledgements that ack waits for on changed_. When both locks are
 * taken, writeMu_ comes first. Disconnect sets stopping_, wakes pending waits, sends DISCONNECT
 * and joins the reader.
 */
#include "conn/mq/mqtt_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "conn/mq/tls.h"
#include "logger/logger.h"

namespace mq {

namespace {

using Clock = std::chrono::steady_clock;

// Steady clock, so keep-alive and write timers ignore wall-clock changes.
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Every error text starts with "MQTT error [code]: ". Connect failures use -1, lost links -3, and
// a refused CONNACK its return code.
base::Error Failure(int code, std::string_view text) { return base::Error(fmt::format("MQTT error [{}]: {}", code, text)); }
base::Error Disconnected() { return Failure(-3, "Disconnected"); }

// Writes MQTT's variable-length integer, seven bits per byte, low bits first, with the high bit
// meaning more follows. For example, 321 becomes 0xC1 0x02.
void PutLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

// Big-endian two-byte length, then the bytes: "MQTT" becomes 00 04 'M' 'Q' 'T' 'T'.
void PutString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>((s.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(s.size() & 0xFF));
  out.append(s);
}

// QoS 0 carries no packet id, so the remaining length is 2 + topic + payload. Topic "a/b" with a
// 5-byte payload gives 10.
void PutPublish(std::string& out, std::string_view topic, std::string_view payload) {
  out.push_back(static_cast<char>(0x30));  // PUBLISH, QoS 0, no retain
  PutLength(out, 2 + topic.size() + payload.size());
  PutString(out, topic);
  out.append(payload);
}

using tls::WaitFd;

const char* ConnackText(int rc) {
  switch (rc) {
    case 1: return "Connection refused: Unacceptable protocol version";
    case 2: return "Connection refused: Identifier rejected";
    case 3: return "Connection refused: Server unavailable";
    case 4: return "Connection refused: Bad user name or password";
    case 5: return "Connection refused: Not authorized";
    default: return "Connection refused";
  }
}

// serve ends the connection on any declared length above this, before buffering the body.
constexpr size_t kMaxPacket = 256 * 1024 * 1024;  // the protocol's own limit

// Every byte to the socket, through the TLS session when there is one; the
// system's or OpenSSL's reason on failure.
base::Result<void> SendAll(int fd, tls::Session* session, std::string_view bytes) {
  // The session handles partial writes and its own waiting.
  if (session != nullptr) return session->WriteAll(bytes);
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a broker's closed socket into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure, so the loop cannot spin.
    if (n <= 0) return base::Fail(base::Error(std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace

MQTTClient::Link::Link() = default;
MQTTClient::Link::Link(Link&&) noexcept = default;
MQTTClient::Link::~Link() = default;

// wake_ is non-blocking and close-on-exec. If eventfd fails it stays negative, and Disconnect and
// the destructor skip it.
MQTTClient::MQTTClient(MQTTClientOptions o, Events e)
    : o_(std::move(o)), events_(std::move(e)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Disconnect joins the reader before wake_ is closed, so no wait still uses it.
MQTTClient::~MQTTClient() {
  Disconnect();
  if (wake_ >= 0) ::close(wake_);
}

bool MQTTClient::Connected() const {
  std::scoped_lock l(mu_);
  return connected_;
}

// Resolves the host and tries each address in turn until one connects. Each try may take the whole
// connect time-out. cause keeps the last failure's reason for the error.
base::Result<int> MQTTClient::dial() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(o_.port);
  if (int rc = ::getaddrinfo(o_.host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return base::Fail(Failure(-1, fmt::format("TCP/TLS connect failure: {}", gai_strerror(rc))));
  std::string cause = "no address";
  int fd = -1;
  const int limitMs = static_cast<int>(std::chrono::milliseconds(o_.connectTimeout).count());
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect reports its outcome through SO_ERROR once writable. If the wait ends
    // without that, from time-out or wake_, err stays ETIMEDOUT.
    if (rc != 0 && errno == EINPROGRESS) {
      int err = ETIMEDOUT;
      if (WaitFd(s, POLLOUT, limitMs, wake_)) {
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      rc = err == 0 ? 0 : -1;
      // errno is set so the common failure branch below reads the right reason.
      errno = err;
    }
    if (rc != 0) {
      cause = std::strerror(errno);
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return base::Fail(Failure(-1, fmt::format("TCP/TLS connect failure: {}", cause)));
  // Blocking from here on: writers wait for the socket, the reader polls.
  // A TLS session keeps it non-blocking and waits itself, so that no call
  // into OpenSSL ever blocks with its lock held.
  if (!tlsContext_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Disables Nagle, so pings, acknowledgements and single publishes leave at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Builds a complete link or none. On a TLS or MQTT handshake failure the socket is closed here, so
// callers never hold a half-open link.
base::Result<MQTTClient::Link> MQTTClient::open() {
  auto fd = dial();
  if (!fd) return base::Fail(fd.error());
  Link link;
  link.fd = *fd;
  if (tlsContext_) {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(o_.connectTimeout);
    auto session = tls::Session::Handshake(*tlsContext_, link.fd, o_.host, limit, wake_);
    if (!session) {
      ::close(link.fd);
      return base::Fail(Failure(-1, fmt::format("TCP/TLS connect failure: {}", session.error().Text())));
    }
    link.tls = std::move(*session);
  }
  if (auto h = handshake(link); !h) {
    // The session goes before its socket is closed.
    link.tls.reset();
    ::close(link.fd);
    return base::Fail(h.error());
  }
  return link;
}

base::Result<void> MQTTClient::handshake(const Link& link) {
  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);  // 3.1.1
  // 3.1.1 allows a password only after a user name (the connector refuses the
  // settings that would need one alone).
  const bool withPassword = !o_.username.empty() && !o_.password.empty();
  // The flags are 0x02 for a clean session, 0x80 for a user name and 0x40 for a password. User
  // "u", password "p" and a clean session give 0xC2.
  uint8_t flags = o_.cleanSession ? 0x02 : 0;
  if (!o_.username.empty()) flags |= 0x80;
  if (withPassword) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  // The field is 16 bits: 70000 s is sent as 65535.
  const auto keepAlive = static_cast<uint16_t>(std::min<int64_t>(o_.keepAlive.count(), 65535));
  body.push_back(static_cast<char>(keepAlive >> 8));
  body.push_back(static_cast<char>(keepAlive & 0xFF));
  PutString(body, o_.clientId);
  if (!o_.username.empty()) PutString(body, o_.username);
  if (withPassword) PutString(body, o_.password);
  std::string packet(1, static_cast<char>(0x10));
  PutLength(packet, body.size());
  packet += body;
  if (auto w = SendAll(link.fd, link.tls.get(), packet); !w)
    return base::Fail(Failure(-1, fmt::format("TCP/TLS connect failure: {}", w.error().Text())));
  // CONNACK: 20 02 flags rc.
  uint8_t ack[4];
  size_t got = 0;
  // One deadline covers every read, so several short reads cannot stretch past the connect
  // time-out.
  const auto until = Clock::now() + o_.connectTimeout;
  while (got < sizeof ack) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || !WaitFd(link.fd, POLLIN, static_cast<int>(left), wake_))
      return base::Fail(Failure(-1, "connect timed out"));
    ssize_t n;
    if (link.tls) {
      // Exactly the CONNACK's bytes, so that nothing after it stays inside
      // OpenSSL unseen by the reader's poll.
      n = link.tls->Read(reinterpret_cast<char*>(ack) + got, sizeof ack - got);
      if (n == tls::Session::kWouldBlock) continue;
      // A broker that wants a client certificate says so only now (TLS 1.3).
      if (n < 0) return base::Fail(Failure(-1, fmt::format("TCP/TLS connect failure: {}", link.tls->ErrorText())));
    } else {
      n = ::recv(link.fd, ack + got, sizeof ack - got, 0);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return base::Fail(Failure(-1, "connection closed before CONNACK"));
    got += static_cast<size_t>(n);
  }
  // Byte 2, the session-present flag, is not used. A nonzero return code becomes an error carrying
  // that code.
  if (ack[0] != 0x20 || ack[1] != 2) return base::Fail(Failure(-1, "bad CONNACK"));
  if (ack[3] != 0) return base::Fail(Failure(ack[3], ConnackText(ack[3])));
  // CONNECT counts as the latest write, so the first ping comes one keep-alive period later.
  lastWriteNs_ = NowNs();
  return base::Ok();
}

// Only this first attempt reports its error, with no retry. The reader starts only after it
// succeeds, so a failed Connect leaves no thread behind.
base::Result<void> MQTTClient::Connect() {
  if (o_.tls.Enable) {
    auto ctx = tls::Context::Client(o_.tls, "mq.mqtt.tls");
    if (!ctx) return base::Fail(ctx.error());
    tlsContext_ = std::move(*ctx);
  }
  auto link = open();
  if (!link) return base::Fail(link.error());
  {
    std::scoped_lock l(mu_);
    fd_ = link->fd;
    session_ = std::move(link->tls);
    connected_ = true;
  }
  // This first connected event runs on the caller's thread; later ones run on the reader.
  if (events_.connected) events_.connected();
  reader_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "mrt-mqtt");
    run();
  });
  return base::Ok();
}

// With a 1 s minimum and 600 s maximum, failed reopens wait 1, 2, 4, … 512, then 600 s. Each lost
// connection resets the delay to the minimum.
void MQTTClient::run() {
  auto retry = o_.minRetryInterval;
  for (;;) {
    int fd;
    tls::Session* session;  // lives until this thread drops the connection
    {
      std::scoped_lock l(mu_);
      if (stopping_) return;
      fd = fd_;
      session = session_.get();
    }
    if (fd >= 0) {
      std::string cause = serve(fd, session);
      // Also ends a write stuck in send(), which holds the write lock.
      ::shutdown(fd, SHUT_RDWR);
      dropConnection();
      bool stopping;
      {
        std::scoped_lock l(mu_);
        stopping = stopping_;
      }
      if (stopping) return;
      if (events_.lost) events_.lost(cause);
      retry = o_.minRetryInterval;
      continue;
    }
    {
      std::unique_lock l(mu_);
      // Disconnect's notify ends the wait early.
      changed_.wait_for(l, retry, [this] { return stopping_; });
      if (stopping_) return;
    }
    retry = std::min(retry * 2, o_.maxRetryInterval);
    auto next = open();
    // The next turn waits the already doubled delay.
    if (!next) continue;
    {
      std::scoped_lock l(mu_);
      // A Disconnect that came during open finds the new link closed, never installed.
      if (stopping_) {
        next->tls.reset();
        ::close(next->fd);
        return;
      }
      fd_ = next->fd;
      session_ = std::move(next->tls);
      connected_ = true;
    }
    if (events_.connected) events_.connected();
  }
}

// Returns the reason the connection must end: a read error, a close, a time-out or a malformed
// packet. Complete packets go to handle as they arrive.
std::string MQTTClient::serve(int fd, tls::Session* session) {
  std::string rx;
  rx.reserve(4096);
  char buf[16384];
  const int64_t keepAliveNs = std::chrono::nanoseconds(o_.keepAlive).count();
  const int64_t pingTimeoutNs = std::chrono::nanoseconds(o_.pingTimeout).count();
  int64_t pingSent = 0;
  for (;;) {
    const int64_t now = NowNs();
    // A broker that stops reading leaves a writer stuck in send(): after a
    // keep-alive period and the ping time-out, the connection is given up.
    const int64_t started = writeStartedNs_.load();
    // writeStartedNs_ is nonzero only while writeAll is inside SendAll. With keep-alive 60 s and
    // ping time-out 10 s, a write stuck over 70 s ends the link.
    if (started != 0 && now - started > keepAliveNs + pingTimeoutNs) return "write timed out";
    if (pingSent != 0 && now - pingSent > pingTimeoutNs) return "ping timed out";
    // The broker wants a packet from us within each keep-alive period,
    // however much it sends itself.
    if (pingSent == 0 && keepAliveNs > 0 && now - lastWriteNs_.load() >= keepAliveNs) {
      static const char ping[2] = {static_cast<char>(0xC0), 0};
      if (std::unique_lock w(writeMu_, std::try_to_lock); w.owns_lock()) {
        if (!SendAll(fd, session, std::string_view(ping, 2))) return "write failed";
        lastWriteNs_ = NowNs();
        pingSent = NowNs();
      }
    }
    ssize_t n;
    if (session != nullptr) {
      // Read first: bytes OpenSSL already holds do not wake a poll.
      n = session->Read(buf, sizeof buf);
      if (n == tls::Session::kWouldBlock) {
        // The one-second cap keeps the timers above checked while the broker is quiet.
        WaitFd(fd, POLLIN, 1000);
        continue;
      }
      if (n < 0) return session->ErrorText();
    } else {
      if (!WaitFd(fd, POLLIN, 1000)) continue;
      n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::strerror(errno);
    }
    if (n == 0) return "connection closed by the broker";
    pingSent = 0;  // any packet shows the broker alive
    rx.append(buf, static_cast<size_t>(n));
    size_t pos = 0;
    for (;;) {
      // Parses packets from pos: a type byte, one to four length bytes, then the body. A partial
      // packet waits in rx for more bytes.
      if (rx.size() - pos < 2) break;
      size_t length = 0, shift = 0, i = pos + 1;
      bool complete = false;
      // Bytes 30 C1 02 give length 0x41 + (2 << 7) = 321, with the body starting at pos + 3.
      for (; i < rx.size() && i < pos + 5; ++i) {
        const auto b = static_cast<uint8_t>(rx[i]);
        length |= static_cast<size_t>(b & 0x7F) << shift;
        shift += 7;
        if ((b & 0x80) == 0) {
          complete = true;
          ++i;
          break;
        }
      }
      if (!complete) {
        // Four length bytes all flagged to continue is malformed; fewer just await more data.
        if (i >= pos + 5) return "malformed packet length";
        break;
      }
      if (length > kMaxPacket) return "packet too large";
      if (rx.size() - i < length) break;
      handle(static_cast<uint8_t>(rx[pos]), std::string_view(rx).substr(i, length));
      pos = i + length;
    }
    // Handled packets are removed in one erase after the loop.
    rx.erase(0, pos);
  }
}

void MQTTClient::handle(uint8_t header, std::string_view body) {
  const uint8_t type = header >> 4;
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(body[at]) << 8) | static_cast<uint8_t>(body[at + 1]));
  };
  switch (type) {
    // The topic has a two-byte length, and a packet id follows only at QoS 1 or 2. The rest is
    // payload. Bodies too short for their fields are dropped silently.
    case 3: {  // PUBLISH
      if (body.size() < 2) return;
      const uint16_t tlen = u16(0);
      const int qos = (header >> 1) & 3;
      size_t at = 2 + tlen;
      if (at > body.size()) return;
      std::string topic(body.substr(2, tlen));
      // QoS 1 is answered with PUBACK (0x40) and QoS 2 with PUBREC (0x50), both echoing the packet
      // id.
      if (qos > 0) {
        if (at + 2 > body.size()) return;
        const uint16_t id = u16(at);
        at += 2;
        // Subscriptions are made at QoS 0; acknowledge anything else all the same.
        const char reply[4] = {static_cast<char>(qos == 1 ? 0x40 : 0x50), 2, static_cast<char>(id >> 8),
                               static_cast<char>(id & 0xFF)};
        (void)writeAll(std::string_view(reply, 4));
      }
      // This runs on the reader thread, which reads nothing more until the callback returns.
      if (events_.message) events_.message(std::move(topic), std::string(body.substr(at)));
      return;
    }
    // Answers with PUBCOMP (0x70), echoing the packet id.
    case 6: {  // PUBREL of a QoS 2 message: complete it
      if (body.size() < 2) return;
      const char reply[4] = {static_cast<char>(0x70), 2, body[0], body[1]};
      (void)writeAll(std::string_view(reply, 4));
      return;
    }
    case 9:     // SUBACK
    case 11: {  // UNSUBACK
      if (body.size() < 2) return;
      const uint16_t id = u16(0);
      // SUBACK code 0x80 means refused. UNSUBACK carries no code and counts as granted. Only ids
      // that ack registered are filled in.
      const bool granted = type == 11 || (body.size() >= 3 && static_cast<uint8_t>(body[2]) != 0x80);
      std::scoped_lock l(mu_);
      if (auto it = acks_.find(id); it != acks_.end()) it->second = granted;
      changed_.notify_all();
      return;
    }
    default:  // PINGRESP and anything else: seen, nothing to do
      return;
  }
}

// On a failed send the socket is shut down, so the reader sees the end and reconnects. The caller
// gets a -3 error.
base::Result<void> MQTTClient::writeAll(std::string_view bytes) {
  std::scoped_lock w(writeMu_);
  int fd;
  tls::Session* session;  // kept until the connection is dropped, which takes writeMu_
  {
    std::scoped_lock l(mu_);
    if (!connected_) return base::Fail(Disconnected());
    fd = fd_;
    session = session_.get();
  }
  // Marks the write as under way for serve's stuck-write check, and is cleared right after.
  writeStartedNs_ = NowNs();
  auto sent = SendAll(fd, session, bytes);
  writeStartedNs_ = 0;
  if (!sent) {
    // The reader sees the connection end and reconnects.
    ::shutdown(fd, SHUT_RDWR);
    return base::Fail(Failure(-3, fmt::format("Disconnected: {}", sent.error().Text())));
  }
  // Every successful write puts off the next ping.
  lastWriteNs_ = NowNs();
  return base::Ok();
}

base::Result<void> MQTTClient::Publish(std::string_view topic, std::string_view payload) {
  std::string packet;
  packet.reserve(topic.size() + payload.size() + 8);
  PutPublish(packet, topic, payload);
  return writeAll(packet);
}

// The whole batch is one packet and one write, so every result gets the same outcome. Messages
// beyond the results' length are not sent: with 3 messages and 2 results, only the first two go.
void MQTTClient::PublishBatch(std::span<const Message> msgs, std::span<base::Result<void>> results) {
  const size_t n = std::min(msgs.size(), results.size());
  // Kept per thread: the publishing threads reuse their buffer batch after batch.
  thread_local std::string packet;
  packet.clear();
  for (size_t i = 0; i < n; ++i) PutPublish(packet, msgs[i].topic, msgs[i].payload);
  auto r = writeAll(packet);
  for (size_t i = 0; i < n; ++i) results[i] = r;
  // A buffer that grew past 1 MiB is released rather than kept for this thread.
  if (packet.capacity() > (1u << 20)) std::string().swap(packet);  // not kept after a huge batch
}

// Registers a fresh packet id as pending, sends the packet, then waits until handle fills the
// answer, the link drops, Disconnect starts, or limit passes.
base::Result<void> MQTTClient::ack(uint8_t packetType, std::string_view filter, std::chrono::milliseconds limit) {
  uint16_t id;
  {
    std::scoped_lock l(mu_);
    if (!connected_) return base::Fail(Disconnected());
    do {
      id = ++nextId_;
    } while (id == 0 || acks_.count(id) != 0);
    acks_[id] = std::nullopt;
  }
  std::string body;
  body.push_back(static_cast<char>(id >> 8));
  body.push_back(static_cast<char>(id & 0xFF));
  PutString(body, filter);
  // Only SUBSCRIBE carries the requested-QoS byte.
  if (packetType == 0x82) body.push_back(0);  // QoS 0
  std::string packet(1, static_cast<char>(packetType));
  PutLength(packet, body.size());
  packet += body;
  auto w = writeAll(packet);
  std::unique_lock l(mu_);
  if (!w) {
    acks_.erase(id);
    return w;
  }
  const bool done = changed_.wait_for(l, limit, [&] { return acks_[id].has_value() || !connected_ || stopping_; });
  std::optional<bool> granted = acks_[id];
  acks_.erase(id);
  // An answer wins even if the link dropped after it. Without one, an expired limit reports a
  // time-out; otherwise it reports Disconnected.
  if (granted) return *granted ? base::Ok() : base::Result<void>(base::Fail(Failure(-1, "subscription refused")));
  if (!done) return base::Fail(Failure(-1, packetType == 0x82 ? "subscribe timed out" : "unsubscribe timed out"));
  return base::Fail(Disconnected());
}

base::Result<void> MQTTClient::Subscribe(std::string_view filter, std::chrono::milliseconds limit) {
  return ack(0x82, filter, limit);
}

base::Result<void> MQTTClient::Unsubscribe(std::string_view filter, std::chrono::milliseconds limit) {
  return ack(0xA2, filter, limit);
}

// Taking writeMu_ first means no writer is using the session or socket while they are freed. The
// notify lets pending ack calls return Disconnected.
void MQTTClient::dropConnection() {
  std::scoped_lock w(writeMu_);
  std::scoped_lock l(mu_);
  session_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connected_ = false;
  changed_.notify_all();
}

void MQTTClient::Disconnect() {
  {
    std::scoped_lock l(mu_);
    // A second call, such as the destructor's after Close, returns here at once.
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  // A reconnection under way (a dial or a CONNACK that may take the whole
  // connect time-out) gives up at once.
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  // Work in progress gets 250 ms; a write stuck on a broker that stopped
  // reading is then cut off.
  if (std::unique_lock w(writeMu_, std::defer_lock); w.try_lock_for(std::chrono::milliseconds(250))) {
    std::scoped_lock l(mu_);
    static const char disconnect[2] = {static_cast<char>(0xE0), 0};
    // DISCONNECT is best effort and never waits: TryWrite or a non-blocking send.
    if (connected_ && session_) {
      (void)session_->TryWrite(std::string_view(disconnect, 2));
    } else if (connected_) {
      (void)::send(fd_, disconnect, 2, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  {
    std::scoped_lock l(mu_);
    // Makes the reader's next read end, so its loop sees stopping_ and returns.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Joined before dropConnection, so the reader no longer uses the socket or session being freed.
  if (reader_.joinable()) reader_.join();
  dropConnection();
}

}  // namespace mq
