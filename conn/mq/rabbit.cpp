#include "conn/mq/rabbit.h"

namespace mq {

base::Result<Connection> NewRabbitMQ(const RabbitMQConfig&) { return base::Fail("mq类型暂不支持: rabbit"); }

}  // namespace mq
