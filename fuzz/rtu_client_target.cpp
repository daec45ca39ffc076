// A hostile gateway behind the whole client path: Client operation, request
// frame, the RTU-over-TCP transport on a real loopback socket (dial, deadline,
// the read to the predicted length, the drain of late bytes, idle close, the
// serial queue), the answer checks. The peer runs on the same io_context as
// the client and answers each request with fuzzed bytes: raw, or with a valid
// CRC, split into pieces, followed by surplus bytes, an end of stream or a
// reset. Exchanges run one after the other, or all at once to queue up behind
// each other on the connection. Deadlines are a few milliseconds.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "modbus/client.h"
#include "modbus/crc.h"
#include "modbus/request.h"
#include "modbus/rtutcp_client.h"

namespace fuzz {
namespace {

using namespace std::chrono_literals;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

enum class After { Nothing, Surplus, Eof, Reset };

struct Exchange {
  int op = 0;
  uint16_t a = 0, b = 0, c = 0, d = 0;
  uint8_t slaveId = 0;
  std::vector<uint8_t> value;
  int answerMode = 0;  // 0 raw bytes, 1 with a CRC, 2 the request's slave id and function code too
  std::vector<uint8_t> body;
  std::vector<size_t> cuts;  // where the answer is split into pieces
  After after = After::Nothing;
  std::vector<uint8_t> surplus;

  // What the client sends, built as the client builds it.
  modbus::Request request;
  std::vector<uint8_t> frame;  // empty when nothing goes out (a limit violation)
  std::vector<uint8_t> answer;
};

modbus::Request makeRequest(const Exchange& e) {
  switch (e.op) {
    case 0: return modbus::NewReadCoilsRequest(e.a, e.b);
    case 1: return modbus::NewReadDiscreteInputsRequest(e.a, e.b);
    case 2: return modbus::NewReadHoldingRegistersRequest(e.a, e.b);
    case 3: return modbus::NewReadInputRegistersRequest(e.a, e.b);
    case 4: return modbus::NewWriteSingleCoilRequest(e.a, e.b);
    case 5: return modbus::NewWriteSingleRegisterRequest(e.a, e.b);
    case 6: return modbus::NewWriteMultipleCoilsRequest(e.a, e.b, e.value);
    case 7: return modbus::NewWriteMultipleRegistersRequest(e.a, e.b, e.value);
    case 8: return modbus::NewMaskWriteRegisterRequest(e.a, e.b, e.c);
    case 9: return modbus::NewReadWriteMultipleRegistersRequest(e.a, e.b, e.c, e.d, e.value);
    case 10: return modbus::NewReadFIFOQueueRequest(e.a);
    default: return modbus::NewReadOilRecordRequest(e.a, e.b);
  }
}

asio::awaitable<modbus::Response> callClient(const modbus::Client& c, const Exchange& e) {
  switch (e.op) {
    case 0: return c.ReadCoils(e.a, e.b);
    case 1: return c.ReadDiscreteInputs(e.a, e.b);
    case 2: return c.ReadHoldingRegisters(e.a, e.b);
    case 3: return c.ReadInputRegisters(e.a, e.b);
    case 4: return c.WriteSingleCoil(e.a, e.b);
    case 5: return c.WriteSingleRegister(e.a, e.b);
    case 6: return c.WriteMultipleCoils(e.a, e.b, e.value);
    case 7: return c.WriteMultipleRegisters(e.a, e.b, e.value);
    case 8: return c.MaskWriteRegister(e.a, e.b, e.c);
    case 9: return c.ReadWriteMultipleRegisters(e.a, e.b, e.c, e.d, e.value);
    case 10: return c.ReadFIFOQueue(e.a);
    default: return c.ReadOilRecord(e.a, e.b);
  }
}

void appendCrc(std::vector<uint8_t>& f) {
  const uint16_t sum = modbus::Crc16(f);
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back(static_cast<uint8_t>(sum >> 8));
}

Exchange readExchange(FuzzedDataProvider& in) {
  Exchange e;
  e.op = in.ConsumeIntegralInRange<int>(0, 11);
  // Small quantities mostly, so that answers fit and the checks behind them are reached.
  auto word = [&in] {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 130) : in.ConsumeIntegral<uint16_t>();
  };
  e.a = in.ConsumeIntegral<uint16_t>();
  e.b = word();
  e.c = in.ConsumeIntegral<uint16_t>();
  e.d = word();
  e.slaveId = in.ConsumeIntegral<uint8_t>();
  e.value = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 260));
  e.answerMode = in.ConsumeIntegralInRange<int>(0, 2);
  e.body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 270));
  const size_t pieces = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < pieces; ++i) e.cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 270));
  e.after = static_cast<After>(in.ConsumeIntegralInRange<int>(0, 3));
  if (e.after == After::Surplus) e.surplus = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 8));

  e.request = makeRequest(e);
  if (!e.request.error && e.request.FrameLength() <= modbus::kMaxFrameSize) {
    std::array<uint8_t, modbus::kMaxFrameSize> buf{};
    auto len = modbus::EncodeRequest(e.request, e.slaveId, buf);
    Check(len.has_value(), "a request within the limits that does not encode");
    e.frame.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
  }
  if (e.answerMode == 0) {
    e.answer = e.body;
  } else {
    if (e.answerMode == 2 && e.body.size() >= 2 && !e.frame.empty()) {
      e.body[0] = e.frame[0];
      e.body[1] = (e.body[1] & 1) ? static_cast<uint8_t>(e.frame[1] | 0x80) : e.frame[1];
    }
    e.answer = e.body;
    appendCrc(e.answer);
  }
  return e;
}

