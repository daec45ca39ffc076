// The RabbitMQ (AMQP 0-9-1) connector. Topic parts are joined with "." into
// the routing key; messages go to a topic exchange.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "conn/mq/config.h"
#include "conn/mq/mq.h"

namespace mq {

// Names a caller may put into the context of a call. A publish without an
// exchange uses the `exchange` setting; Consume needs both.
inline const base::ContextKey<std::string> ExchangeKey{"exchange"};
inline const base::ContextKey<std::string> QueueKey{"queue"};

// Connects to the broker named by cfg and gives the connector and its clean
// function. A failed first connection is the error
// "创建AMQP客户端错误: <client error>"; later losses are mended in the
// background while publishes fail fast.
base::Result<Connection> NewRabbitMQ(const RabbitMQConfig& cfg);

}  // namespace mq
