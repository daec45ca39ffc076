#include "conn/mq/kafka.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "conn/mq/kafka_internal.h"
#include "conn/mq/tls.h"
#include "logger/logger.h"

namespace mq {

namespace {

using namespace std::chrono_literals;

// librdkafka gives a message up after this long without an acknowledgement
// (the cluster gone, a partition without leader): a publish never waits longer.
constexpr auto kMessageTimeout = 10s;
// How long a partition's messages wait for more to join them in a produce
// request. Each partition keeps its own clock: the longer the wait, the fewer
// the requests and wake-ups of librdkafka's broker thread, for a little more
// age.
constexpr auto kLinger = 10ms;
// Messages one PublishBatch keeps in flight at most: a batch waits for its
// reports before the next goes, so this bounds the rate, at one batch per
// acknowledgement round.
constexpr size_t kChunk = 5000;
// Our own bound on the wait for the delivery report, in case librdkafka is late
// to expire a message whose broker is gone.
constexpr auto kPublishLimit = kMessageTimeout + 5s;
// librdkafka expires the messages of a broker it cannot reach only between
// reconnection attempts: these must not be far apart for the timeout to hold.
constexpr auto kReconnectBackoffMax = 1s;
// How long construction waits for a broker to answer.
constexpr auto kConnectLimit = 10s;
// Room for messages still on their way when the client is closed: the
// daemon's publishing threads have drained already, and a cluster that has
// not answered by then is not waited for.
constexpr auto kCloseFlush = 500ms;

// Round robin over the partitions, whatever the key. librdkafka consults it
// only for messages produced through a topic handle made with it.
class roundRobin final : public RdKafka::PartitionerCb {
 public:
  int32_t partitioner_cb(const RdKafka::Topic*, const std::string*, int32_t partition_cnt, void*) override {
    if (partition_cnt <= 0) return RdKafka::Topic::PARTITION_UA;
    return static_cast<int32_t>(next_.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(partition_cnt));
  }

