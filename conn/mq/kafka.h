// The Kafka connector (librdkafka). The first topic part is the Kafka topic,
// the rest joined with "/" is the message key; consumers filter on
// "topic/key" with "+" and "#" wildcards.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"
#include "conn/mq/config.h"
#include "conn/mq/mq.h"

namespace mq {

// Builds the client from cfg, makes sure a broker answers, and gives the
// connector and its clean function. Errors: "kafka地址为空" (no brokers),
// "解析kafka的version错误:..." (version text), "创建kafka客户端错误:..."
// (settings the client refuses, no broker reachable).
base::Result<Connection> NewKafka(const KafkaConfig& cfg);

// A Kafka version text: "X.Y.Z" from 1.0 on, "0.X.Y.Z" before. Gives the four
// numbers (the 4th is 0 for the three-part form); error "invalid version `s`".
base::Result<std::array<unsigned, 4>> parseKafkaVersion(std::string_view s);

// Whether brokers of this version text (empty: whatever the broker says)
// take an idempotent producer: from 0.11 on.
bool idempotenceSupported(std::string_view version);

// True when `text` (topic "/" key) matches the consumption filter as a whole:
// "+" stands for one or more characters other than "/", "#" for any run of
// characters (also none, also "/"); every other character stands for itself.
bool kafkaTopicMatch(std::string_view filter, std::string_view text);

}  // namespace mq
