// Consumptions of the Kafka connector: one consumer group member and one
// thread each.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "conn/mq/kafka.h"
#include "conn/mq/kafka_internal.h"
#include "logger/logger.h"

namespace mq {

namespace {

using namespace std::chrono_literals;

// How often the consumption looks at its context while no message comes.
constexpr int kPollMs = 200;
// The pause between the end of a consumption and the lost/connect procedures.
constexpr auto kRestartPause = 1s;

// The group generation of the consumer's current session, or -1. librdkafka
// has no getter for it; its serialised group metadata ("CGMDv2:", then the
// generation as a native 32-bit integer) carries it.
int32_t groupGeneration(RdKafka::KafkaConsumer& c) {
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(c.c_ptr());
  if (md == nullptr) return -1;
  void* buf = nullptr;
  size_t size = 0;
  int32_t gen = -1;
  constexpr std::string_view kMagic = "CGMDv2:";
  if (rd_kafka_error_t* e = rd_kafka_consumer_group_metadata_write(md, &buf, &size); e != nullptr) {
    rd_kafka_error_destroy(e);
  } else {
    if (size >= kMagic.size() + sizeof gen && std::memcmp(buf, kMagic.data(), kMagic.size()) == 0)
      std::memcpy(&gen, static_cast<const char*>(buf) + kMagic.size(), sizeof gen);
    rd_kafka_mem_free(nullptr, buf);
  }
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

}  // namespace

kafkaHandler::kafkaHandler(std::weak_ptr<kafka> owner, base::Context closing, std::vector<std::string> topicParams,
                           int splitN, Handler handler, base::Context ctx, base::CancelFunc cancel)
    : owner_(std::move(owner)),
      closing_(std::move(closing)),
      topicParams_(std::move(topicParams)),
      topic_(topicParams_.front()),
      filter_(Join(topicParams_, "/")),
      splitN_(splitN),
      handler_(std::move(handler)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)) {}

kafkaHandler::~kafkaHandler() { closeConsumer(); }

base::Result<void> kafkaHandler::Open(const KafkaConfig& cfg) {
  auto conf = kafkaClientConf(cfg);
  if (!conf) return std::unexpected(conf.error());
  auto& c = **conf;
  MRT_TRY(kafkaSet(c, "group.id", cfg.GroupID));
  // A message counts as consumed once its handler has run (offsets_store).
  MRT_TRY(kafkaSet(c, "enable.auto.offset.store", "false"));
  if (cfg.AutoCommit) MRT_TRY(kafkaSet(c, "enable.auto.commit", *cfg.AutoCommit ? "true" : "false"));
  std::string err;
  if (c.set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(this), err) != RdKafka::Conf::CONF_OK ||
      c.set("event_cb", static_cast<RdKafka::EventCb*>(this), err) != RdKafka::Conf::CONF_OK)
    return base::Fail(std::move(err));
  consumer_.reset(RdKafka::KafkaConsumer::create(&c, err));
  if (!consumer_) return base::Fail(std::move(err));
  return base::Ok();
}

void kafkaHandler::closeConsumer() {
  if (!consumer_) return;
  consumer_->close();
  consumer_.reset();
}

void kafkaHandler::Run() {
  logger::Infof("订阅数据,topic:{}", topic_);
  std::optional<base::Error> failed;
  if (auto err = consumer_->subscribe({topic_}); err != RdKafka::ERR_NO_ERROR) {
    failed = kafkaError(err);
    logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topic_, *failed);
  }
  while (!failed && !ctx_.Done()) {
    std::unique_ptr<RdKafka::Message> msg(consumer_->consume(kPollMs));
    {
      std::scoped_lock lk(errMu_);
      if (groupErr_) {
        failed = groupErr_;
        logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", topic_, *failed);
        break;
      }
    }
    switch (msg->err()) {
      case RdKafka::ERR_NO_ERROR:
        onMessage(*msg);
        break;
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      default:
        failed = base::Error(msg->errstr());
        logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topic_, *failed);
    }
  }
  cancel_();
  if (failed) {
    logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", kafkaParts(topicParams_), *failed);
  } else {
    logger::Infof("订阅数据,上下文消费错误停止,topic:{}", topic_);
    logger::Infof("订阅数据,发起停止,topic:{}", kafkaParts(topicParams_));
  }
  // Leaving the group ends the session (its cleanup is logged by rebalance_cb).
  closeConsumer();

  // The owner announces the end and the chance to consume again; not while it
  // is closing, when nobody can consume any more.
  if (!closing_.SleepFor(kRestartPause)) return;
  if (auto owner = owner_.lock()) {
    owner->runLost();
    owner->runConnect();
  }
}

void kafkaHandler::onMessage(RdKafka::Message& msg) {
  const std::string* key = msg.key();
  std::string full = msg.topic_name() + "/" + (key ? *key : std::string());
  if (kafkaTopicMatch(filter_, full)) {
    try {
      handler_(full, SplitN(full, "/", splitN_),
               std::string_view(static_cast<const char*>(msg.payload()), msg.len()));
    } catch (const std::exception& e) {
      // A handler's failure costs its message, not the consumption.
      logger::Errorf("kafka消息处理失败: topic={}. {}", full, e.what());
    }
  }
  std::unique_ptr<RdKafka::TopicPartition> tp(
      RdKafka::TopicPartition::create(msg.topic_name(), msg.partition(), msg.offset() + 1));
  std::vector<RdKafka::TopicPartition*> offsets{tp.get()};
  consumer_->offsets_store(offsets);  // fails only when the partition was taken away meanwhile
}

void kafkaHandler::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                                std::vector<RdKafka::TopicPartition*>& partitions) {
  switch (err) {
    case RdKafka::ERR__ASSIGN_PARTITIONS:
      consumer->assign(partitions);
      assigned_ = true;
      logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", kafkaParts(topicParams_),
                    consumer->memberid(), groupGeneration(*consumer));
      break;
    case RdKafka::ERR__REVOKE_PARTITIONS:
      if (assigned_) {
        logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", kafkaParts(topicParams_),
                      consumer->memberid(), groupGeneration(*consumer));
      }
      assigned_ = false;
      consumer->unassign();
      // The group is consumed once: the end of the session ends the consumption.
      cancel_();
      break;
    default: {
      consumer->unassign();
      std::scoped_lock lk(errMu_);
      if (!groupErr_) groupErr_ = kafkaError(err);
    }
  }
}

void kafkaHandler::event_cb(RdKafka::Event& e) {
  if (e.type() == RdKafka::Event::EVENT_LOG) {
    logger::Debugf("kafka: {} {}", e.fac(), e.str());
    return;
  }
  if (e.type() != RdKafka::Event::EVENT_ERROR) return;
  std::string text = e.str().empty() ? RdKafka::err2str(e.err()) : e.str();
  // A lost cluster or an unrecoverable client ends the consumption; other
  // errors librdkafka recovers from by itself.
  if (e.fatal() || e.err() == RdKafka::ERR__ALL_BROKERS_DOWN) {
    std::scoped_lock lk(errMu_);
    if (!groupErr_) groupErr_ = base::Error(text);
    return;
  }
  logger::Warnf("kafka客户端错误: {}", text);
}

}  // namespace mq
