#include "tools/gateway_sim/simulator.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "modbus/crc.h"

namespace sim {
namespace {

using asio::ip::tcp;
using Frame = std::vector<uint8_t>;

Frame WithCrc(Frame f) {
  uint16_t c = modbus::Crc16(f);
  f.push_back(static_cast<uint8_t>(c & 0xFF));
  f.push_back(static_cast<uint8_t>(c >> 8));
  return f;
}

// A plain blocking peer, so the simulator is checked without our own client.
class Peer {
 public:
  explicit Peer(uint16_t port) : sock_(io_) { sock_.connect({asio::ip::make_address("127.0.0.1"), port}); }
  // Sends `req` and reads `n` bytes, or fewer when nothing more comes within 300 ms.
  Frame Exchange(const Frame& req, size_t n) {
    asio::write(sock_, asio::buffer(req));
    Frame out;
    sock_.non_blocking(true);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      uint8_t buf[300];
      asio::error_code ec;
      size_t got = sock_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (ec) break;
      out.insert(out.end(), buf, buf + got);
    }
    sock_.non_blocking(false);
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = sim_.AddGateway();
    ASSERT_TRUE(p);
    port_ = *p;
    sim_.Set(port_, 1, Table::Holding, 0, {0x1234, 0x5678});
    sim_.Set(port_, 1, Table::Coils, 0, {1, 0, 1});
  }
  Simulator sim_;
  uint16_t port_ = 0;
};

TEST_F(SimulatorTest, AnswersReadsAndWritesWithCorrectCrc) {
  Peer p(port_);
  EXPECT_EQ(p.Exchange(WithCrc({1, 3, 0, 0, 0, 2}), 9), WithCrc({1, 3, 4, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(p.Exchange(WithCrc({1, 1, 0, 0, 0, 3}), 6), WithCrc({1, 1, 1, 0x05}));
  // Function 15 with packed coils: 0b101 on coils 10..12.
  EXPECT_EQ(p.Exchange(WithCrc({1, 15, 0, 10, 0, 3, 1, 0x05}), 8), WithCrc({1, 15, 0, 10, 0, 3}));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Coils, 10, 3), (std::vector<uint16_t>{1, 0, 1}));
  EXPECT_EQ(p.Exchange(WithCrc({1, 16, 0, 5, 0, 1, 2, 0xAB, 0xCD}), 8), WithCrc({1, 16, 0, 5, 0, 1}));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 5, 1), (std::vector<uint16_t>{0xABCD}));
  // A byte count that does not fit the quantity is refused.
  EXPECT_EQ(p.Exchange(WithCrc({1, 15, 0, 10, 0, 3, 3, 1, 0, 1}), 5), WithCrc({1, 0x8F, 3}));
  EXPECT_EQ(sim_.Stats(port_).requests, 5u);
  EXPECT_EQ(sim_.Requests(port_).front(), WithCrc({1, 3, 0, 0, 0, 2}));
}

TEST_F(SimulatorTest, FaultsOnCommand) {
  Peer p(port_);
  // Unknown slave and damaged frames get no answer, as on a serial line.
  EXPECT_TRUE(p.Exchange(WithCrc({9, 3, 0, 0, 0, 1}), 7).empty());
  Frame bad = WithCrc({1, 3, 0, 0, 0, 1});
  bad.back() ^= 1;
  EXPECT_TRUE(p.Exchange(bad, 7).empty());
  EXPECT_EQ(sim_.Stats(port_).bad_requests, 1u);

  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_) + " exc=1 code=2"), "ok");
  EXPECT_EQ(p.Exchange(WithCrc({1, 3, 0, 0, 0, 2}), 5), WithCrc({1, 0x83, 2}));
  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_) + " wrongslave split=3"), "ok");
  EXPECT_EQ(p.Exchange(WithCrc({1, 3, 0, 0, 0, 1}), 7), WithCrc({2, 3, 2, 0x12, 0x34}));
  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_) + " refuse"), "ok");
  EXPECT_THROW(Peer{port_}, std::system_error);
  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_)), "ok");
  Peer again(port_);
  EXPECT_EQ(again.Exchange(WithCrc({1, 3, 0, 1, 0, 1}), 7), WithCrc({1, 3, 2, 0x56, 0x78}));
  EXPECT_EQ(sim_.Command("nonsense 1"), "error: no gateway on port 1");
}

TEST_F(SimulatorTest, ResetMidAnswerSendsHalfTheFrameThenAReset) {
  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_) + " reset"), "ok");
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port_});
  timeval limit{2, 0};  // a missing reset ends the read instead of hanging
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(s, asio::buffer(WithCrc({1, 3, 0, 0, 0, 2})));
  Frame got;
  asio::error_code ec;
  while (!ec) {
    uint8_t buf[64];
    size_t n = s.read_some(asio::buffer(buf), ec);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
  Frame whole = WithCrc({1, 3, 4, 0x12, 0x34, 0x56, 0x78});
  EXPECT_EQ(got, Frame(whole.begin(), whole.begin() + 4));
  // Cleared, the gateway answers whole frames again.
  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_)), "ok");
  Peer p(port_);
  EXPECT_EQ(p.Exchange(WithCrc({1, 3, 0, 0, 0, 2}), 9), whole);
}

TEST(Simulator, LoadsAPlantAndServesAnySlave) {
  Simulator s;
  auto ports = s.LoadJson(R"({"gateways":[{"port":0,"anySlave":true,
      "slaves":{"0":{"input":{"4":[7]}},"2":{"holding":{"100":[1,2]}}}}]})");
  ASSERT_TRUE(ports) << ports.error().Text();
  Peer p((*ports)[0]);
  EXPECT_EQ(p.Exchange(WithCrc({5, 4, 0, 4, 0, 1}), 7), WithCrc({5, 4, 2, 0, 7}));
  EXPECT_EQ(p.Exchange(WithCrc({2, 3, 0, 100, 0, 2}), 9), WithCrc({2, 3, 4, 0, 1, 0, 2}));
  EXPECT_FALSE(s.LoadJson("{}"));
  EXPECT_FALSE(s.LoadJson(R"({"gateways":[{"slaves":{"300":{}}}]})"));
}

}  // namespace
}  // namespace sim