 private:
  std::atomic<uint32_t> next_{0};
};

// librdkafka's built-in partitioner for a balancer name; empty for its default.
std::string builtinPartitioner(const std::string& balancer) {
  if (balancer == "Hash") return "fnv1a";
  if (balancer == "CRC32Balancer") return "consistent";
  if (balancer == "ReferenceHash") return "murmur2";  // the Java client's key hash
  return "";
}

}  // namespace

// ---- helpers shared with the consuming half ----

bool idempotenceSupported(std::string_view version) {
  if (version.empty()) return true;  // librdkafka asks the broker
  auto v = parseKafkaVersion(version);
  return v && ((*v)[0] > 0 || (*v)[1] >= 11);
}

base::Error kafkaError(RdKafka::ErrorCode code) { return base::Error(RdKafka::err2str(code)); }

base::Result<void> kafkaSet(RdKafka::Conf& conf, const std::string& name, const std::string& value) {
  // Through the C API: its error text is reliable, the C++ wrapper's is not
  // always filled in.
  char err[512] = "";
  if (rd_kafka_conf_set(conf.c_ptr_global(), name.c_str(), value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
    std::string text(err);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = fmt::format("invalid value for {}", name);
    return base::Fail(std::move(text));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<RdKafka::Conf>> kafkaClientConf(const KafkaConfig& cfg) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  MRT_TRY(kafkaSet(*conf, "bootstrap.servers", Join(cfg.Brokers, ",")));
  if (!cfg.ClientID.empty()) MRT_TRY(kafkaSet(*conf, "client.id", cfg.ClientID));
  if (cfg.MaxOpenRequests != 0)
    MRT_TRY(kafkaSet(*conf, "max.in.flight.requests.per.connection", std::to_string(cfg.MaxOpenRequests)));
  if (!cfg.Version.empty()) {
    auto v = parseKafkaVersion(cfg.Version);
    if (!v) return std::unexpected(v.error());
    // Brokers before 0.10 cannot tell their protocol versions: speak the given one.
    if ((*v)[0] == 0 && (*v)[1] < 10) MRT_TRY(kafkaSet(*conf, "api.version.request", "false"));
    MRT_TRY(kafkaSet(*conf, "broker.version.fallback", cfg.Version));
  }
  if (cfg.TLS.Enable) {
    MRT_TRY(tls::CheckConfig(cfg.TLS, "mq.kafka.tls"));
    MRT_TRY(kafkaSet(*conf, "security.protocol", "ssl"));
    // Without a CA file librdkafka uses the system's CAs.
    if (!cfg.TLS.CAFile.empty()) MRT_TRY(kafkaSet(*conf, "ssl.ca.location", cfg.TLS.CAFile));
    if (!cfg.TLS.CertFile.empty()) {
      MRT_TRY(kafkaSet(*conf, "ssl.certificate.location", cfg.TLS.CertFile));
      MRT_TRY(kafkaSet(*conf, "ssl.key.location", cfg.TLS.KeyFile));
    }
    const bool verify = !cfg.TLS.InsecureSkipVerify;
    MRT_TRY(kafkaSet(*conf, "enable.ssl.certificate.verification", verify ? "true" : "false"));
    // The broker's name is checked as well as its chain.
    MRT_TRY(kafkaSet(*conf, "ssl.endpoint.identification.algorithm", verify ? "https" : "none"));
  }
  return conf;
}

std::string kafkaParts(const std::vector<std::string>& parts) {
  return fmt::format("[{}]", fmt::join(parts, " "));
}

base::Result<std::array<unsigned, 4>> parseKafkaVersion(std::string_view s) {
  auto bad = [&] { return base::Fail(fmt::format("invalid version `{}`", s)); };
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool legacy = !parts.empty() && parts[0] == "0";  // 0.X.Y.Z
  if (parts.size() != (legacy ? 4u : 3u) || (!legacy && parts[0].starts_with('0'))) return bad();
  std::array<unsigned, 4> v{};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.empty()) return bad();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return bad();
  }
  return v;
}

bool kafkaTopicMatch(std::string_view filter, std::string_view text) {
  // match[j]: the filter from position i on matches text from j on; filled
  // from the end of the filter backwards, one row per filter character.
  const size_t n = text.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;
  for (size_t i = filter.size(); i-- > 0;) {
    const char f = filter[i];
    cur[n] = f == '#' ? next[n] : 0;
    for (size_t j = n; j-- > 0;) {
      switch (f) {
        case '#':
          cur[j] = next[j] || cur[j + 1];
          break;
        case '+':  // one or more characters of one level
          cur[j] = text[j] != '/' && (next[j + 1] || cur[j + 1]);
          break;
        default:
          cur[j] = text[j] == f && next[j + 1];
      }
    }
    std::swap(next, cur);
  }
  return next[0] != 0;
}

// ---- the connector ----

struct kafka::topicHandle {
  std::unique_ptr<roundRobin> partitioner;  // outlives the topic handle
  std::unique_ptr<RdKafka::Topic> topic;
};

// The producer's events: errors are logged; construction also reads them to
// tell an unreachable cluster early.
class kafka::events final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override {
    if (e.type() == RdKafka::Event::EVENT_LOG) {
      logger::Debugf("kafka: {} {}", e.fac(), e.str());
      return;
    }
    if (e.type() != RdKafka::Event::EVENT_ERROR) return;
    std::string text = e.str().empty() ? RdKafka::err2str(e.err()) : e.str();
    {
      std::scoped_lock lk(mu_);
      if (e.err() == RdKafka::ERR__ALL_BROKERS_DOWN) {
        allDown_ = true;
      } else {
        last_ = text;
      }
    }
    logger::Warnf("kafka客户端错误: {}", text);
  }
  // The reason no broker answers, once librdkafka has given up on all of them.
  std::optional<std::string> allDown() {
    std::scoped_lock lk(mu_);
    if (!allDown_) return std::nullopt;
    return last_.empty() ? RdKafka::err2str(RdKafka::ERR__ALL_BROKERS_DOWN) : last_;
  }

 private:
  std::mutex mu_;
  bool allDown_ = false;
  std::string last_;
};

// The delivery reports one PublishBatch waits for. Shared with librdkafka's
// reports, which may still come after the batch stopped waiting (cancelled at
// shutdown): the last report lets it go.
struct kafka::reports {
  struct slot {
    reports* owner;
    size_t index;
  };
  // A message without a report when the wait ends counts as timed out.
  explicit reports(size_t n) : codes(n, RdKafka::ERR__MSG_TIMED_OUT), slots(n) {
    for (size_t i = 0; i < n; ++i) slots[i] = slot{this, i};
  }

  std::mutex mu;
  std::condition_variable cv;
  size_t due = 0;          // reports still to come
  bool given_up = false;   // the waiter was cancelled
  std::vector<RdKafka::ErrorCode> codes;
  std::vector<slot> slots;  // librdkafka's opaque pointer of each message
  std::shared_ptr<reports> self;  // keeps it alive while reports are due

