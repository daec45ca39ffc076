// The Kafka connector (librdkafka). The first topic part is the Kafka topic,
// the rest joined with "/" is the message key.
#pragma once

#include "base/error.h"
#include "conn/mq/config.h"
#include "conn/mq/mq.h"

namespace mq {

// Builds the client from cfg and gives the connector and its clean function.
base::Result<Connection> NewKafka(const KafkaConfig& cfg);

}  // namespace mq
