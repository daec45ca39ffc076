// The Kafka connector's insides, shared by its publishing and consuming halves.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conn/mq/config.h"
#include "conn/mq/mq.h"

namespace mq {

// librdkafka's text for an error code.
base::Error kafkaError(RdKafka::ErrorCode code);
// Sets a plain property, with librdkafka's own complaint as the error.
base::Result<void> kafkaSet(RdKafka::Conf& conf, const std::string& name, const std::string& value);
// Settings shared by the producer and every consumer: brokers, client id,
// protocol version, requests in flight. The version text must be valid.
base::Result<std::unique_ptr<RdKafka::Conf>> kafkaClientConf(const KafkaConfig& cfg);
// "[a b c]": a list of parts as the log texts show it.
std::string kafkaParts(const std::vector<std::string>& parts);

class kafka;

// One consumption: its own consumer group member and thread. The thread
// consumes until the consumption's context is cancelled (by the caller, by the
// end of the group session, or by an error), leaves the group, and then runs
// the connector's lost and connect procedures.
class kafkaHandler final : public RdKafka::RebalanceCb, public RdKafka::EventCb {
 public:
  kafkaHandler(std::weak_ptr<kafka> owner, base::Context closing, std::vector<std::string> topicParams, int splitN,
               Handler handler, base::Context ctx, base::CancelFunc cancel);
  ~kafkaHandler() override;

  // Creates the group member (the caller wraps the error).
  base::Result<void> Open(const KafkaConfig& cfg);
  // The consumption thread's body.
  void Run();
  void Cancel() const { cancel_(); }

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;
  void event_cb(RdKafka::Event& event) override;

 private:
  void onMessage(RdKafka::Message& msg);
  void closeConsumer();

  std::weak_ptr<kafka> owner_;
  base::Context closing_;  // done once the connector closes
  std::vector<std::string> topicParams_;
  std::string topic_;   // the Kafka topic: the first part
  std::string filter_;  // the parts joined with "/"
  int splitN_;
  Handler handler_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool assigned_ = false;  // a session is open (only the consumption thread touches it)

  std::mutex errMu_;
  std::optional<base::Error> groupErr_;  // set from librdkafka's callbacks

  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
};

class kafka final : public MQ, public std::enable_shared_from_this<kafka> {
 public:
  explicit kafka(KafkaConfig cfg);
  ~kafka() override;

  // Builds the client and checks that a broker answers.
  base::Result<void> Open();
  // Ends the consumptions and releases the client. Idempotent.
  void Close();

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  base::Result<void> Consume(const base::Context& ctx, std::span<const std::string> topicParams, int splitN,
                             Handler handler) override;
  base::Result<void> Publish(const base::Context& ctx, std::span<const std::string> topicParams,
                             std::string_view payload) override;
  // The whole batch is handed to librdkafka before any report is awaited; the
  // wait ends when every report is in or `ctx` is cancelled.
  void PublishBatch(const base::Context& ctx, std::span<const Outgoing> msgs,
                    std::span<base::Result<void>> results) override;
  size_t PublishChunk() const override;
  // One thread: its batch is in flight as a whole, and one wait for a batch
  // costs fewer wake-ups than several smaller ones side by side.
  size_t PublishLanes() const override;
  base::Result<void> UnSubscription(const base::Context& ctx, std::span<const std::string> topicParams) override;

  // The lost and connect procedures: every registered callback in order; an
  // error ends the process.
  void runLost();
  void runConnect();

 private:
  struct topicHandle;
  struct reports;
  class events;
  class deliveries;

  // The producer's handle for `topic`, created on first use.
  base::Result<RdKafka::Topic*> topicFor(const std::string& topic);
  base::Result<void> waitForBroker();
  // Takes mu_ for a procedure; false when the connector closes meanwhile.
  bool lockForProcedure(std::unique_lock<std::shared_timed_mutex>& lk);

  KafkaConfig cfg_;

  // Guards the callback list; the procedures hold it for writing while they run.
  std::shared_timed_mutex mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Shared while a message is handed to the producer, exclusive to close it.
  // Lock order: clientMu_, then topicsMu_.
  std::shared_mutex clientMu_;
  std::unique_ptr<events> events_;
  std::unique_ptr<deliveries> deliveries_;
  std::string partitioner_;  // librdkafka's built-in partitioner; empty: its default
  bool roundRobin_ = false;  // our own partitioner instead
  std::unique_ptr<RdKafka::Producer> producer_;
  std::shared_mutex topicsMu_;
  std::map<std::string, std::unique_ptr<topicHandle>, std::less<>> topics_;
  std::jthread poller_;  // serves delivery reports and client events
  bool open_ = false;    // set once by Open

  // Consumptions. consMu_ also orders Close against a Consume starting one.
  std::mutex consMu_;
  bool closed_ = false;
  struct consumption {
    std::shared_ptr<kafkaHandler> handler;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<consumption> consumptions_;
  std::pair<base::Context, base::CancelFunc> closing_;
  std::once_flag closeOnce_;
};

}  // namespace mq
