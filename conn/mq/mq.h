// One publish/subscribe interface over the message brokers. Topics are given as
// ordered parts; each connector turns them into its broker's addressing (MQTT
// joins them with "/").
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conn/mq/config.h"

namespace mq {

// Called for each consumed message: the full topic as the connector rebuilds
// it, that topic split into at most splitN parts, and the payload unchanged.
// The views are valid for the call only.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload)>;

class MQ;

// Connect and loss events of a connector. An error returned from either ends
// the process: the registrant declared it cannot go on without the broker.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual base::Result<void> Connect(MQ& mq) = 0;
  virtual base::Result<void> Lost(MQ& mq) = 0;
};

class MQ {
 public:
  virtual ~MQ() = default;

  // Registers `cb` for connect and loss events (not every connector raises them).
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  // Subscribes to the topic; `handler` is called for every message, possibly
  // on several threads at once. splitN: see SplitN.
  virtual base::Result<void> Consume(const base::Context& ctx, std::span<const std::string> topicParams, int splitN,
                                     Handler handler) = 0;
  // Sends one message and returns once the client reports it sent or failed.
  // The context's deadline does not bound the wait.
  virtual base::Result<void> Publish(const base::Context& ctx, std::span<const std::string> topicParams,
                                     std::string_view payload) = 0;
  // Ends a subscription made by Consume.
  virtual base::Result<void> UnSubscription(const base::Context& ctx, std::span<const std::string> topicParams) = 0;

  struct Outgoing {
    std::span<const std::string> topicParams;
    std::string_view payload;
  };
  // Sends several messages in order; results[i] is what Publish would have
  // returned for msgs[i]. Connectors that can keep messages in flight send
  // them all before waiting; this one sends them one by one.
  virtual void PublishBatch(const base::Context& ctx, std::span<const Outgoing> msgs,
                            std::span<base::Result<void>> results);
  // Publishing threads that keep this connector busy: one that waits for the
  // broker's report of each message wants several side by side; one that
  // writes a whole batch without waiting needs one, and more would only add
  // wake-ups.
  virtual size_t PublishLanes() const { return 4; }
  // The most messages a publishing thread hands to PublishBatch at once.
  virtual size_t PublishChunk() const { return 64; }
};

// A connected connector and the function that releases it.
struct Connection {
  std::shared_ptr<MQ> mq;
  std::function<void()> clean;
};

// The connector named by cfg.Type ("mqtt", "rabbit", "kafka", any letter case),
// connected. Unknown type: "未知mq类型". A connector's own error is returned
// unchanged.
base::Result<Connection> NewMQ(const Config& cfg);

// `s` split at `sep` into at most n parts: n < 0 all parts, n == 0 none, n > 0
// the last part keeps the rest unsplit.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);

// The parts joined with `sep`.
std::string Join(std::span<const std::string> parts, std::string_view sep);

}  // namespace mq