  // One message's outcome (a report, or a produce that failed at once).
  static void Report(slot* s, RdKafka::ErrorCode err) {
    reports* r = s->owner;
    std::shared_ptr<reports> last;
    {
      std::scoped_lock lk(r->mu);
      r->codes[s->index] = err;
      if (--r->due == 0) {
        last = std::move(r->self);
        r->cv.notify_all();
      }
    }
  }
  // Until every report is in, `limit` has passed or the context is cancelled.
  static void Wait(const std::shared_ptr<reports>& r, const base::Context& ctx,
                   std::chrono::steady_clock::time_point limit) {
    // The publish context's deadline does not bound the wait, its cancellation
    // does. The callback may run after the registration is gone.
    auto reg = ctx.OnCancel([w = std::weak_ptr<reports>(r)] {
      if (auto r = w.lock()) {
        std::scoped_lock lk(r->mu);
        r->given_up = true;
        r->cv.notify_all();
      }
    });
    std::unique_lock lk(r->mu);
    r->cv.wait_until(lk, limit, [&] { return r->due == 0 || r->given_up; });
  }
};

// Hands each delivery report to the batch waiting for it.
class kafka::deliveries final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    auto* s = static_cast<reports::slot*>(m.msg_opaque());
    if (s != nullptr) reports::Report(s, m.err());
  }
};

kafka::kafka(KafkaConfig cfg) : cfg_(std::move(cfg)), closing_(base::Context().WithCancel()) {}

kafka::~kafka() { Close(); }

base::Result<void> kafka::Open() {
  auto fail = [](const base::Error& e) { return base::Fail(base::Error::Wrap("创建kafka客户端错误:" + e.Text(), e)); };
  std::unique_lock lk(clientMu_);
  auto conf = kafkaClientConf(cfg_);
  if (!conf) return fail(conf.error());
  events_ = std::make_unique<events>();
  deliveries_ = std::make_unique<deliveries>();
  std::string err;
  auto& c = **conf;
  if (c.set("event_cb", events_.get(), err) != RdKafka::Conf::CONF_OK ||
      c.set("dr_cb", deliveries_.get(), err) != RdKafka::Conf::CONF_OK)
    return fail(base::Error(err));
  if (auto r = kafkaSet(c, "reconnect.backoff.max.ms",
                        std::to_string(std::chrono::milliseconds(kReconnectBackoffMax).count()));
      !r)
    return fail(r.error());
  if (auto r = kafkaSet(c, "linger.ms", std::to_string(std::chrono::milliseconds(kLinger).count())); !r)
    return fail(r.error());
  // Requests leave when they are made: the linger does the gathering.
  if (auto r = kafkaSet(c, "socket.nagle.disable", "true"); !r) return fail(r.error());
  // Each device's messages stay in order across retries: the idempotent
  // producer keeps it with up to five requests in flight; brokers before 0.11
  // cannot be idempotent, and there one request in flight keeps it.
  if (idempotenceSupported(cfg_.Version)) {
    if (auto r = kafkaSet(c, "enable.idempotence", "true"); !r) return fail(r.error());
    if (cfg_.MaxOpenRequests > 5)
      if (auto r = kafkaSet(c, "max.in.flight.requests.per.connection", "5"); !r) return fail(r.error());
  } else if (auto r = kafkaSet(c, "max.in.flight.requests.per.connection", "1"); !r) {
    return fail(r.error());
  }

  roundRobin_ = cfg_.Balancer == "Murmur2Balancer";
  partitioner_ = builtinPartitioner(cfg_.Balancer);

  producer_.reset(RdKafka::Producer::create(&c, err));
  if (!producer_) return fail(base::Error(err));
  if (auto r = waitForBroker(); !r) {
    producer_.reset();
    return fail(r.error());
  }
  poller_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) producer_->poll(100);
  });
  open_ = true;
  return base::Ok();
}

base::Result<void> kafka::waitForBroker() {
  auto until = std::chrono::steady_clock::now() + kConnectLimit;
  RdKafka::ErrorCode last = RdKafka::ERR__TIMED_OUT;
  for (;;) {
    RdKafka::Metadata* md = nullptr;
    last = producer_->metadata(false, nullptr, &md, 250);
    delete md;
    if (last == RdKafka::ERR_NO_ERROR) return base::Ok();
    producer_->poll(0);  // serves the error events
    if (auto down = events_->allDown()) return base::Fail(std::move(*down));
    if (std::chrono::steady_clock::now() >= until) return base::Fail(kafkaError(last));
  }
}

