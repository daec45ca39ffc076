// The RabbitMQ (AMQP 0-9-1) connector. Topic parts are joined with "." into
// the routing key.
#pragma once

#include "base/error.h"
#include "conn/mq/config.h"
#include "conn/mq/mq.h"

namespace mq {

// Connects to the broker named by cfg and gives the connector and its clean
// function.
base::Result<Connection> NewRabbitMQ(const RabbitMQConfig& cfg);

}  // namespace mq
