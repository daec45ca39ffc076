#include "conn/mq/rabbit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "conn/mq/rabbit_conn.h"
#include "logger/logger.h"

namespace mq {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 1s;              // the pump's longest sleep: heartbeats are served at least this often
constexpr auto kRetryMin = 500ms;       // reconnection back-off
constexpr auto kRetryMax = 5s;
constexpr auto kStuck = amqpConn::kIoTimeout + 5s;  // a holder of the connection lock doing I/O this long is cut off
constexpr int kFramesPerTurn = 64;      // frames read per hold of the lock, so publishers get their turn
constexpr size_t kQueueLimit = 10000;   // deliveries waiting for one consumption's handler
constexpr auto kHandlerGrace = 5s;      // how long ending a consumption waits for its running handler
constexpr auto kCloseGrace = 250ms;     // Close lets work in progress finish this long before it cuts the socket
constexpr auto kCloseReply = 1s;        // and waits this long for the broker's reply to its close

int64_t nowNanos() { return Clock::now().time_since_epoch().count(); }

base::Error unavailable(const base::Error& cause) {
  return base::Error::Wrap("AMQP连接不可用: " + cause.Text(), cause);
}

// One Consume: where it reads from and the thread that runs its handler.
struct consumption {
  std::string key;  // routing key, also the requested consumer tag
  std::string queue;
  std::string exchange;
  int splitN = -1;
  Handler handler;
  // Under the connector's lock.
  uint16_t channel = 0;  // 0: not on the broker right now
  std::string tag;       // the broker's tag for the consumer

  struct delivery {
    std::string key;
    std::string body;
  };
  std::mutex mu;
  std::condition_variable ready;  // a delivery waits, or ended
  std::condition_variable space;  // the queue shrank, or ended
  std::condition_variable gone;   // the thread finished
  std::deque<delivery> queue_;
  bool ended = false;
  bool done = false;
  std::thread::id thread;

  bool Ended() {
    std::scoped_lock lk(mu);
    return ended;
  }
  void End() {
    {
      std::scoped_lock lk(mu);
      ended = true;
      queue_.clear();
    }
    ready.notify_all();
    space.notify_all();
  }
  // Waits for a handler that is still running, unless called from it.
  void WaitDone() {
    std::unique_lock lk(mu);
    if (thread == std::this_thread::get_id()) return;
    if (!gone.wait_for(lk, kHandlerGrace, [&] { return done; }))
      logger::Errorf("RabbitMQ 消息处理超时未结束: 路由键={}", key);
  }

  static void Run(const std::shared_ptr<consumption>& c) {
    std::unique_lock lk(c->mu);
    c->thread = std::this_thread::get_id();
    for (;;) {
      c->ready.wait(lk, [&] { return c->ended || !c->queue_.empty(); });
      if (c->ended) break;
      delivery d = std::move(c->queue_.front());
      c->queue_.pop_front();
      lk.unlock();
      c->space.notify_one();
      try {
        c->handler(d.key, SplitN(d.key, ".", c->splitN), d.body);
      } catch (const std::exception& e) {
        // A handler's failure costs its message, not the consumption.
        logger::Errorf("RabbitMQ 消息处理失败: 路由键={}. {}", d.key, e.what());
      }
      lk.lock();
    }
    c->done = true;
    lk.unlock();
    c->gone.notify_all();
  }
};

}  // namespace