void kafka::Close() {
  std::call_once(closeOnce_, [this] {
    if (!open_) return;  // construction failed: there is no client to close
    logger::Infof("关闭kafka客户端");
    std::vector<consumption> cons;
    {
      std::scoped_lock lk(consMu_);
      closed_ = true;
      cons.swap(consumptions_);
    }
    closing_.second();
    for (auto& c : cons) c.handler->Cancel();
    for (auto& c : cons) {
      // Closing from a consumption's own callback: that thread ends by itself.
      if (c.thread.get_id() == std::this_thread::get_id()) {
        c.thread.detach();
      } else if (c.thread.joinable()) {
        c.thread.join();
      }
    }

    std::unique_lock lk(clientMu_);
    if (poller_.joinable()) {
      poller_.request_stop();
      poller_.join();
    }
    if (!producer_) return;
    auto err = producer_->flush(static_cast<int>(std::chrono::milliseconds(kCloseFlush).count()));
    if (err != RdKafka::ERR_NO_ERROR) {
      logger::Errorf("关闭kafka客户端错误:{}", kafkaError(err));
      // Fail what is left, so that no publish waits for a report that never comes.
      producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      producer_->flush(1000);
    }
    {
      std::unique_lock tl(topicsMu_);
      topics_.clear();
    }
    producer_.reset();
  });
}

void kafka::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock lk(mu_);
  callbacks_.push_back(std::move(cb));
}

bool kafka::lockForProcedure(std::unique_lock<std::shared_timed_mutex>& lk) {
  // A callback that closes the connector waits for the other consumptions'
  // threads: one of them waiting here for the lock must give up, not block.
  while (!lk.try_lock_for(std::chrono::milliseconds(100)))
    if (closing_.first.Done()) return false;
  return true;
}

void kafka::runLost() {
  std::unique_lock lk(mu_, std::defer_lock);
  if (!lockForProcedure(lk)) return;
  logger::Infof("lost callback");
  for (const auto& cb : callbacks_) {
    auto r = cb->Lost(*this);
    if (!r) logger::Fatalf("lost callback err, {}", r.error());
  }
}

void kafka::runConnect() {
  std::unique_lock lk(mu_, std::defer_lock);
  if (!lockForProcedure(lk)) return;
  logger::Infof("connect callback");
  for (const auto& cb : callbacks_) {
    auto r = cb->Connect(*this);
    if (!r) logger::Fatalf("connect callback err, {}", r.error());
  }
}

base::Result<RdKafka::Topic*> kafka::topicFor(const std::string& topic) {
  {
    std::shared_lock lk(topicsMu_);
    auto it = topics_.find(topic);
    if (it != topics_.end()) return it->second->topic.get();
  }
  std::unique_lock lk(topicsMu_);
  auto it = topics_.find(topic);
  if (it != topics_.end()) return it->second->topic.get();
  auto h = std::make_unique<topicHandle>();
  std::string err;
  // A topic handle takes its settings from this conf alone, not from the
  // client's default topic settings.
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
  if (conf->set("message.timeout.ms", std::to_string(std::chrono::milliseconds(kMessageTimeout).count()), err) !=
      RdKafka::Conf::CONF_OK)
    return base::Fail(std::move(err));
  if (!partitioner_.empty() && conf->set("partitioner", partitioner_, err) != RdKafka::Conf::CONF_OK)
    return base::Fail(std::move(err));
  if (roundRobin_) {
    h->partitioner = std::make_unique<roundRobin>();
    if (conf->set("partitioner_cb", h->partitioner.get(), err) != RdKafka::Conf::CONF_OK)
      return base::Fail(std::move(err));
  }
  h->topic.reset(RdKafka::Topic::create(producer_.get(), topic, conf.get(), err));
  if (!h->topic) return base::Fail(std::move(err));
  RdKafka::Topic* t = h->topic.get();
  topics_.emplace(topic, std::move(h));
  return t;
}

base::Result<void> kafka::Publish(const base::Context& ctx, std::span<const std::string> topicParams,
                                  std::string_view payload) {
  const Outgoing one{topicParams, payload};
  base::Result<void> r = base::Ok();
  PublishBatch(ctx, std::span(&one, 1), std::span(&r, 1));
  return r;
}

