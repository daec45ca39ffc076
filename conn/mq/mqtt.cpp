#include "conn/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "conn/mq/worker.h"
#include "logger/logger.h"

namespace mq {

namespace {

// Paho reports failures by throwing; nothing of that crosses our interface.
base::Error paho(const std::exception& e) { return base::Error(e.what()); }

// Waits for subscribe/unsubscribe acknowledgements and resubscriptions; far
// above any healthy round trip, it only keeps a dead link from hanging a caller
// forever.
constexpr auto kAckLimit = std::chrono::seconds(30);

}  // namespace

MQTTOptions mqttOptions(const MQTTConfig& cfg) {
  MQTTOptions o;
  o.serverURI = cfg.DNS();
  o.username = cfg.Username;
  o.password = cfg.Password;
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

// The MQTT connector. Paho's callback threads only hand events over: the
// connect and lost procedures run on `events_` in order, message handlers on
// `handlers_`, so that both may call back into the client and wait.
class mqtt final : public MQ {
 public:
  explicit mqtt(const MQTTOptions& o) : client_(o.serverURI, o.clientId, nullptr) {}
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
  void PublishBatch(const base::Context& ctx, std::span<const Outgoing> msgs,
                    std::span<base::Result<void>> results) override;
  base::Result<void> UnSubscription(const base::Context& ctx, std::span<const std::string> topicParams) override;

 private:
  // Waits for a publish to complete (see Publish).
  void await(const ::mqtt::delivery_token_ptr& tok);

  struct Route {
    std::string filter;
    int splitN = -1;
    std::shared_ptr<const Handler> handler;
  };

  void onConnected();
  void onLost();
  void onMessage(const ::mqtt::const_message_ptr& msg);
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

  ::mqtt::async_client client_;
};

base::Result<void> mqtt::Connect(const MQTTOptions& o) {
  ::mqtt::connect_options opts;
  opts.set_user_name(o.username);
  opts.set_password(o.password);
  opts.set_clean_session(o.cleanSession);
  opts.set_keep_alive_interval(o.keepAlive);
  opts.set_connect_timeout(o.connectTimeout);
  opts.set_mqtt_version(o.mqttVersion);
  opts.set_automatic_reconnect(o.minRetryInterval, o.maxRetryInterval);

  client_.set_connected_handler([this](const std::string&) {
    events_.Post([this] { onConnected(); });
  });
  client_.set_connection_lost_handler([this](const std::string& cause) {
    logger::Errorf("MQTT Lost错误: {}", cause);
    events_.Post([this] { onLost(); });
  });
  client_.set_message_callback([this](::mqtt::const_message_ptr msg) { onMessage(msg); });

  try {
    client_.connect(opts)->wait();
  } catch (const std::exception& e) {
    return base::Fail(paho(e));
  }
  return base::Ok();
}

void mqtt::Close() {
  std::call_once(closed_, [this] {
    try {
      if (client_.is_connected()) client_.disconnect(std::chrono::milliseconds(250))->wait_for(std::chrono::seconds(2));
    } catch (const std::exception&) {
      // Already gone; nothing to release on the broker.
    }
    // Events Paho still raises are refused by the stopped workers.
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
    try {
      client_.subscribe(f, 0)->wait_for(kAckLimit);
    } catch (const std::exception& e) {
      logger::Errorf("MQTT 重新订阅失败: 主题={}. {}", f, e.what());
    }
  }
}

void mqtt::onMessage(const ::mqtt::const_message_ptr& msg) {
  if (!msg) return;
  std::vector<Route> hits;
  {
    std::shared_lock lk(routesMu_);
    for (const auto& r : routes_)
      if (topicMatch(r.filter, msg->get_topic())) hits.push_back(r);
  }
  for (auto& r : hits) {
    handlers_.Post([msg, r = std::move(r)] {
      const std::string& topic = msg->get_topic();
      const auto& payload = msg->get_payload_ref();
      try {
        (*r.handler)(topic, SplitN(topic, "/", r.splitN), std::string_view(payload.data(), payload.size()));
      } catch (const std::exception& e) {
        // A handler's failure costs its message, not the connector's threads.
        logger::Errorf("MQTT 消息处理失败: 主题={}. {}", topic, e.what());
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
  try {
    auto tok = client_.subscribe(filter, 0);
    if (!tok->wait_for(kAckLimit)) throw ::mqtt::exception(MQTTASYNC_FAILURE, "subscribe timed out");
    return base::Ok();
  } catch (const std::exception& e) {
    if (added) {
      std::unique_lock lk(routesMu_);
      std::erase_if(routes_, [&](const Route& r) { return r.filter == filter && r.handler == h; });
    }
    return base::Fail(paho(e));
  }
}

void mqtt::await(const ::mqtt::delivery_token_ptr& tok) {
  // Paho may never complete a message that was on its way when the
  // connection dropped: waiting for it would stall every later publish for
  // as long as the broker stays away. Such a message is lost anyway.
  while (!tok->wait_for(std::chrono::milliseconds(50))) {
    if (!client_.is_connected()) throw ::mqtt::exception(MQTTASYNC_DISCONNECTED);
  }
}

base::Result<void> mqtt::Publish(const base::Context&, std::span<const std::string> topicParams,
                                 std::string_view payload) {
  try {
    await(client_.publish(Join(topicParams, "/"), payload.data(), payload.size(), 0, false));
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Fail(paho(e));
  }
}

void mqtt::PublishBatch(const base::Context&, std::span<const Outgoing> msgs, std::span<base::Result<void>> results) {
  // Handed to Paho a few at a time, so that its sending thread takes several
  // in one wake-up; more would run into its limit of queued messages (and its
  // queue is slow when long).
  constexpr size_t kInFlight = 16;
  const size_t n = std::min(msgs.size(), results.size());
  std::array<::mqtt::delivery_token_ptr, kInFlight> tokens;
  for (size_t begin = 0; begin < n; begin += kInFlight) {
    const size_t end = std::min(n, begin + kInFlight);
    for (size_t i = begin; i < end; ++i) {
      tokens[i - begin].reset();
      try {
        tokens[i - begin] = client_.publish(Join(msgs[i].topicParams, "/"), msgs[i].payload.data(),
                                            msgs[i].payload.size(), 0, false);
      } catch (const std::exception& e) {
        results[i] = base::Fail(paho(e));
      }
    }
    for (size_t i = begin; i < end; ++i) {
      if (!tokens[i - begin]) continue;
      try {
        await(tokens[i - begin]);
        results[i] = base::Ok();
      } catch (const std::exception& e) {
        results[i] = base::Fail(paho(e));
      }
    }
  }
}

base::Result<void> mqtt::UnSubscription(const base::Context&, std::span<const std::string> topicParams) {
  std::string filter = Join(topicParams, "/");
  try {
    auto tok = client_.unsubscribe(filter);
    if (!tok->wait_for(kAckLimit)) throw ::mqtt::exception(MQTTASYNC_FAILURE, "unsubscribe timed out");
  } catch (const std::exception& e) {
    return base::Fail(paho(e));
  }
  std::unique_lock lk(routesMu_);
  std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  return base::Ok();
}

base::Result<Connection> NewMQTT(const MQTTConfig& cfg) {
  MQTTOptions o = mqttOptions(cfg);
  std::shared_ptr<mqtt> m;
  try {
    m = std::make_shared<mqtt>(o);
  } catch (const std::exception& e) {
    return base::Fail(paho(e));
  }
  MRT_TRY(m->Connect(o));
  Connection c;
  c.clean = [m] { m->Close(); };
  c.mq = std::move(m);
  return c;
}

}  // namespace mq
