// One AMQP 0-9-1 connection over rabbitmq-c, with the bookkeeping the library
// leaves to its user: which channels are open, the close handshakes the broker
// starts, and whether the connection can still be used. Not thread-safe: the
// connector serialises every call.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conn/mq/config.h"

namespace mq {

// What arrived from the broker besides replies to our own calls.
struct amqpEvent {
  enum class Kind { None, Delivery, ChannelClosed, ConsumerCancelled };
  Kind kind = Kind::None;
  uint16_t channel = 0;
  std::string routingKey;  // Delivery
  std::string body;        // Delivery
  std::string reason;      // ChannelClosed
};

class amqpConn {
 public:
  // Fixed connection parameters. The broker may lower the heartbeat; the
  // locale is rabbitmq-c's own, "en_US".
  static constexpr std::chrono::seconds kHeartbeat{10};
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kHandshakeTimeout{10};
  static constexpr std::chrono::seconds kIoTimeout{10};

  // What a dial in progress offers whoever may have to abandon it: `stopped`
  // is asked while the TCP connection is being made, and the socket is put
  // into `socket` while the broker's handshake is awaited (then -1), so that
  // shutting it down ends the handshake at once.
  struct Abandon {
    std::function<bool()> stopped;
    std::atomic<int>* socket = nullptr;
  };

  // Dials and logs in. User name, password, host, port and virtual host go to
  // the client as separate values, so none of them needs URL escaping. An
  // empty virtual host is the broker's default one, "/".
  static base::Result<std::unique_ptr<amqpConn>> Dial(const RabbitMQConfig& cfg, const Abandon& abandon);
  static base::Result<std::unique_ptr<amqpConn>> Dial(const RabbitMQConfig& cfg) { return Dial(cfg, Abandon()); }

  ~amqpConn();
  amqpConn(const amqpConn&) = delete;
  amqpConn& operator=(const amqpConn&) = delete;

  int Fd() const { return fd_; }
  // Once broken, every call fails with Cause() and the connection is only fit
  // to be destroyed.
  bool Broken() const { return cause_.has_value(); }
  const base::Error& Cause() const { return *cause_; }
  // Frames already read from the socket wait in the library: polling the
  // socket would not show them.
  bool Pending() const;

  bool IsOpen(uint16_t channel) const {
    return channel != 0 && channel < chans_.size() && chans_[channel] == chanOpen;
  }
  // Opens the lowest free channel number.
  base::Result<uint16_t> OpenChannel();
  // Starts closing a channel without waiting for the broker; its number is
  // free again once the broker confirms.
  void CloseChannel(uint16_t channel);
  // The close handshake of the whole connection, waiting at most `limit` for
  // the broker's reply.
  base::Result<void> Close(std::chrono::milliseconds limit);

  // A durable topic exchange. Passive: only checks that it exists (a missing
  // one fails with the broker's 404, which closes the channel).
  base::Result<void> DeclareExchange(uint16_t channel, std::string_view name, bool passive = false);
  base::Result<void> DeclareQueue(uint16_t channel, std::string_view name);
  base::Result<void> Bind(uint16_t channel, std::string_view queue, std::string_view exchange, std::string_view key);
  base::Result<void> Qos(uint16_t channel, uint16_t prefetchCount);
  // Starts an automatically acknowledged consumer; gives the broker's tag.
  base::Result<std::string> Consume(uint16_t channel, std::string_view queue, std::string_view tag);
  // basic.cancel without waiting for the broker's reply.
  base::Result<void> Cancel(uint16_t channel, std::string_view tag);
  // Delivery mode 1, content type "text/plain", mandatory and immediate off.
  base::Result<void> Publish(uint16_t channel, std::string_view exchange, std::string_view key,
                             std::string_view body);
  base::Result<void> SendHeartbeat();

  // Takes the next frame that is ready without waiting for the socket. False
  // when none is. Close handshakes started by the broker are answered here.
  base::Result<bool> Next(amqpEvent& ev);

 private:
  enum : uint8_t { chanFree = 0, chanOpen = 1, chanClosing = 2 };

  amqpConn() = default;
  // Marks the connection unusable and gives the error.
  base::Error broke(base::Error e);
  // The outcome of the last call that waited for a reply on `channel`.
  base::Result<void> check(uint16_t channel);
  base::Result<void> sendStatus(int status);
  base::Result<void> usable() const;

  amqp_connection_state_t st_ = nullptr;
  int fd_ = -1;
  std::optional<base::Error> cause_;
  std::vector<uint8_t> chans_;  // by channel number; 0 is the connection's own
};

// Texts of the client's errors: a library status, or a close sent by the
// broker as `Exception (code) Reason: "text"`.
std::string amqpStatusText(int status);
std::string amqpServerText(uint16_t code, amqp_bytes_t text);

}  // namespace mq
