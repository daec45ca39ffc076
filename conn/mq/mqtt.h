// The MQTT 3.1.1 connector. Topic parts are joined with "/".
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "conn/mq/config.h"
#include "conn/mq/mq.h"

namespace mq {

// The client options the connector uses. Only the address, credentials and TLS
// come from the settings: keep-alive, connect time-out and protocol version are
// fixed whatever the settings say.
struct MQTTOptions {
  std::string serverURI;  // "tcp://host:port", "ssl://host:port" with TLS
  std::string host;
  int port = 0;
  std::string clientId;  // empty: the broker assigns one
  std::string username;
  std::string password;
  bool cleanSession = true;
  std::chrono::seconds keepAlive{60};
  std::chrono::seconds pingTimeout{10};
  std::chrono::seconds connectTimeout{20};
  int mqttVersion = 4;  // 3.1.1, no fallback
  std::chrono::seconds minRetryInterval{1};
  std::chrono::seconds maxRetryInterval{600};
  TLSConfig tls;
};
MQTTOptions mqttOptions(const MQTTConfig& cfg);

// Connects (the first attempt is not retried; later losses reconnect by
// themselves) and gives the connector and its clean function, which
// disconnects allowing 250 ms for work in progress and ends a reconnection
// under way at once. A password without a user name is refused before any
// connection is tried.
base::Result<Connection> NewMQTT(const MQTTConfig& cfg);

// True when the MQTT topic filter (with "+" and "#") matches the topic.
bool topicMatch(std::string_view filter, std::string_view topic);

}  // namespace mq
