// A small MQTT 3.1.1 client: one TCP connection (TLS through OpenSSL when
// asked for), QoS 0 publishing written
// straight from the calling thread (a batch of messages in one system call),
// subscriptions at QoS 0, keep-alive pings, and automatic reconnection by one
// background thread that also reads everything the broker sends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "conn/mq/config.h"

namespace mq {

namespace tls {
class Context;
class Session;
}  // namespace tls

struct MQTTClientOptions {
  std::string host;
  uint16_t port = 1883;
  std::string clientId;  // empty: the broker assigns one (needs a clean session)
  std::string username;
  std::string password;
  bool cleanSession = true;
  std::chrono::seconds keepAlive{60};
  std::chrono::seconds pingTimeout{10};
  std::chrono::seconds connectTimeout{20};  // dial and CONNACK
  std::chrono::seconds minRetryInterval{1};
  std::chrono::seconds maxRetryInterval{600};
  TLSConfig tls;  // the settings' mq.mqtt.tls
};

class MQTTClient {
 public:
  struct Events {
    std::function<void()> connected;                      // every successful connection
    std::function<void(const std::string& cause)> lost;  // a connection that was up ended
    std::function<void(std::string topic, std::string payload)> message;
  };
  struct Message {
    std::string_view topic;
    std::string_view payload;
  };

  // Events are called on the reader thread and must not wait for the broker.
  MQTTClient(MQTTClientOptions o, Events e);
  ~MQTTClient();
  MQTTClient(const MQTTClient&) = delete;
  MQTTClient& operator=(const MQTTClient&) = delete;

  // The first connection, not retried (a TLS file that cannot be read fails
  // here too). On success the reader starts and later losses reconnect by
  // themselves.
  base::Result<void> Connect();
  // QoS 0, no retain flag. Returns once the bytes are handed to the socket.
  base::Result<void> Publish(std::string_view topic, std::string_view payload);
  // The messages in order, written together; results[i] for msgs[i].
  void PublishBatch(std::span<const Message> msgs, std::span<base::Result<void>> results);
  // Waits for the broker's acknowledgement at most `limit`.
  base::Result<void> Subscribe(std::string_view filter, std::chrono::milliseconds limit);
  base::Result<void> Unsubscribe(std::string_view filter, std::chrono::milliseconds limit);
  // Sends DISCONNECT (when connected), ends the connection and the reader.
  // Idempotent.
  void Disconnect();
  bool Connected() const;

 private:
  // One connection: the socket, and its TLS session when TLS is on (the
  // socket then stays non-blocking, OpenSSL waiting through the session).
  struct Link {
    int fd = -1;
    std::unique_ptr<tls::Session> tls;
    Link();
    Link(Link&&) noexcept;
    ~Link();
  };
  // TCP, TLS and the MQTT handshake. Nothing is left open on failure.
  base::Result<Link> open();
  base::Result<int> dial();
  base::Result<void> handshake(const Link& link);
  void run();
  // Reads and handles packets until the connection fails; the cause.
  std::string serve(int fd, tls::Session* session);
  void handle(uint8_t header, std::string_view body);
  base::Result<void> writeAll(std::string_view bytes);
  base::Result<void> ack(uint8_t packetType, std::string_view filter, std::chrono::milliseconds limit);
  void dropConnection();

  const MQTTClientOptions o_;
  const Events events_;
  const int wake_;  // eventfd written by Disconnect: ends a dial or handshake under way

  std::shared_ptr<tls::Context> tlsContext_;  // null without TLS

  mutable std::mutex mu_;  // fd_, session_, connected_, stopping_, acks_, nextId_
  std::condition_variable changed_;
  int fd_ = -1;
  std::unique_ptr<tls::Session> session_;  // replaced with fd_ only
  bool connected_ = false;
  bool stopping_ = false;
  uint16_t nextId_ = 0;
  std::map<uint16_t, std::optional<bool>> acks_;  // packet id -> granted (unset while waiting)

  std::timed_mutex writeMu_;  // one writer on the socket at a time
  std::atomic<int64_t> lastWriteNs_{0};
  std::atomic<int64_t> writeStartedNs_{0};  // non-zero while a write is in progress
  std::thread reader_;
};

}  // namespace mq
