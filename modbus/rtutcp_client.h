// RTU frames over one TCP connection to a serial gateway. The connection is
// dialled on demand, carries one exchange at a time (request, then the answer
// read to its predicted length, all under one deadline) and is closed after a
// period without exchanges.
//
// Every operation must run on the io_context given at construction, from that
// context's single thread (or one strand): the connection state has no locks,
// only the coroutine-friendly serial queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <tuple>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "modbus/client.h"
#include "modbus/line_logger.h"
#include "modbus/modbus.h"
#include "modbus/rtu_packager.h"

namespace asio {
class io_context;
}

namespace modbus {

class rtutcpTransporter : public std::enable_shared_from_this<rtutcpTransporter> {
 public:
  // Gateway "host:port"; an IPv6 host in brackets.
  std::string Address;
  // Dial limit and the deadline of one whole exchange; 0 or less means none.
  std::chrono::nanoseconds Timeout{std::chrono::seconds(10)};
  // Close the connection after this long without a new exchange; 0 or less means never.
  std::chrono::nanoseconds IdleTimeout{std::chrono::seconds(60)};
  // Frame traces; null means none.
  std::shared_ptr<LineLogger> Logger;
  // After an exchange timed out, its answer may still come, during a later
  // exchange for another slave or function. A whole, valid frame from the
  // timed-out request's slave and function that arrives within this long of
  // the time-out is dropped (and counted) instead of being taken for the
  // answer under way. 0: never.
  std::chrono::nanoseconds LateWindow{0};

  // Answers dropped as late since the connection was made.
  uint64_t LateAnswers() const;

  // Dials if not connected.
  asio::awaitable<base::Result<void>> Connect();
  // One complete exchange of a request frame; the answer frame is returned by value.
  asio::awaitable<base::Result<Bytes>> Send(std::span<const uint8_t> aduRequest);
  // Closes and forgets the connection; waits for an exchange in progress.
  asio::awaitable<base::Result<void>> Close();

  bool Connected() const;

  rtutcpTransporter(const rtutcpTransporter&) = delete;
  rtutcpTransporter& operator=(const rtutcpTransporter&) = delete;

 protected:
  rtutcpTransporter(asio::io_context& io, std::string address);
  ~rtutcpTransporter();

  struct State;
  class Lock;
  struct WaitDone;
  // Runs one exchange of `aduRequest` with the serial queue held; the answer is
  // left in the connection's receive buffer and its length returned.
  asio::awaitable<base::Result<std::size_t>> exchangeLocked(std::span<const uint8_t> aduRequest);
  std::span<const uint8_t> received(std::size_t n) const;
  std::span<uint8_t, kMaxFrameSize> requestBuffer();
  // The serial queue: taken at once when free (no coroutine frame), else waited for.
  bool tryAcquire();
  asio::awaitable<bool> acquire();
  void release();

 private:
  asio::awaitable<base::Result<void>> connect();
  void startCloseTimer();
  void armIdleTimer();
  void watchExchange(std::chrono::steady_clock::time_point at);
  void onIdleTimer();
  void closeIdle();
  void logf(std::string_view text, std::span<const uint8_t> bytes, bool lineFeed);
  enum class Drained { Empty, Unknown, Closed };
  // Drops what is waiting: Empty when the socket was left empty, Closed when
  // the gateway has ended its stream (looked for when the wait `fired`).
  Drained drain(bool fired);
  // True when the first `n` received bytes start the answer to the request
  // that timed out last, and not an answer that the request under way could get.
  bool lateAnswer(std::span<const uint8_t> request, std::size_t n) const;
  // `empty`: the socket is known to hold nothing (the last read found no more
  // than it took), so only new bytes can complete the wait.
  void armWait(bool empty);
  asio::awaitable<std::tuple<std::error_code>> readable();

  std::unique_ptr<State> st_;
};

// The RTU packager and the TCP transporter in one object, which the client uses
// as its handler. Always owned by a shared_ptr (the idle timer keeps the
// connection alive until it has closed it).
class RTUTCPClientHandler final : public rtuPackager, public rtutcpTransporter, public ClientHandler {
  struct Passkey {};

 public:
  RTUTCPClientHandler(Passkey, asio::io_context& io, std::string address);

  asio::awaitable<Response> Exchange(Request req) override;

  friend std::shared_ptr<RTUTCPClientHandler> NewRTUTCPClientHandler(asio::io_context& io, std::string address);
};

// A handler for `address` with Timeout 10 s, IdleTimeout 60 s, SlaveId 0xFF and no trace logger.
std::shared_ptr<RTUTCPClientHandler> NewRTUTCPClientHandler(asio::io_context& io, std::string address);

}  // namespace modbus
