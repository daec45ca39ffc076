#include "conn/mq/mqtt.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "conn/mq/mqtt_client.h"
#include "conn/mq/tls.h"
#include "conn/mq/worker.h"
#include "logger/logger.h"

namespace mq {

namespace {

// Waits for subscribe/unsubscribe acknowledgements and resubscriptions; far
// above any healthy round trip, it only keeps a dead link from hanging a caller
// forever.
constexpr auto kAckLimit = std::chrono::seconds(30);

}  // namespace

MQTTOptions mqttOptions(const MQTTConfig& cfg) {
  MQTTOptions o;
  o.serverURI = cfg.DNS();
  o.host = cfg.Host;
  o.port = cfg.Port;
  o.username = cfg.Username;
  o.password = cfg.Password;
  o.tls = cfg.TLS;
  return o;
}

bool topicMatch(std::string_view filter, std::string_view topic) {
  // Wildcards do not reach topics of the broker's own ($SYS/...).
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#'))
    return false;
  size_t f = 0, t = 0;
  for (;;) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;  // also matches the parent level ("a/#" matches "a")
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool fend = fe == std::string_view::npos;
    bool tend = te == std::string_view::npos;
    if (fend || tend) {
      if (fend && tend) return true;
      // "a/#" against "a": the filter goes on with "#" only.
      return tend && !fend && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

// The MQTT connector. The client's reader thread only hands events over: the
// connect and lost procedures run on `events_` in order, message handlers on
// `handlers_`, so that both may call back into the client and wait.
class mqtt final : public MQ {
 public:
  mqtt() = default;
  // client_ is the last member: destroyed first, so Paho's threads never see
  // the workers or routes gone.
  ~mqtt() override { Close(); }

  base::Result<void> Connect(const MQTTOptions& o);
  void Close();

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(mu_);
    callbacks_.push_back(std::move(cb));
  }
  base::Result<void> Consume(const base::Context& ctx, std::span<const std::string> topicParams, int splitN,
                             Handler handler) override;
  base::Result<void> Publish(const base::Context& ctx, std::span<const std::string> topicParams,
                             std::string_view payload) override;
  // A batch is one write and QoS 0 waits for nothing.
  size_t PublishLanes() const override { return 1; }
  void PublishBatch(const base::Context& ctx, std::span<const Outgoing> msgs,
                    std::span<base::Result<void>> results) override;
  base::Result<void> UnSubscription(const base::Context& ctx, std::span<const std::string> topicParams) override;

 private:

  struct Route {
    std::string filter;
    int splitN = -1;
    std::shared_ptr<const Handler> handler;
  };

  void onConnected();
  void onLost();
  void onMessage(std::string topic, std::string payload);
  void resubscribe();

  // Guards the callback list only; the procedures hold it for writing while
  // they run the callbacks.
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Subscriptions. A clean session forgets them on the broker at every
  // reconnection, so they are kept here and made again.
  std::shared_mutex routesMu_;
  std::vector<Route> routes_;

  std::once_flag closed_;
  Worker events_{1, 1024};
  Worker handlers_{4, 10000};  // Paho's receive thread waits when handlers fall behind

  std::unique_ptr<MQTTClient> client_;
};

base::Result<void> mqtt::Connect(const MQTTOptions& o) {
  MQTTClientOptions co;
  co.host = o.host;
  co.port = static_cast<uint16_t>(o.port);
  co.clientId = o.clientId;
  co.username = o.username;
  co.password = o.password;
  co.cleanSession = o.cleanSession;
  co.keepAlive = o.keepAlive;
  co.pingTimeout = o.pingTimeout;
  co.connectTimeout = o.connectTimeout;
  co.minRetryInterval = o.minRetryInterval;
  co.maxRetryInterval = o.maxRetryInterval;
  co.tls = o.tls;
  MQTTClient::Events ev;
  ev.connected = [this] { events_.Post([this] { onConnected(); }); };
  ev.lost = [this](const std::string& cause) {
    logger::Errorf("MQTT Lost错误: {}", cause);
    events_.Post([this] { onLost(); });
  };
  ev.message = [this](std::string topic, std::string payload) { onMessage(std::move(topic), std::move(payload)); };
  client_ = std::make_unique<MQTTClient>(std::move(co), std::move(ev));
  return client_->Connect();
}

void mqtt::Close() {
  std::call_once(closed_, [this] {
    if (client_) client_->Disconnect();
    // Events the client still raised are refused by the stopped workers.
    events_.Stop();
    handlers_.Stop();
  });
}

void mqtt::onConnected() {
  logger::Infof("MQTT 已连接");
  resubscribe();
  std::unique_lock lk(mu_);
  for (const auto& cb : callbacks_) {
    auto r = cb->Connect(*this);
    if (!r) logger::Fatalf("connect callback err, {}", r.error());
  }
}

void mqtt::onLost() {
  std::unique_lock lk(mu_);
  for (const auto& cb : callbacks_) {
    auto r = cb->Lost(*this);
    if (!r) logger::Fatalf("lost callback err, {}", r.error());
  }
}

void mqtt::resubscribe() {
  std::vector<std::string> filters;
  {
    std::shared_lock lk(routesMu_);
    for (const auto& r : routes_) filters.push_back(r.filter);
  }
  for (const auto& f : filters) {
    if (auto r = client_->Subscribe(f, kAckLimit); !r) logger::Errorf("MQTT 重新订阅失败: 主题={}. {}", f, r.error());
  }
}

void mqtt::onMessage(std::string topic, std::string payload) {
  std::vector<Route> hits;
  {
    std::shared_lock lk(routesMu_);
    for (const auto& r : routes_)
      if (topicMatch(r.filter, topic)) hits.push_back(r);
  }
  if (hits.empty()) return;
  auto msg = std::make_shared<const std::pair<std::string, std::string>>(std::move(topic), std::move(payload));
  for (auto& r : hits) {
    handlers_.Post([msg, r = std::move(r)] {
      const std::string& t = msg->first;
      try {
        (*r.handler)(t, SplitN(t, "/", r.splitN), std::string_view(msg->second));
      } catch (const std::exception& e) {
        // A handler's failure costs its message, not the connector's threads.
        logger::Errorf("MQTT 消息处理失败: 主题={}. {}", t, e.what());
      }
    });
  }
}

base::Result<void> mqtt::Consume(const base::Context&, std::span<const std::string> topicParams, int splitN,
                                 Handler handler) {
  std::string filter = Join(topicParams, "/");
  auto h = std::make_shared<const Handler>(std::move(handler));
  bool added = false;
  {
    // A second Consume of the same filter replaces the handler.
    std::unique_lock lk(routesMu_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.filter == filter; });
    if (it != routes_.end()) {
      it->splitN = splitN;
      it->handler = h;
    } else {
      routes_.push_back(Route{filter, splitN, h});
      added = true;
    }
  }
  auto r = client_->Subscribe(filter, kAckLimit);
  if (!r && added) {
    std::unique_lock lk(routesMu_);
    std::erase_if(routes_, [&](const Route& x) { return x.filter == filter && x.handler == h; });
  }
  return r;
}

base::Result<void> mqtt::Publish(const base::Context&, std::span<const std::string> topicParams,
                                 std::string_view payload) {
  return client_->Publish(Join(topicParams, "/"), payload);
}

void mqtt::PublishBatch(const base::Context&, std::span<const Outgoing> msgs, std::span<base::Result<void>> results) {
  // The whole batch in one write. The joined topics share one buffer, sized
  // first so that the views into it stay valid.
  thread_local std::string topics;
  thread_local std::vector<MQTTClient::Message> out;
  size_t total = 0;
  for (const Outgoing& m : msgs)
    for (const std::string& part : m.topicParams) total += part.size() + 1;
  topics.clear();
  topics.reserve(total);
  out.clear();
  for (const Outgoing& m : msgs) {
    const size_t at = topics.size();
    for (size_t i = 0; i < m.topicParams.size(); ++i) {
      if (i) topics.push_back('/');
      topics.append(m.topicParams[i]);
    }
    out.push_back({std::string_view(topics).substr(at), m.payload});
  }
  client_->PublishBatch(out, results);
}

base::Result<void> mqtt::UnSubscription(const base::Context&, std::span<const std::string> topicParams) {
  std::string filter = Join(topicParams, "/");
  MRT_TRY(client_->Unsubscribe(filter, kAckLimit));
  std::unique_lock lk(routesMu_);
  std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  return base::Ok();
}

base::Result<Connection> NewMQTT(const MQTTConfig& cfg) {
  // MQTT 3.1.1 forbids the password flag without the user name flag: a broker
  // closes such a connection before answering, which would read as a network fault.
  if (cfg.Username.empty() && !cfg.Password.empty())
    return base::Fail("mq.mqtt.password 已设置而 mq.mqtt.username 为空: MQTT 3.1.1 不允许只有密码没有用户名");
  MRT_TRY(tls::CheckConfig(cfg.TLS, "mq.mqtt.tls"));
  MQTTOptions o = mqttOptions(cfg);
  auto m = std::make_shared<mqtt>();
  MRT_TRY(m->Connect(o));
  Connection c;
  c.clean = [m] { m->Close(); };
  c.mq = std::move(m);
  return c;
}

}  // namespace mq
