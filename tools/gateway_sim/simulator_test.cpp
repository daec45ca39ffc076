/*
 * Checks the simulator over real TCP sockets with hand-built RTU frames, comparing every answer
 * byte for byte, CRC included. Each fixture starts a gateway on a free port and seeds unit 1's
 * tables. A blocking Peer sends a request and gathers the answer. Faults and quirks are set both
 * through the typed setters and through control-line Command strings, and the tests then check the
 * answers, the counters and the kept request frames.
 */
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

// The CRC goes on low byte first, then high byte, which is the order every expected frame below
// relies on.
Frame WithCrc(Frame f) {
  uint16_t c = modbus::Crc16(f);
  f.push_back(static_cast<uint8_t>(c & 0xFF));
  f.push_back(static_cast<uint8_t>(c >> 8));
  return f;
}

// A plain blocking peer, so the simulator is checked without our own client.
class Peer {
 public:
  // The throwing connect overload makes a failed connect leave the constructor with
  // std::system_error, which the refuse case expects.
  explicit Peer(uint16_t port) : sock_(io_) { sock_.connect({asio::ip::make_address("127.0.0.1"), port}); }
  // Sends `req` and reads `n` bytes, or fewer when nothing more comes within 300 ms.
  Frame Exchange(const Frame& req, size_t n) {
    asio::write(sock_, asio::buffer(req));
    Frame out;
    // Non-blocking reads let the loop poll against a 300 ms deadline, so a silent gateway yields a
    // short or empty frame instead of a hang. A single read_some may return more than n bytes.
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
      // Any other error, such as a close or a reset, ends the read and keeps whatever already
      // arrived.
      if (ec) break;
      out.insert(out.end(), buf, buf + got);
    }
    // Blocking mode comes back so the next asio::write on this socket blocks as usual.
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
    // With port 0 the gateway picks a free port, so test cases never compete for one.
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
  // The 9 bytes are unit, function, byte count 4, two big-endian registers and the 2-byte CRC.
  EXPECT_EQ(p.Exchange(WithCrc({1, 3, 0, 0, 0, 2}), 9), WithCrc({1, 3, 4, 0x12, 0x34, 0x56, 0x78}));
  // Coils 0..2 hold 1,0,1 and pack least significant bit first into 0b101, which is 0x05.
  EXPECT_EQ(p.Exchange(WithCrc({1, 1, 0, 0, 0, 3}), 6), WithCrc({1, 1, 1, 0x05}));
  // Function 15 with packed coils: 0b101 on coils 10..12.
  EXPECT_EQ(p.Exchange(WithCrc({1, 15, 0, 10, 0, 3, 1, 0x05}), 8), WithCrc({1, 15, 0, 10, 0, 3}));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Coils, 10, 3), (std::vector<uint16_t>{1, 0, 1}));
  EXPECT_EQ(p.Exchange(WithCrc({1, 16, 0, 5, 0, 1, 2, 0xAB, 0xCD}), 8), WithCrc({1, 16, 0, 5, 0, 1}));
  EXPECT_EQ(sim_.Get(port_, 1, Table::Holding, 5, 1), (std::vector<uint16_t>{0xABCD}));
  // A byte count that does not fit the quantity is refused.
  EXPECT_EQ(p.Exchange(WithCrc({1, 15, 0, 10, 0, 3, 3, 1, 0, 1}), 5), WithCrc({1, 0x8F, 3}));
  // All five frames had good CRCs, so the refused one counts too.
  EXPECT_EQ(sim_.Stats(port_).requests, 5u);
  // front() is the first frame sent, so the kept list runs oldest first.
  EXPECT_EQ(sim_.Requests(port_).front(), WithCrc({1, 3, 0, 0, 0, 2}));
}

