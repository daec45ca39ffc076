#include "conn/mq/kafka.h"

namespace mq {

base::Result<Connection> NewKafka(const KafkaConfig&) { return base::Fail("mq类型暂不支持: kafka"); }

}  // namespace mq
