// The connection pool against an in-process gateway: one dial per address
// however many callers ask at once, failed dials not kept, and a clear that
// leaves the callers of an older configuration connections of their own.
#include "internal/services/cache/pool.h"

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "modbus/fake_gateway_test.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using modbus::testing::FakeGateway;
using modbus::testing::Reply;
using Handler = std::shared_ptr<ModbusRTUTCPHandler>;

models::Settings At(uint16_t port) {
  models::Settings s;
  s.Ip = "127.0.0.1";
  s.Port = port;
  s.Timeout = 2;
  return s;
}

// Runs `body` on a reactor of its own, with a pool living on it, to its end;
// the pool is emptied afterwards so that no connection keeps the reactor busy.
void OnReactor(std::function<asio::awaitable<void>(cacheHandle&)> body) {
  asio::io_context io;
  cacheHandle pool(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(pool);
        co_await pool.clear(base::Context());
      },
      asio::detached);
  io.run();
}

FakeGateway Silent() {
  return FakeGateway([](const std::vector<uint8_t>&, int) { return Reply{}; });
}

TEST(ConnectionPool, OneDialPerAddressWhileOthersWait) {
  FakeGateway a = Silent(), b = Silent();
  OnReactor([&](cacheHandle& pool) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Handler> got;
    asio::steady_timer all(ex, asio::steady_timer::time_point::max());
    for (uint16_t port : {a.port(), a.port(), a.port(), b.port()}) {
      asio::co_spawn(
          ex,
          [&, port]() -> asio::awaitable<void> {
            auto h = co_await pool.get(At(port));
            EXPECT_TRUE(h) << (h ? "" : h.error().Text());
            got.push_back(h ? *h : nullptr);
            if (got.size() == 4) all.cancel();
          },
          asio::detached);
    }
    co_await all.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.find(a.address()), got[0]);
    std::set<ModbusRTUTCPHandler*> distinct;
    for (const Handler& h : got) distinct.insert(h.get());
    EXPECT_EQ(distinct.size(), 2u) << "the three callers of one address share its connection";
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.accepted(), 1);
  EXPECT_EQ(b.accepted(), 1);
}

TEST(ConnectionPool, AFailedDialIsNotKept) {
  const uint16_t port = modbus::testing::UnusedPort();
  OnReactor([&](cacheHandle& pool) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto h = co_await pool.get(At(port));
      EXPECT_FALSE(h);
      EXPECT_EQ(pool.size(), 0u);
      EXPECT_EQ(pool.find("127.0.0.1:" + std::to_string(port)), nullptr);
    }
    auto figures = pool.figures();
    EXPECT_EQ(figures.size(), 1u);
    if (figures.empty()) co_return;
    EXPECT_EQ(figures[0].stats.dials, 2u) << "the next caller dials again";
    EXPECT_EQ(figures[0].stats.dialFailures, 2u);
    EXPECT_FALSE(figures[0].connected);
  });
}

TEST(ConnectionPool, AClearStartsAGenerationWhoseConnectionsAloneAreKept) {
  FakeGateway gw = Silent();
  OnReactor([&](cacheHandle& pool) -> asio::awaitable<void> {
    const uint64_t before = pool.generation();
    auto first = co_await pool.get(At(gw.port()));
    EXPECT_TRUE(first && (*first)->Connected());
    co_await pool.clear(base::Context());
    EXPECT_EQ(pool.generation(), before + 1);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(first && !(*first)->Connected()) << "a clear closes what the pool held";
    EXPECT_TRUE(pool.figures().empty()) << "the figures follow the configuration";

    // A poll of the replaced configuration still runs: a connection of its own.
    auto old = co_await pool.get(At(gw.port()), before);
    EXPECT_TRUE(old && (*old)->Connected());
    EXPECT_EQ(pool.size(), 0u);
    auto fresh = co_await pool.get(At(gw.port()));
    EXPECT_TRUE(fresh);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_NE(old ? old->get() : nullptr, fresh ? fresh->get() : nullptr);
    if (old) co_await (*old)->Close(base::Context());
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gw.accepted(), 3);
}

}  // namespace
}  // namespace services
