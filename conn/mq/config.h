// The message queue section of the bootstrap settings. Holds broker passwords:
// there is deliberately no formatter; the settings dump leaves them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace mq {

// TLS to one broker. Off: the plain TCP connection as before. On: the broker's
// certificate is checked against CAFile (the system's CAs when empty) and its
// host name unless InsecureSkipVerify; a client certificate (CertFile and
// KeyFile, both or neither) makes it mutual TLS. Only paths: key contents never
// pass through the settings.
struct TLSConfig {
  bool Enable = false;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  bool InsecureSkipVerify = false;
};

struct MQTTConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  // Read but not applied: the connector always uses 60 s, 20 s and protocol 4 (3.1.1).
  uint64_t KeepAlive = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t ProtocolVersion = 0;
  TLSConfig TLS;

  // The broker address "tcp://host:port" ("ssl://host:port" with TLS).
  std::string DNS() const { return fmt::format("{}://{}:{}", TLS.Enable ? "ssl" : "tcp", Host, Port); }
};

struct RabbitMQConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  TLSConfig TLS;

  // "amqp://user:password@host:port/vhost" ("amqps://" with TLS), every part
  // inserted as it is (no escaping).
  std::string DNS() const {
    return fmt::format("{}://{}:{}@{}:{}/{}", TLS.Enable ? "amqps" : "amqp", Username, Password, Host, Port, VHost);
  }
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
  TLSConfig TLS;
};

// The durable outbox of data points (conn/outbox). The defaults are the
// documented ones; an empty Dir turns it off.
struct OutboxConfig {
  std::string Dir;
  uint64_t MaxBytes = uint64_t{1} << 30;
  uint64_t ReplayRate = 5000;  // backlog records a second, beyond the points that join meanwhile
  std::chrono::nanoseconds SyncInterval = std::chrono::seconds(1);  // 0: after every append
};

struct Config {
  std::string Type;                     // "mqtt", "rabbit" or "kafka", any letter case
  std::chrono::nanoseconds Timeout{0};  // deadline put into each publish's context
  // Messages that may wait in memory for the broker; past it new ones are refused.
  int64_t QueueCapacity = 100000;
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
  OutboxConfig Outbox;
};

}  // namespace mq