bool isNetworkText(const std::string& t) {
  return t == "EOF" || t == "unexpected EOF" || t.rfind("read tcp ", 0) == 0 || t.rfind("write tcp ", 0) == 0 ||
         t.rfind("dial tcp ", 0) == 0 || t == "use of closed network connection";
}

void checkResponse(const modbus::Response& r) {
  Check(r.data.size() <= modbus::kMaxFrameSize - 4, "a payload longer than a frame can carry");
  if (r.ok()) return;
  const std::string& t = r.err->Text();
  Check(t.rfind("modbus: ", 0) == 0 || isNetworkText(t), "an error that is neither Modbus nor network");
}

// The gateway side of one connection.
struct Peer {
  explicit Peer(asio::io_context& io) : acceptor(io), socket(io), pause(io) {}
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket socket;
  asio::steady_timer pause;
  bool stopped = false;
  std::vector<std::vector<uint8_t>> received;  // the request frames, one read each

  void Stop() {
    stopped = true;
    std::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
    // A reset instead of a close: no TIME_WAIT left behind by hundreds of thousands of runs.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  asio::awaitable<bool> send(std::span<const uint8_t> bytes) {
    if (stopped) co_return false;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAwait);
    (void)n;
    co_return !ec && !stopped;
  }

  asio::awaitable<void> Serve(const std::vector<Exchange>& exchanges) {
    auto [aec, s] = co_await acceptor.async_accept(kAwait);
    if (aec || stopped) co_return;
    socket = std::move(s);
    for (const Exchange& e : exchanges) {
      if (e.frame.empty()) continue;  // nothing is sent for it
      std::array<uint8_t, 512> buf{};
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kAwait);
      if (rec || stopped) co_return;
      received.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // The answer in pieces, with a short pause after each so that the client
      // reads them one by one.
      size_t from = 0;
      for (size_t cut : e.cuts) {
        if (cut <= from || cut >= e.answer.size()) continue;
        if (!co_await send({e.answer.data() + from, cut - from})) co_return;
        pause.expires_after(100us);
        co_await pause.async_wait(kAwait);
        if (stopped) co_return;
        from = cut;
      }
      if (from < e.answer.size() && !co_await send({e.answer.data() + from, e.answer.size() - from})) co_return;
      switch (e.after) {
        case After::Nothing: break;
        case After::Surplus:
          if (!co_await send(e.surplus)) co_return;
          break;
        case After::Eof: {
          std::error_code ignored;
          socket.shutdown(asio::socket_base::shutdown_send, ignored);
          co_return;
        }
        case After::Reset: Stop(); co_return;
      }
    }
  }
};

}  // namespace