TEST_F(SimulatorTest, FaultsOnCommand) {
  Peer p(port_);
  // Unknown slave and damaged frames get no answer, as on a serial line.
  EXPECT_TRUE(p.Exchange(WithCrc({9, 3, 0, 0, 0, 1}), 7).empty());
  Frame bad = WithCrc({1, 3, 0, 0, 0, 1});
  // One flipped CRC bit makes the frame count in bad_requests rather than requests.
  bad.back() ^= 1;
  EXPECT_TRUE(p.Exchange(bad, 7).empty());
  EXPECT_EQ(sim_.Stats(port_).bad_requests, 1u);

  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_) + " exc=1 code=2"), "ok");
  // exc=1 marks address 1, and reading addresses 0..1 touches it, so the answer is 0x83 with code
  // 2.
  EXPECT_EQ(p.Exchange(WithCrc({1, 3, 0, 0, 0, 2}), 5), WithCrc({1, 0x83, 2}));
  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_) + " wrongslave split=3"), "ok");
  // The 7-byte answer arrives in pieces of 3, 3 and 1, and Exchange keeps reading until all 7 are
  // in.
  EXPECT_EQ(p.Exchange(WithCrc({1, 3, 0, 0, 0, 1}), 7), WithCrc({2, 3, 2, 0x12, 0x34}));
  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_) + " refuse"), "ok");
  EXPECT_THROW(Peer{port_}, std::system_error);
  // With no options the command leaves no fault, so the refused connect and the exception address
  // both stop applying.
  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_)), "ok");
  Peer again(port_);
  EXPECT_EQ(again.Exchange(WithCrc({1, 3, 0, 1, 0, 1}), 7), WithCrc({1, 3, 2, 0x56, 0x78}));
  // The reply names the missing gateway, not the unknown word.
  EXPECT_EQ(sim_.Command("nonsense 1"), "error: no gateway on port 1");
}

TEST_F(SimulatorTest, ResetMidAnswerSendsHalfTheFrameThenAReset) {
  EXPECT_EQ(sim_.Command("faults " + std::to_string(port_) + " reset"), "ok");
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port_});
  // SO_RCVTIMEO makes a blocking read_some fail after 2 s, so the loop below always ends.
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
  // Only the first 4 of the 9 answer bytes arrive before the reset.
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
  // Unit 5 has no tables, so it answers from unit 0's input register 4, which holds 7.
  EXPECT_EQ(p.Exchange(WithCrc({5, 4, 0, 4, 0, 1}), 7), WithCrc({5, 4, 2, 0, 7}));
  // Unit 2 has tables of its own and answers from them.
  EXPECT_EQ(p.Exchange(WithCrc({2, 3, 0, 100, 0, 2}), 9), WithCrc({2, 3, 4, 0, 1, 0, 2}));
  // Loading fails without a gateways list, and also when a slave id does not fit in one byte.
  EXPECT_FALSE(s.LoadJson("{}"));
  EXPECT_FALSE(s.LoadJson(R"({"gateways":[{"slaves":{"300":{}}}]})"));
}

// Registers 0..9 of unit 1 hold 100..109 in the quirk tests.
class QuirksTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    std::vector<uint16_t> v;
    for (uint16_t i = 0; i < 10; ++i) v.push_back(static_cast<uint16_t>(100 + i));
    sim_.Set(port_, 1, Table::Holding, 0, v);
  }
  static Frame Read(uint8_t unit, uint16_t addr, uint16_t qty) {
    // Builds a function 3 request with a big-endian address and quantity.
    return WithCrc({unit, 3, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), static_cast<uint8_t>(qty >> 8),
                    static_cast<uint8_t>(qty)});
  }
  static Frame Registers(uint8_t unit, std::vector<uint16_t> v) {
    // The byte count is 2 per register.
    Frame f{unit, 3, static_cast<uint8_t>(2 * v.size())};
    for (uint16_t x : v) {
      f.push_back(static_cast<uint8_t>(x >> 8));
      f.push_back(static_cast<uint8_t>(x));
    }
    return WithCrc(f);
  }
};