// The connector. All use of the AMQP connection is serialised by `mu_`. The
// pump thread owns the reading side: it waits for the socket without the lock,
// then takes the lock to read what arrived (deliveries, the broker's closes,
// heartbeats) and to send our heartbeat; it also replaces a broken connection,
// with back-off, while publishes fail fast.
class rabbit final : public MQ {
 public:
  explicit rabbit(RabbitMQConfig cfg) : cfg_(std::move(cfg)), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~rabbit() override {
    Close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void Start(std::unique_ptr<amqpConn> c) {
    conn_ = std::move(c);
    fd_ = conn_->Fd();
    pump_ = std::thread([this] { pump(); });
  }
  void Close();

  // The connector raises no connect or loss events.
  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Result<void> Consume(const base::Context& ctx, std::span<const std::string> topicParams, int splitN,
                             Handler handler) override;
  base::Result<void> Publish(const base::Context& ctx, std::span<const std::string> topicParams,
                             std::string_view payload) override;
  void PublishBatch(const base::Context& ctx, std::span<const Outgoing> msgs,
                    std::span<base::Result<void>> results) override;
  // Publishes wait for no broker report and share the connection's lock:
  // more threads would only take turns.
  size_t PublishLanes() const override { return 1; }
  base::Result<void> UnSubscription(const base::Context& ctx, std::span<const std::string> topicParams) override;

 private:
  // The connection lock, taken by callers that do I/O: the pump cuts off a
  // holder that stays too long (a peer that stopped reading).
  class held {
   public:
    explicit held(rabbit& r) : r_(r), lk_(r.mu_) { r_.busySince_.store(nowNanos(), std::memory_order_relaxed); }
    ~held() { r_.busySince_.store(0, std::memory_order_relaxed); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;

   private:
    rabbit& r_;
    std::unique_lock<std::timed_mutex> lk_;
  };

  base::Result<void> usableLocked() const {
    if (!conn_) return base::Fail(*down_);
    if (conn_->Broken()) return base::Fail(unavailable(conn_->Cause()));
    return base::Ok();
  }
  // After a call: frames the library read on the way, or a broken connection,
  // are the pump's business.
  void afterCallLocked() {
    if (conn_ && (conn_->Broken() || conn_->Pending())) wake();
  }
  base::Result<void> subscribeLocked(consumption& c, uint16_t channel);
  base::Result<void> publishLocked(const base::Context& ctx, std::span<const std::string> topicParams,
                                   std::string_view payload);
  // The `exchange` setting's exchange on the publishing channel.
  base::Result<void> declareLocked(const std::string& exchange);
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  // Sleeps up to `d` on the wake-up descriptor and, when given, the socket.
  void waitFor(int fd, std::chrono::milliseconds d);
  std::unique_lock<std::timed_mutex> lockWatching();

  void pump();
  void dropLocked();
  bool redial(int& failures);
  void routeLocked(amqpEvent& ev, std::vector<std::pair<std::shared_ptr<consumption>, consumption::delivery>>& out);
  void deliver(std::vector<std::pair<std::shared_ptr<consumption>, consumption::delivery>>& batch);

  const RabbitMQConfig cfg_;
  const int wakeFd_;

  std::timed_mutex mu_;
  std::unique_ptr<amqpConn> conn_;
  std::optional<base::Error> down_;  // why conn_ is null
  uint16_t pubChannel_ = 0;          // the channel publishes share, 0 until opened
  bool exchangeDeclared_ = false;    // the `exchange` setting, on this connection
  std::vector<std::shared_ptr<consumption>> consumptions_;

  std::atomic<int64_t> busySince_{0};
  std::atomic<int> fd_{-1};  // the socket of conn_, for cutting off a stuck holder
  std::atomic<int> dialing_{-1};  // the socket of a redial awaiting the broker's handshake
  std::atomic<bool> stopping_{false};
  std::thread pump_;
  std::once_flag closed_;
};

void rabbit::Close() {
  std::call_once(closed_, [this] {
    stopping_.store(true);
    wake();
    // A redial under way gives up; so does a holder of the connection that is
    // stuck in I/O (a broker that stopped reading), after a short grace.
    if (int fd = dialing_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    std::unique_lock<std::timed_mutex> lk(mu_, std::defer_lock);
    bool cut = false;
    if (!lk.try_lock_for(kCloseGrace)) {
      if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
      cut = true;
      lk.lock();
    }
    lk.unlock();
    if (pump_.joinable()) pump_.join();
    std::vector<std::shared_ptr<consumption>> all;
    {
      held h(*this);
      if (conn_ && !conn_->Broken() && !cut) {
        if (auto r = conn_->Close(kCloseReply); !r) logger::Errorf("rabbitmq close error: {}", r.error());
      } else if (cut) {
        logger::Errorf("rabbitmq close error: {}", "连接无响应,已断开");
      } else {
        logger::Errorf("rabbitmq close error: {}", conn_ ? unavailable(conn_->Cause()) : *down_);
      }
      conn_.reset();
      fd_.store(-1);
      down_ = base::Error("AMQP连接已关闭");
      all.swap(consumptions_);
      for (auto& c : all) c->End();
    }
    for (auto& c : all) c->WaitDone();
  });
}

base::Result<void> rabbit::Publish(const base::Context& ctx, std::span<const std::string> topicParams,
                                   std::string_view payload) {
  held h(*this);
  return publishLocked(ctx, topicParams, payload);
}

void rabbit::PublishBatch(const base::Context& ctx, std::span<const Outgoing> msgs,
                          std::span<base::Result<void>> results) {
  // No message waits for the broker (no confirm mode): the batch is written
  // under one hold of the connection.
  held h(*this);
  for (size_t i = 0; i < msgs.size() && i < results.size(); ++i)
    results[i] = publishLocked(ctx, msgs[i].topicParams, msgs[i].payload);
}

base::Result<void> rabbit::declareLocked(const std::string& exchange) {
  // The platform may have made the exchange already, with its own properties:
  // it is only checked then. A missing one (404, which also closes the
  // channel) is made, as a durable topic exchange.
  auto passive = conn_->DeclareExchange(pubChannel_, exchange, true);
  if (passive) return base::Ok();
  if (conn_->Broken() || conn_->IsOpen(pubChannel_) || passive.error().Text().find("(404)") == std::string::npos)
    return passive;
  auto ch = conn_->OpenChannel();
  if (!ch) return base::Fail(ch.error());
  pubChannel_ = *ch;
  return conn_->DeclareExchange(pubChannel_, exchange);
}

base::Result<void> rabbit::publishLocked(const base::Context& ctx, std::span<const std::string> topicParams,
                                         std::string_view payload) {
  // The routing key buffer is kept per publishing thread: no allocation once warm.
  thread_local std::string key;
  key.clear();
  for (size_t i = 0; i < topicParams.size(); ++i) {
    if (i) key.push_back('.');
    key.append(topicParams[i]);
  }
  const std::string* exchange = ctx.Value(ExchangeKey);
  // The framework's own publishers pass no exchange: the setting names it.
  const bool fromSetting = exchange == nullptr;
  if (fromSetting && !cfg_.Exchange.empty()) exchange = &cfg_.Exchange;

  MRT_TRY(usableLocked());
  if (!conn_->IsOpen(pubChannel_)) {
    auto ch = conn_->OpenChannel();
    if (!ch) {
      afterCallLocked();
      return base::Fail(ch.error());
    }
    pubChannel_ = *ch;
  }
  if (exchange == nullptr) return base::Fail("context exchange not found");
  if (fromSetting && !exchangeDeclared_) {
    // Publishing to a missing exchange would look like success while the
    // broker drops the message and closes the channel.
    if (auto r = declareLocked(*exchange); !r) {
      afterCallLocked();
      return r;
    }
    exchangeDeclared_ = true;
  }
  auto r = conn_->Publish(pubChannel_, *exchange, key, payload);
  afterCallLocked();
  return r;
}

base::Result<void> rabbit::subscribeLocked(consumption& c, uint16_t channel) {
  MRT_TRY(conn_->DeclareQueue(channel, c.queue));
  MRT_TRY(conn_->DeclareExchange(channel, c.exchange));
  MRT_TRY(conn_->Bind(channel, c.queue, c.exchange, c.key));
  MRT_TRY(conn_->Qos(channel, 1));
  auto tag = conn_->Consume(channel, c.queue, c.key);
  if (!tag) return base::Fail(tag.error());
  c.tag = std::move(*tag);
  c.channel = channel;
  return base::Ok();
}

base::Result<void> rabbit::Consume(const base::Context& ctx, std::span<const std::string> topicParams, int splitN,
                                   Handler handler) {
  auto c = std::make_shared<consumption>();
  c->key = Join(topicParams, ".");
  c->splitN = splitN;
  c->handler = std::move(handler);

  held h(*this);
  MRT_TRY(usableLocked());
  auto ch = conn_->OpenChannel();
  if (!ch) {
    afterCallLocked();
    return base::Fail(ch.error());
  }
  const std::string* queue = ctx.Value(QueueKey);
  const std::string* exchange = ctx.Value(ExchangeKey);
  if (queue == nullptr || exchange == nullptr) {
    conn_->CloseChannel(*ch);
    return base::Fail(queue == nullptr ? "context queue not found" : "context exchange not found");
  }
  c->queue = *queue;
  c->exchange = *exchange;
  if (auto r = subscribeLocked(*c, *ch); !r) {
    conn_->CloseChannel(*ch);
    afterCallLocked();
    return r;
  }
  consumptions_.push_back(c);
  std::thread([c] { consumption::Run(c); }).detach();
  afterCallLocked();
  return base::Ok();
}

base::Result<void> rabbit::UnSubscription(const base::Context&, std::span<const std::string> topicParams) {
  std::string key = Join(topicParams, ".");
  std::vector<std::shared_ptr<consumption>> gone;
  base::Result<void> out = base::Ok();
  {
    held h(*this);
    for (auto it = consumptions_.begin(); it != consumptions_.end();) {
      auto& c = *it;
      if (c->key != key) {
        ++it;
        continue;
      }
      // Consumer tags belong to their channel: the cancel goes where the
      // consumer is. The channel goes with it, so none are left behind.
      if (c->channel != 0 && conn_ && !conn_->Broken()) {
        if (auto r = conn_->Cancel(c->channel, c->tag); !r && out) out = r;
        conn_->CloseChannel(c->channel);
      }
      c->channel = 0;
      c->End();
      gone.push_back(c);
      it = consumptions_.erase(it);
    }
    afterCallLocked();
  }
  for (auto& c : gone) c->WaitDone();
  return out;
}

std::unique_lock<std::timed_mutex> rabbit::lockWatching() {
  std::unique_lock lk(mu_, std::defer_lock);
  bool cut = false;
  while (!lk.try_lock_for(kTick / 2)) {
    int64_t since = busySince_.load(std::memory_order_relaxed);
    if (!cut && since != 0 && nowNanos() - since > std::chrono::nanoseconds(kStuck).count()) {
      // Only the pump replaces the connection, so the descriptor is still
      // the connection's own.
      int fd = fd_.load();
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      logger::Errorf("RabbitMQ 连接无响应,已断开");
      cut = true;
    }
  }
  return lk;
}

void rabbit::waitFor(int fd, std::chrono::milliseconds d) {
  pollfd p[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
  int n = ::poll(p, fd >= 0 ? 2 : 1, static_cast<int>(d.count()));
  if (n > 0 && (p[0].revents & POLLIN)) {
    uint64_t v;
    [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
  }
}

void rabbit::dropLocked() {
  base::Error cause = conn_->Cause();
  logger::Errorf("RabbitMQ 连接断开: {}", cause);
  down_ = unavailable(cause);
  fd_.store(-1);
  conn_.reset();
  pubChannel_ = 0;
  exchangeDeclared_ = false;
  for (auto& c : consumptions_) c->channel = 0;
}

bool rabbit::redial(int& failures) {
  amqpConn::Abandon abandon;
  abandon.stopped = [this] { return stopping_.load(); };
  abandon.socket = &dialing_;
  auto c = amqpConn::Dial(cfg_, abandon);
  if (!c && stopping_.load()) return false;
  if (!c) {
    // Every attempt while the broker is young, then about once a minute.
    if (failures < 5 || failures % 12 == 0) logger::Errorf("RabbitMQ 重新连接失败: {}", c.error());
    ++failures;
    return false;
  }
  failures = 0;
  auto lk = lockWatching();
  conn_ = std::move(*c);
  fd_.store(conn_->Fd());
  down_.reset();
  logger::Infof("RabbitMQ 已重新连接");
  // Consumptions were dropped with the old connection (their queues too, being
  // deleted when unused): make them again.
  for (auto& cons : consumptions_) {
    if (cons->Ended()) continue;
    auto ch = conn_->OpenChannel();
    auto r = ch ? subscribeLocked(*cons, *ch) : base::Result<void>(base::Fail(ch.error()));
    if (!r) {
      logger::Errorf("RabbitMQ 重新订阅失败: 路由键={}. {}", cons->key, r.error());
      if (ch) conn_->CloseChannel(*ch);
      cons->End();
    }
  }
  return true;
}

void rabbit::routeLocked(amqpEvent& ev,
                         std::vector<std::pair<std::shared_ptr<consumption>, consumption::delivery>>& out) {
  using Kind = amqpEvent::Kind;
  if (ev.kind == Kind::None) return;
  std::shared_ptr<consumption> c;
  for (auto& x : consumptions_)
    if (x->channel == ev.channel) c = x;
  switch (ev.kind) {
    case Kind::Delivery:
      // Deliveries still in flight for a cancelled consumer are dropped.
      if (c) out.emplace_back(c, consumption::delivery{std::move(ev.routingKey), std::move(ev.body)});
      break;
    case Kind::ChannelClosed:
      logger::Errorf("RabbitMQ 通道被关闭: 通道={}. {}", ev.channel, ev.reason);
      if (ev.channel == pubChannel_) pubChannel_ = 0;
      if (c) {
        c->channel = 0;
        c->End();
      }
      break;
    case Kind::ConsumerCancelled:
      if (c) {
        logger::Errorf("RabbitMQ 消费已被服务器取消: 路由键={}", c->key);
        conn_->CloseChannel(c->channel);
        c->channel = 0;
        c->End();
      }
      break;
    case Kind::None:
      break;
  }
}

void rabbit::deliver(std::vector<std::pair<std::shared_ptr<consumption>, consumption::delivery>>& batch) {
  for (auto& [c, d] : batch) {
    std::unique_lock lk(c->mu);
    // A handler that falls behind holds up reading (as the broker would with
    // acknowledgements); the connection's heartbeat goes on meanwhile.
    while (!c->ended && c->queue_.size() >= kQueueLimit && !stopping_.load()) {
      if (c->space.wait_for(lk, kTick) == std::cv_status::timeout) {
        lk.unlock();
        {
          auto l = lockWatching();
          if (conn_ && !conn_->Broken()) (void)conn_->SendHeartbeat();
        }
        lk.lock();
      }
    }
    if (c->ended || stopping_.load()) continue;
    c->queue_.push_back(std::move(d));
    lk.unlock();
    c->ready.notify_one();
  }
  batch.clear();
}

void rabbit::pump() {
  std::chrono::milliseconds backoff = kRetryMin;
  int failures = 0;
  std::vector<std::pair<std::shared_ptr<consumption>, consumption::delivery>> batch;
  while (!stopping_.load()) {
    int fd = -1;
    bool pending = false;
    {
      auto lk = lockWatching();
      if (conn_ && conn_->Broken()) dropLocked();
      if (conn_) {
        fd = conn_->Fd();
        pending = conn_->Pending();
      }
    }
    if (fd < 0) {
      waitFor(-1, backoff);
      if (stopping_.load()) break;
      backoff = redial(failures) ? kRetryMin : std::min<std::chrono::milliseconds>(backoff * 2, kRetryMax);
      continue;
    }
    if (!pending) waitFor(fd, kTick);
    if (stopping_.load()) break;
    {
      auto lk = lockWatching();
      for (int i = 0; i < kFramesPerTurn && conn_ && !conn_->Broken(); ++i) {
        amqpEvent ev;
        auto r = conn_->Next(ev);
        if (!r || !*r) break;
        routeLocked(ev, batch);
      }
    }
    deliver(batch);
  }
}

base::Result<Connection> NewRabbitMQ(const RabbitMQConfig& cfg) {
  auto c = amqpConn::Dial(cfg);
  if (!c) return base::Fail(base::Error::Wrap("创建AMQP客户端错误: " + c.error().Text(), c.error()));
  auto r = std::make_shared<rabbit>(cfg);
  r->Start(std::move(*c));
  Connection out;
  out.clean = [r] { r->Close(); };
  out.mq = std::move(r);
  return out;
}

}  // namespace mq