void kafka::PublishBatch(const base::Context& ctx, std::span<const Outgoing> msgs,
                         std::span<base::Result<void>> results) {
  const size_t n = std::min(msgs.size(), results.size());
  if (n == 0) return;
  auto sendFailed = [](const base::Error& e) {
    return base::Fail(base::Error::Wrap("发送消息错误:" + e.Text(), e));
  };
  int32_t partition = RdKafka::Topic::PARTITION_UA;
  if (cfg_.Partition) partition = *cfg_.Partition;

  // Every message goes to librdkafka before the first report is awaited: the
  // batch shares produce requests and round trips. Messages of one key stay in
  // order (one partition, and the producer keeps order across retries).
  auto r = std::make_shared<reports>(n);
  r->due = n;
  r->self = r;
  std::vector<bool> refused(n, false);  // failed before reaching librdkafka; results[i] says why
  thread_local std::string key;
  {
    std::shared_lock lk(clientMu_);
    for (size_t i = 0; i < n; ++i) {
      auto refuse = [&](base::Result<void> why) {
        results[i] = std::move(why);
        refused[i] = true;
        reports::Report(&r->slots[i], RdKafka::ERR_NO_ERROR);
      };
      std::span<const std::string> parts = msgs[i].topicParams;
      if (parts.empty()) {
        refuse(base::Fail("topic为空"));
        continue;
      }
      if (!producer_) {
        refuse(base::Fail("客户端为空"));
        continue;
      }
      // -1 would silently mean "any partition" to librdkafka.
      if (cfg_.Partition && *cfg_.Partition < 0) {
        refuse(sendFailed(kafkaError(RdKafka::ERR__UNKNOWN_PARTITION)));
        continue;
      }
      auto t = topicFor(parts[0]);
      if (!t) {
        refuse(base::Fail(base::Error::Wrap("创建生产者错误:" + t.error().Text(), t.error())));
        continue;
      }
      key.clear();
      if (parts.size() == 1) {
        key = parts[0];
      } else {
        for (size_t k = 1; k < parts.size(); ++k) {
          if (k > 1) key.push_back('/');
          key.append(parts[k]);
        }
      }
      const std::string_view payload = msgs[i].payload;
      auto err = producer_->produce(*t, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(payload.data()),
                                    payload.size(), key.data(), key.size(), &r->slots[i]);
      if (err != RdKafka::ERR_NO_ERROR) reports::Report(&r->slots[i], err);
    }
  }
  reports::Wait(r, ctx, std::chrono::steady_clock::now() + kPublishLimit);
  std::scoped_lock lk(r->mu);
  for (size_t i = 0; i < n; ++i) {
    if (refused[i]) continue;
    const RdKafka::ErrorCode code = r->codes[i];
    results[i] = code == RdKafka::ERR_NO_ERROR ? base::Result<void>(base::Ok()) : sendFailed(kafkaError(code));
  }
}

size_t kafka::PublishChunk() const { return kChunk; }
size_t kafka::PublishLanes() const { return 1; }

base::Result<void> kafka::Consume(const base::Context& ctx, std::span<const std::string> topicParams, int splitN,
                                  Handler handler) {
  if (topicParams.empty()) return base::Fail("topic为空");
  auto [cctx, cancel] = ctx.WithCancel();
  auto h = std::make_shared<kafkaHandler>(weak_from_this(), closing_.first,
                                          std::vector<std::string>(topicParams.begin(), topicParams.end()), splitN,
                                          std::move(handler), cctx, cancel);
  if (auto r = h->Open(cfg_); !r) {
    cancel();
    return base::Fail(base::Error::Wrap("创建消费者错误:" + r.error().Text(), r.error()));
  }
  std::scoped_lock lk(consMu_);
  if (closed_) {
    cancel();
    return base::Fail("客户端为空");
  }
  // Consumptions that have ended are joined here, their threads being gone or nearly.
  std::erase_if(consumptions_, [](consumption& c) {
    if (!c.done->load()) return false;
    c.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([h, done] {
    h->Run();
    done->store(true);
  });
  consumptions_.push_back(consumption{std::move(h), std::move(t), std::move(done)});
  return base::Ok();
}

base::Result<void> kafka::UnSubscription(const base::Context&, std::span<const std::string> topicParams) {
  // A consumption ends only when its context is cancelled.
  if (topicParams.empty()) return base::Fail("topic为空");
  return base::Ok();
}

base::Result<Connection> NewKafka(const KafkaConfig& cfg) {
  if (cfg.Brokers.empty()) return base::Fail("kafka地址为空");
  if (!cfg.Version.empty()) {
    auto v = parseKafkaVersion(cfg.Version);
    if (!v) return base::Fail(base::Error::Wrap("解析kafka的version错误:" + v.error().Text(), v.error()));
  }
  auto k = std::make_shared<kafka>(cfg);
  MRT_TRY(k->Open());
  Connection c;
  c.clean = [k] { k->Close(); };
  c.mq = std::move(k);
  return c;
}

}  // namespace mq