TEST_F(QuirksTest, ReadsAsEachQuirkAnswersThem) {
  struct Case {
    const char* name;
    const char* quirks;  // as the control line takes them
    uint16_t addr, qty;
    Frame answer;  // empty: no answer
  };
  // In the skipped case, the block 2..6 drops register 4, so later values move forward and the
  // last, 107, comes from register 7, past the block. Zero-every-second counts positions in the
  // block, not address parity.
  const Case cases[] = {
      {"plain", "{}", 2, 3, Registers(1, {102, 103, 104})},
      {"within the largest read", R"({"maxRead":4})", 0, 4, Registers(1, {100, 101, 102, 103})},
      {"past the largest read", R"({"maxRead":4})", 0, 5, WithCrc({1, 0x83, 3})},
      {"past it, other exception", R"({"maxRead":4,"maxReadException":2})", 0, 5, WithCrc({1, 0x83, 2})},
      {"past it, silent", R"({"maxRead":4,"maxReadException":0})", 0, 5, {}},
      {"block over a hole", R"({"holes":{"holding":[5]}})", 3, 4, WithCrc({1, 0x83, 2})},
      {"the hole alone", R"({"holes":{"holding":[5]}})", 5, 1, WithCrc({1, 0x83, 2})},
      {"next to the hole", R"({"holes":{"holding":[5]}})", 6, 2, Registers(1, {106, 107})},
      {"hole in another table", R"({"holes":{"input":[5]}})", 5, 1, Registers(1, {105})},
      {"block over a skipped register", R"({"skipped":{"holding":[4]}})", 2, 5, Registers(1, {102, 103, 105, 106, 107})},
      {"block before it", R"({"skipped":{"holding":[4]}})", 0, 4, Registers(1, {100, 101, 102, 103})},
      {"the skipped register alone", R"({"skipped":{"holding":[4]}})", 4, 1, Registers(1, {0})},
      {"zero every second", R"({"zeroEverySecond":true})", 1, 4, Registers(1, {101, 0, 103, 0})},
      {"zero every second, one register", R"({"zeroEverySecond":true})", 1, 1, Registers(1, {101})},
  };
  const std::string unit = "quirks " + std::to_string(port_) + " 1 ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each quirks command replaces the unit's quirks, so the cases do not pile up. A new Peer per
    // case gives a fresh connection.
    ASSERT_EQ(sim_.Command(unit + c.quirks), "ok");
    Peer p(port_);
    // When no answer is expected, asking for 7 bytes makes Exchange wait the full 300 ms and
    // return empty.
    EXPECT_EQ(p.Exchange(Read(1, c.addr, c.qty), c.answer.empty() ? 7 : c.answer.size()), c.answer);
  }
  // rfind(…, 0) == 0 tests for the "error: " prefix.
  EXPECT_EQ(sim_.Command(unit + R"({"maxRead":"x"})").rfind("error: ", 0), 0u);
  EXPECT_EQ(sim_.Command(unit + R"({"wobbly":1})"), "error: gateway-sim: unknown quirk wobbly");
}

TEST_F(QuirksTest, DelayIsPerUnit) {
  Quirks slow;
  slow.delay = std::chrono::milliseconds(150);
  sim_.SetQuirks(port_, 2, slow);
  sim_.Set(port_, 2, Table::Holding, 0, {7});
  Peer p(port_);
  auto timed = [&](uint8_t unit, size_t n) {
    auto t0 = std::chrono::steady_clock::now();
    Frame f = p.Exchange(Read(unit, 0, 1), n);
    EXPECT_EQ(f.size(), n);
    return std::chrono::steady_clock::now() - t0;
  };
  // The 150 ms delay fits inside Exchange's 300 ms window. On the same connection unit 1 stays
  // fast, which shows the delay belongs to the unit.
  EXPECT_GE(timed(2, 7), std::chrono::milliseconds(150));
  EXPECT_LT(timed(1, 7), std::chrono::milliseconds(150));
}

TEST_F(QuirksTest, AbsentUnitsAndTheGatewaysOwnAnswer) {
  Peer p(port_);
  EXPECT_TRUE(p.Exchange(Read(9, 0, 1), 7).empty());
  ASSERT_EQ(sim_.Command("absent " + std::to_string(port_) + " 11"), "ok");
  // The gateway's own exception carries the asked unit id 9.
  EXPECT_EQ(p.Exchange(Read(9, 0, 1), 5), WithCrc({9, 0x83, 11}));
  EXPECT_EQ(p.Exchange(Read(1, 0, 1), 7), Registers(1, {100}));  // present units are unchanged
}

