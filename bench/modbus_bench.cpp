// Hot paths of the Modbus stack: the CRC, one read request built and its answer
// checked (no socket), and one full exchange over loopback through the reactor.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cstdint>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "internal/models/models.h"
#include "internal/services/client/handler.h"
#include "modbus/client.h"
#include "modbus/crc.h"
#include "modbus/request.h"
#include "modbus/rtutcp_client.h"

// Every heap allocation of the process is counted, so that the exchange
// benchmarks can show how many a steady-state exchange makes (none is the aim).
std::atomic<uint64_t> gAllocations{0};

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Asio takes coroutine frames and operation blocks too large for its
// per-thread cache from aligned_alloc, not from operator new: counted too.
extern "C" void* __libc_memalign(std::size_t align, std::size_t n);
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}

namespace {

std::vector<uint8_t> withCrc(std::vector<uint8_t> b) {
  const uint16_t sum = modbus::Crc16(b);
  b.push_back(static_cast<uint8_t>(sum));
  b.push_back(static_cast<uint8_t>(sum >> 8));
  return b;
}

// The answer of slave 1 to "read q holding registers".
std::vector<uint8_t> registersAnswer(uint16_t q) {
  std::vector<uint8_t> b = {1, 3, static_cast<uint8_t>(2 * q)};
  for (uint16_t i = 0; i < q; ++i) {
    b.push_back(static_cast<uint8_t>(i >> 8));
    b.push_back(static_cast<uint8_t>(i));
  }
  return withCrc(b);
}

void BM_Crc256(benchmark::State& state) {
  std::array<uint8_t, 256> frame{};
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(modbus::Crc16(frame));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_Crc256);

// Encode + Verify + Decode + count check, as one poll block costs without I/O.
void BM_ReadHoldingRegistersFrameAndCheck(benchmark::State& state) {
  const auto q = static_cast<uint16_t>(state.range(0));
  const std::vector<uint8_t> answer = registersAnswer(q);
  modbus::rtuPackager packager;
  packager.SlaveId = 1;
  std::array<uint8_t, modbus::kMaxFrameSize> buf{};
  for (auto _ : state) {
    const modbus::Request req = modbus::NewReadHoldingRegistersRequest(0, q);
    auto len = modbus::EncodeRequest(req, packager.SlaveId, buf);
    modbus::Response r = modbus::CheckAnswer(req, packager, {buf.data(), *len}, answer);
    benchmark::DoNotOptimize(r);
    if (!r.ok()) state.SkipWithError("answer rejected");
  }
}
BENCHMARK(BM_ReadHoldingRegistersFrameAndCheck)->Arg(1)->Arg(10)->Arg(125);

// A gateway on loopback answering every 8-byte read request at once.
class EchoGateway {
 public:
  EchoGateway() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const std::vector<uint8_t> answer = registersAnswer(10);
      uint8_t req[8];
      for (;;) {
        size_t got = 0;
        while (got < sizeof req) {
          const ssize_t k = ::recv(fd, req + got, sizeof req - got, 0);
          if (k <= 0) {
            ::close(fd);
            return;
          }
          got += static_cast<size_t>(k);
        }
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~EchoGateway() {
    thread_.join();
    ::close(listen_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One exchange through the client, the serial queue, the deadline and the
// socket; CPU time is the reactor thread's share, wall time includes the peer.
void BM_LoopbackExchange(benchmark::State& state) {
  EchoGateway gw;
  asio::io_context io;
  auto handler = modbus::NewRTUTCPClientHandler(io, gw.address());
  handler->SlaveId = 1;
  handler->IdleTimeout = std::chrono::nanoseconds(0);
  modbus::Client client = modbus::NewClient(handler);
  bool ok = true;
  // The benchmark loop runs inside one coroutine on the reactor thread.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) ok = (co_await client.ReadHoldingRegisters(0, 10)).ok() && ok;  // warm
        const uint64_t before = gAllocations.load();
        for (auto _ : state) ok = (co_await client.ReadHoldingRegisters(0, 10)).ok() && ok;
        state.counters["allocs_per_exchange"] =
            static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
        co_await handler->Close();
      },
      asio::detached);
  io.run();
  if (!ok) state.SkipWithError("exchange failed");
}
BENCHMARK(BM_LoopbackExchange)->UseRealTime();

// The same through the gateway connection the driver's polls use (pool
// handler: poll turn, lock, pacing, figures), with no pause.
void BM_GatewayRead(benchmark::State& state) {
  EchoGateway gw;
  asio::io_context io;
  models::Settings settings;
  const std::string address = gw.address();
  settings.Ip = "127.0.0.1";
  settings.Port = std::stoll(address.substr(address.find(':') + 1));
  settings.Timeout = 5;
  settings.Sleep = 0;
  settings.Idle = 0;
  bool ok = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto h = co_await services::NewModbusRTUTCPHandler(io, settings);
        if (!h) {
          ok = false;
          co_return;
        }
        base::Context ctx;
        for (int i = 0; i < 100; ++i) ok = (co_await (*h)->Read(ctx, 1, 3, 0, 10)).has_value() && ok;  // warm
        const uint64_t before = gAllocations.load();
        for (auto _ : state) ok = (co_await (*h)->Read(ctx, 1, 3, 0, 10)).has_value() && ok;
        state.counters["allocs_per_exchange"] =
            static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
        co_await (*h)->Close(ctx);
      },
      asio::detached);
  io.run();
  if (!ok) state.SkipWithError("exchange failed");
}
BENCHMARK(BM_GatewayRead)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