int RtuClientInput(const uint8_t* data, size_t size) {
  QuietLogs();
  FuzzedDataProvider in(data, size);
  const bool together = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  const auto idle = std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 2));
  std::vector<Exchange> exchanges;
  const size_t count = in.ConsumeIntegralInRange<size_t>(1, 4);
  for (size_t i = 0; i < count && (i == 0 || in.remaining_bytes() > 0); ++i) exchanges.push_back(readExchange(in));

  asio::io_context io;
  Peer peer(io);
  std::error_code ec;
  peer.acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) peer.acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) peer.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  Check(!ec, "no loopback listener");
  const uint16_t port = peer.acceptor.local_endpoint().port();

  auto handler = modbus::NewRTUTCPClientHandler(io, "127.0.0.1:" + std::to_string(port));
  handler->Timeout = 4ms;
  handler->IdleTimeout = idle;
  const modbus::Client client = modbus::NewClient(handler);
  std::vector<modbus::Response> results(exchanges.size());

  auto finish = [&] {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          (void)co_await handler->Close();
          peer.Stop();
        },
        asio::detached);
  };
  auto noThrow = [](std::exception_ptr e) { Check(e == nullptr, "a client operation threw"); };

  asio::co_spawn(io, peer.Serve(exchanges), asio::detached);
  size_t left = exchanges.size();
  if (together) {
    // All queued on the connection at once: each takes the slave id it was called with.
    for (size_t i = 0; i < exchanges.size(); ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            handler->SlaveId = exchanges[i].slaveId;
            results[i] = co_await callClient(client, exchanges[i]);
          },
          [&](std::exception_ptr e) {
            noThrow(e);
            if (--left == 0) finish();
          });
    }
  } else {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (size_t i = 0; i < exchanges.size(); ++i) {
            handler->SlaveId = exchanges[i].slaveId;
            results[i] = co_await callClient(client, exchanges[i]);
          }
        },
        [&](std::exception_ptr e) {
          noThrow(e);
          finish();
        });
  }
  io.run_for(10s);
  Check(io.stopped(), "the exchanges did not end within their deadlines");

  for (size_t i = 0; i < exchanges.size(); ++i) {
    const Exchange& e = exchanges[i];
    const modbus::Response& r = results[i];
    checkResponse(r);
    if (e.frame.empty()) {
      Check(!r.ok(), "a request past its limits was answered");
      continue;
    }
    // The first exchange of a sequence, answered whole in one piece with exactly
    // the predicted length and nothing right behind it (surplus bytes may join
    // the same read), ends as the answer checks say, unless the machine was too
    // slow for the deadline.
    const size_t expected = modbus::calculateResponseLength(e.frame);
    const bool exception = e.answer.size() >= 2 && e.answer[1] == (e.frame[1] | 0x80);
    const bool whole = e.answer.size() >= modbus::kMinFrameSize &&
                       (e.answer.size() == expected || (exception && e.answer.size() == modbus::kExceptionFrameSize));
    if (i == 0 && !together && whole && e.cuts.empty() && (e.after == After::Nothing || e.after == After::Eof) && !peer.received.empty() && peer.received[0] == e.frame &&
        (r.ok() || r.err->Text().find("timeout") == std::string::npos)) {
      modbus::rtuPackager packager;
      packager.SlaveId = e.slaveId;
      const modbus::Response want = modbus::CheckAnswer(e.request, packager, e.frame, e.answer);
      Check(r.ok() == want.ok() && r.data == want.data, "the transport changed the answer");
      if (!r.ok()) Check(r.err->Text() == want.err->Text(), "the transport changed the answer's error");
    }
  }
  return 0;
}

}  // namespace fuzz