TEST_F(QuirksTest, DeviceIdentification) {
  // Function 43, MEI type 14, then the read code and the starting object id.
  auto ask = [](uint8_t code, uint8_t object) { return WithCrc({1, 43, 14, code, object}); };
  Peer p(port_);
  // 0xAB is 43|0x80, here with exception 1.
  EXPECT_EQ(p.Exchange(ask(1, 0), 5), WithCrc({1, 0xAB, 1}));  // a unit without objects refuses the function

  Quirks q;
  q.identification = {{0, "Acme"}, {1, "PM3"}, {2, "1.4"}, {4, "Meter"}};
  sim_.SetQuirks(port_, 1, q);
  // Conformity 0x82, more-follows 0, next object 0 and count 3, then id, length and bytes for
  // objects 0..2. Object 4 lies outside this category and is left out.
  const Frame basic = WithCrc({1, 43, 14, 1, 0x82, 0, 0, 3, 0, 4, 'A', 'c', 'm', 'e', 1, 3, 'P', 'M', '3', 2, 3, '1', '.', '4'});
  EXPECT_EQ(p.Exchange(ask(1, 0), basic.size()), basic);
  // An object id outside the category starts it over.
  EXPECT_EQ(p.Exchange(ask(1, 9), basic.size()), basic);
  const Frame one = WithCrc({1, 43, 14, 4, 0x82, 0, 0, 1, 4, 5, 'M', 'e', 't', 'e', 'r'});
  // Code 4 asks for a single object by id.
  EXPECT_EQ(p.Exchange(ask(4, 4), one.size()), one);
  // Object 3 is not set, so the answer is exception 2. An unknown read code such as 7 gets
  // exception 3.
  EXPECT_EQ(p.Exchange(ask(4, 3), 5), WithCrc({1, 0xAB, 2}));
  EXPECT_EQ(p.Exchange(ask(7, 0), 5), WithCrc({1, 0xAB, 3}));

  // Objects that do not fit one frame follow on the next request.
  q.identification = {{0x80, std::string(150, 'a')}, {0x81, std::string(150, 'b')}, {0x82, "c"}};
  sim_.SetQuirks(port_, 1, q);
  Frame first = p.Exchange(ask(3, 0), 256);
  // 8 header bytes, one object (id, length, 150 bytes) and the CRC. The second 150-byte object
  // would not fit the frame.
  ASSERT_EQ(first.size(), 8u + 152 + 2);
  EXPECT_EQ(first[5], 0xFF);  // more follows
  EXPECT_EQ(first[6], 0x81);  // from this object
  EXPECT_EQ(first[7], 1);
  Frame rest = p.Exchange(ask(3, 0x81), 256);
  // This frame holds object 0x81 (152 bytes) and "c" (id, length, 1 byte).
  ASSERT_EQ(rest.size(), 8u + 152 + 3 + 2);
  EXPECT_EQ(rest[5], 0);
  EXPECT_EQ(rest[7], 2);
}

TEST(Simulator, LoadsQuirksFromAPlant) {
  Simulator s;
  auto ports = s.LoadJson(R"({"gateways":[{"port":0,"absentAnswer":10,"slaves":{"1":{"holding":{"0":[1,2,3]},
      "quirks":{"maxRead":2,"identification":{"0":"Acme"}}}}}]})");
  ASSERT_TRUE(ports) << ports.error().Text();
  Peer p((*ports)[0]);
  // maxRead 2 refuses a 3-register read with the default exception 3.
  EXPECT_EQ(p.Exchange(WithCrc({1, 3, 0, 0, 0, 3}), 5), WithCrc({1, 0x83, 3}));
  EXPECT_EQ(p.Exchange(WithCrc({1, 3, 0, 0, 0, 2}), 9), WithCrc({1, 3, 4, 0, 1, 0, 2}));
  EXPECT_EQ(p.Exchange(WithCrc({1, 43, 14, 1, 0}), 16), WithCrc({1, 43, 14, 1, 0x81, 0, 0, 1, 0, 4, 'A', 'c', 'm', 'e'}));
  // Unit 2 is absent, so absentAnswer 10 gives 0x83 with code 10.
  EXPECT_EQ(p.Exchange(WithCrc({2, 3, 0, 0, 0, 1}), 5), WithCrc({2, 0x83, 10}));
  // "registers" is not a table name, so the load fails.
  EXPECT_FALSE(s.LoadJson(R"({"gateways":[{"port":0,"slaves":{"1":{"quirks":{"holes":{"registers":[1]}}}}}]})"));
}

}  // namespace
}  // namespace sim
