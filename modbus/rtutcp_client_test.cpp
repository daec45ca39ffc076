/*
 * Exercises the RTU-over-TCP transport end to end against a FakeGateway that scripts each reply as
 * timed chunks, mostly through a BlockingClient and, for concurrency and allocation checks,
 * through coroutines on a local io_context. The cases cover answers split across reads, deadlines,
 * stale and duplicate bytes, idle closing, dial errors, peer closes and resets, request limits and
 * slave ids. The replacement operator new counts heap allocations per thread so a test can prove
 * that steady exchanges allocate nothing. The trace-line tests check the line format, whole and
 * ordered output on standard output, and lines still pending when the process exits.
 */
#include "modbus/rtutcp_client.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <regex>
#include <algorithm>
#include <unistd.h>
#include <thread>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/format.h"
#include "modbus/blocking_client.h"
#include "modbus/client.h"
#include "modbus/fake_gateway_test.h"
#include "modbus/test_frames.h"

// Counts heap allocations made on the reactor thread while a test asks for it.
namespace {
// Thread-local so that only allocations made on the thread running the io_context are counted;
// gateway and writer threads never touch these.
thread_local bool tlCounting = false;
thread_local long tlAllocations = 0;
}  // namespace

// Replaces the global allocator for the whole test binary. A zero-size request is turned into one
// byte because malloc(0) may return null, which would otherwise be reported as bad_alloc.
void* operator new(std::size_t n) {
  if (tlCounting) ++tlAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms must pair with the malloc in operator new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace modbus {
namespace {

using namespace std::chrono_literals;
using testing::Chunk;
using testing::FakeGateway;
using testing::Reply;
using testing::WithCrc;
using V = std::vector<uint8_t>;

// The answer a healthy slave gives to a function 3 request: register i holds address + i.
V registersAnswer(const V& request) {
  // Request bytes 2–3 and 4–5 are the big-endian start address and quantity; for kRead10 these are
  // 0 and 10.
  const int address = request[2] << 8 | request[3];
  const int q = request[4] << 8 | request[5];
  // Echoes slave id and function, then the byte count 2*q; for kRead10 that gives 3 header bytes,
  // 20 register bytes and a 2-byte CRC, 25 in all.
  V body = {request[0], request[1], static_cast<uint8_t>(2 * q)};
  for (int i = 0; i < q; ++i) {
    body.push_back(static_cast<uint8_t>((address + i) >> 8));
    body.push_back(static_cast<uint8_t>(address + i));
  }
  return WithCrc(body);
}

// A reply written in a single chunk with no delay.
Reply now(V bytes) { return Reply{{Chunk{0ms, std::move(bytes)}}}; }

// Copies `n` bytes starting at `from`; callers keep `from + n` within the vector.
V pieces(const V& b, size_t from, size_t n) { return V(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n)); }

// Collects trace lines in memory; the lock is there because Output may be called from a thread
// other than the test's.
class Lines : public LineLogger {
 public:
  void Output(std::string_view text) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(text);
  }
  // Returns a copy taken under the lock, so contains scans without holding it.
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool contains(std::string_view needle) {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// SlaveId 1 matches the first byte of kRead10 and the slave id that registersAnswer echoes back.
BlockingClient::Options opts(std::chrono::milliseconds timeout, std::chrono::milliseconds idle,
                             std::shared_ptr<LineLogger> logger = nullptr) {
  BlockingClient::Options o;
  o.Timeout = timeout;
  o.IdleTimeout = idle;
  o.SlaveId = 1;
  o.Logger = std::move(logger);
  return o;
}

// Slave 1, function 3, address 0, quantity 10, with its CRC appended.
const V kRead10 = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});

TEST(RtuTcpTransport, AnswerInPiecesIsReturnedWholeAndTraced) {
  FakeGateway gw([](const V& req, int) {
    const V a = registersAnswer(req);
    // The 25-byte answer arrives as 3, 10 and 12 bytes, so the header, the registers and the CRC
    // each span a separate read.
    return Reply{{Chunk{0ms, pieces(a, 0, 3)}, Chunk{30ms, pieces(a, 3, 10)}, Chunk{30ms, pieces(a, 13, a.size() - 13)}}};
  });
  auto lines = std::make_shared<Lines>();
  BlockingClient c(gw.address(), opts(2000ms, 0ms, lines));
  auto r = c.Send(kRead10);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ToVector(), registersAnswer(kRead10));
  EXPECT_EQ(r->size(), 25u);

  const auto l = lines->lines();
  ASSERT_EQ(l.size(), 2u);
  // The sending trace has no trailing newline while the received one does, matching the lineFeed
  // flag of the transporter's logger.
  EXPECT_EQ(l[0], "modbus: sending 01 03 00 00 00 0a c5 cd");
  EXPECT_EQ(l[1], "modbus: received " + base::FormatHexSpaced(registersAnswer(kRead10)) + "\n");

  Response resp = c.ReadHoldingRegisters(0, 10);
  ASSERT_TRUE(resp.ok()) << resp.err->Text();
  // Bytes 3 to 22 of the answer are the 20 register bytes, without the header and the CRC.
  EXPECT_EQ(resp.data.ToVector(), pieces(registersAnswer(kRead10), 3, 20));
}

TEST(RtuTcpTransport, ExceptionAnswerInTwoPieces) {
  const V exc = WithCrc({0x01, 0x83, 0x02});
  // The exception frame is 3 bytes plus CRC; the last CRC byte comes 50 ms later, so the exchange
  // must wait for all 5 bytes.
  FakeGateway gw([&](const V&, int) { return Reply{{Chunk{0ms, pieces(exc, 0, 4)}, Chunk{50ms, pieces(exc, 4, 1)}}}; });
  BlockingClient c(gw.address(), opts(2000ms, 0ms));
  auto r = c.Send(kRead10);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ToVector(), exc);

  Response resp = c.ReadHoldingRegisters(0, 10);
  ASSERT_FALSE(resp.ok());
  // 131 is the function byte 0x83 written in decimal.
  EXPECT_EQ(resp.err->Text(), "modbus: exception '2' (illegal data address), function '131'");
  EXPECT_TRUE(resp.data.empty());
}

TEST(RtuTcpTransport, DeviceIdentificationInPiecesIsReadToTheLengthItGives) {
  // The answer's length is known only from its object lengths: pieces cut
  // inside the header, between an object's length and its value, and before the CRC.
  const V answer = WithCrc({1, 0x2B, 0x0E, 1, 0x81, 0, 0, 3, 0, 4, 'A', 'c', 'm', 'e', 1, 3, 'P', 'M', '3', 2, 3, '1',
                            '.', '4'});
  FakeGateway gw([&](const V&, int) {
    // The 26-byte answer is cut at 5 (inside the 8-byte header), at 10 (right after the first
    // object's length 4), at 19, and at 24 (before the CRC).
    return Reply{{Chunk{0ms, pieces(answer, 0, 5)}, Chunk{20ms, pieces(answer, 5, 5)}, Chunk{20ms, pieces(answer, 10, 9)},
                  Chunk{20ms, pieces(answer, 19, answer.size() - 21)}, Chunk{20ms, pieces(answer, answer.size() - 2, 2)}}};
  });
  BlockingClient c(gw.address(), opts(2000ms, 0ms));
  Response r = c.ReadDeviceIdentification(1, 0);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  auto id = ParseDeviceIdentification(r.data);
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_EQ(id->Objects.size(), 3u);
  EXPECT_EQ(id->Objects[2].second, "1.4");
  // The exchange took the whole frame: the next one starts clean.
  r = c.ReadDeviceIdentification(1, 0);
  EXPECT_TRUE(r.ok()) << r.err->Text();
  // Both requests reached the gateway, so the second exchange neither failed on leftover bytes nor
  // took them as its answer.
  EXPECT_EQ(gw.requests(), 2);
}

TEST(RtuTcpTransport, LongerFirstReadKeepsSurplusForTheCrcCheck) {
  // Two frames in one write: the first read takes both, nothing is cut off.
  FakeGateway gw([](const V& req, int) {
    // For a one-register read the answer is 7 bytes, so the single write carries 14.
    V a = registersAnswer(req);
    V twice = a;
    twice.insert(twice.end(), a.begin(), a.end());
    return now(twice);
  });
  BlockingClient c(gw.address(), opts(2000ms, 0ms));
  Response resp = c.ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(resp.ok());
  // Only the text is checked: a success here would mean the second copy was cut off before the
  // check.
  EXPECT_NE(resp.err->Text().find("modbus: response crc"), std::string::npos) << resp.err->Text();
}

TEST(RtuTcpTransport, DeadlineErrors) {
  struct Case {
    const char* name;
    std::function<Reply(const V&)> reply;
  };
  const Case cases[] = {
      {"silent", [](const V&) { return Reply{}; }},
      {"short of expected", [](const V& req) { return now(pieces(registersAnswer(req), 0, 10)); }},
      {"exception short", [](const V&) { return now({0x01, 0x83, 0x02, 0x00}); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGateway gw([&](const V& req, int) { return tc.reply(req); });
    BlockingClient c(gw.address(), opts(300ms, 0ms));
    const auto start = std::chrono::steady_clock::now();
    auto r = c.Send(kRead10);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // The local side of the address is any port; the remote side must be the gateway's port.
    EXPECT_TRUE(std::regex_match(r.error().Text(),
                                 std::regex(R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:)" + std::to_string(gw.port()) +
                                            ": i/o timeout")))
        << r.error().Text();
    // The exchange may not give up before its full 300 ms deadline.
    EXPECT_GE(took, 300ms);
    EXPECT_TRUE(c.Connected()) << "a passed deadline leaves the connection open";
  }
}

TEST(RtuTcpTransport, ADeadlineCountsFromItsOwnExchange) {
  // Answers twice, then falls silent. The third exchange starts 200 ms after
  // the first, so a deadline left over from the first would end it after
  // 100 ms; its own ends it after 300 ms, and it must end.
  FakeGateway gw([](const V& req, int index) { return index < 2 ? now(registersAnswer(req)) : Reply{}; });
  BlockingClient c(gw.address(), opts(300ms, 0ms));
  ASSERT_TRUE(c.Send(kRead10));
  // The two sleeps put the third exchange 200 ms after the first one's start, as the test comment
  // requires.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send(kRead10));
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = c.Send(kRead10);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
  EXPECT_GE(took, 300ms);
  // The upper bound only catches an exchange that never ends.
  EXPECT_LT(took, 2s);
}

TEST(RtuTcpTransport, StaleBytesAreDiscardedBeforeTheNextRequest) {
  // Bytes that come in between exchanges would be a perfectly valid answer to
  // the second, identical request: the first answer arriving after its
  // deadline (the connection is drained before the next request), or a
  // duplicate of a good answer (caught by the wait left armed after it).
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    Reply first;
    bool firstOk;
  };
  // A 7-byte answer to one register read whose value bytes are `value` and 0x01.
  auto body = [](const V& req, uint8_t value) { return WithCrc(V{req[0], req[1], 2, value, 0x01}); };
  const V req = {0x01, 0x03};
  const Case cases[] = {
      {"late answer", 200ms, Reply{{Chunk{400ms, body(req, 0xAA)}}}, false},
      {"duplicate answer", 2000ms, Reply{{Chunk{0ms, body(req, 0xAA)}, Chunk{50ms, body(req, 0xAA)}}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every later request is answered with 0xBB, so getting 0xAA on the second call would show a
    // stale frame was taken.
    FakeGateway gw([&](const V& r, int index) {
      return index == 0 ? tc.first : Reply{{Chunk{0ms, body(r, 0xBB)}}};
    });
    BlockingClient c(gw.address(), opts(tc.deadline, 0ms));
    Response first = c.ReadHoldingRegisters(7, 1);
    ASSERT_EQ(first.ok(), tc.firstOk);
    if (tc.firstOk) {
      EXPECT_EQ(first.data.ToVector(), (V{0xAA, 0x01}));
    } else {
      EXPECT_NE(first.err->Text().find("i/o timeout"), std::string::npos);
    }
    // Waits until the first reply has left the gateway before the second request is made.
    ASSERT_TRUE(gw.waitFor([&] { return gw.repliesSent() == 1; }));
    std::this_thread::sleep_for(100ms);  // let the stale bytes cross loopback

    Response second = c.ReadHoldingRegisters(7, 1);
    ASSERT_TRUE(second.ok()) << second.err->Text();
    EXPECT_EQ(second.data.ToVector(), (V{0xBB, 0x01}));
    // One accepted connection: the stale bytes were dealt with without dropping and redialling.
    EXPECT_EQ(gw.accepted(), 1);
  }
}

TEST(RtuTcpTransport, IdleClose) {
  FakeGateway gw([](const V& req, int) { return now(registersAnswer(req)); });
  auto lines = std::make_shared<Lines>();
  // A 200 ms idle timeout with a trace logger, so the idle-close trace line can be checked.
  BlockingClient c(gw.address(), opts(2000ms, 200ms, lines));
  ASSERT_TRUE(c.ReadHoldingRegisters(0, 1).ok());
  // waitFor returns false if the gateway never sees the client close the connection.
  ASSERT_TRUE(gw.waitFor([&] { return gw.closedByClient() == 1; }));
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(lines->contains("modbus: closing connection due to idle timeout: "));

  // The next exchange dials again.
  ASSERT_TRUE(c.ReadHoldingRegisters(0, 1).ok());
  // Two accepts: the first connection was closed, the second read dialled a new one.
  EXPECT_EQ(gw.accepted(), 2);
}

TEST(RtuTcpTransport, IdleCloseFallingDueDuringAnExchangeWaitsForIt) {
  // The answer comes 500 ms after the request, well past the 150 ms idle timeout, yet within the
  // 3000 ms deadline.
  FakeGateway gw([](const V& req, int) { return Reply{{Chunk{500ms, registersAnswer(req)}}}; });
  auto lines = std::make_shared<Lines>();
  BlockingClient c(gw.address(), opts(3000ms, 150ms, lines));
  Response r = c.ReadHoldingRegisters(3, 2);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  // registersAnswer for address 3, quantity 2 gives registers 3 and 4.
  EXPECT_EQ(r.data.ToVector(), (V{0, 3, 0, 4}));
  // Closed right after the exchange, not during it.
  EXPECT_FALSE(c.Connected());
  ASSERT_TRUE(gw.waitFor([&] { return gw.closedByClient() == 1; }));
  EXPECT_TRUE(lines->contains("modbus: closing connection due to idle timeout: "));
}

TEST(RtuTcpTransport, IdleTimeoutZeroNeverCloses) {
  FakeGateway gw([](const V& req, int) { return now(registersAnswer(req)); });
  BlockingClient c(gw.address(), opts(2000ms, 0ms));
  ASSERT_TRUE(c.ReadHoldingRegisters(0, 1).ok());
  // The 500 ms limit is given to waitFor, so false means no close was seen within that time.
  EXPECT_FALSE(gw.waitFor([&] { return gw.closedByClient() > 0; }, 500ms));
  EXPECT_TRUE(c.Connected());
}

TEST(RtuTcpTransport, CloseThenSendDialsAgain) {
  FakeGateway gw([](const V& req, int) { return now(registersAnswer(req)); });
  BlockingClient c(gw.address(), opts(2000ms, 0ms));
  // Close on a transport that never dialled must still succeed.
  EXPECT_TRUE(c.Close()) << "closing an unconnected transport is not an error";
  ASSERT_TRUE(c.Connect());
  EXPECT_TRUE(c.Connected());
  ASSERT_TRUE(c.ReadHoldingRegisters(0, 1).ok());
  ASSERT_TRUE(c.Close());
  EXPECT_FALSE(c.Connected());
  ASSERT_TRUE(gw.waitFor([&] { return gw.closedByClient() == 1; }));
  ASSERT_TRUE(c.ReadHoldingRegisters(0, 1).ok());
  // The read after Close dialled a second connection.
  EXPECT_EQ(gw.accepted(), 2);
}

TEST(RtuTcpTransport, RefusedDial) {
  // A port chosen so that nothing listens on it and the dial is refused.
  const uint16_t port = testing::UnusedPort();
  BlockingClient c("127.0.0.1:" + std::to_string(port), opts(2000ms, 0ms));
  const std::string want = "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  auto r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want);
  EXPECT_FALSE(c.Connected());
  Response resp = c.ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(resp.ok());
  // A read dials implicitly and fails with the very same dial error as Connect.
  EXPECT_EQ(resp.err->Text(), want);
}

TEST(RtuTcpTransport, DialByNameAndBadAddresses) {
  FakeGateway gw([](const V& req, int) { return now(registersAnswer(req)); });
  // "localhost" may name ::1 first, where nothing listens: every address is tried.
  BlockingClient byName("localhost:" + std::to_string(gw.port()), opts(2000ms, 0ms));
  EXPECT_TRUE(byName.ReadHoldingRegisters(0, 1).ok());

  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:502", "dial tcp: address ::1:502: too many colons in address"},
      {"[::1:502", "dial tcp: address [::1:502: missing ']' in address"},
  };
  for (const auto& c : cases) {
    BlockingClient bad(c.address, opts(2000ms, 0ms));
    auto r = bad.Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(RtuTcpTransport, DialTimeLimit) {
  // A listener with a full accept queue drops further handshakes: the dial hangs.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so connect returns at once instead of hanging on the full queue itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the filler handshakes time to settle before the client dials.
  std::this_thread::sleep_for(50ms);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  BlockingClient c(address, opts(300ms, 0ms));
  auto r = c.Connect();
  ASSERT_FALSE(r);
  // The dial is ended by the 300 ms Timeout, reported as a dial error with the whole address.
  EXPECT_EQ(r.error().Text(), "dial tcp " + address + ": i/o timeout");
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

TEST(RtuTcpTransport, PeerClosingGivesEndOfStream) {
  const V a = registersAnswer(kRead10);
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    bool unexpected;  // true: unexpected EOF, false: EOF
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"two bytes", {Chunk{0ms, pieces(a, 0, 2)}}, true},
      {"first phase complete, nothing more", {Chunk{0ms, pieces(a, 0, 6)}}, false},
      {"completion cut short", {Chunk{0ms, pieces(a, 0, 6)}, Chunk{30ms, pieces(a, 6, 3)}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each reply ends with the gateway closing the connection after its chunks.
    FakeGateway gw([&](const V&, int) { return Reply{tc.chunks, Reply::After::Close}; });
    BlockingClient c(gw.address(), opts(2000ms, 0ms));
    auto r = c.Send(kRead10);
    ASSERT_FALSE(r);
    // Each case must be exactly one of the two errors, never both.
    EXPECT_TRUE(r.error().Is(tc.unexpected ? base::UnexpectedEof() : base::Eof())) << r.error().Text();
    EXPECT_FALSE(r.error().Is(tc.unexpected ? base::Eof() : base::UnexpectedEof()));
  }
}

TEST(RtuTcpTransport, CloseRightAfterAnAnswerEndsTheNextExchangeAtOnce) {
  // The close arrives with the answer's bytes and is not news by the time the
  // next request goes out: that exchange must still end with the stream's end,
  // not wait for its deadline.
  FakeGateway gw([](const V& req, int index) {
    // Only the first request is answered, followed by the close; later requests get nothing.
    return index == 0 ? Reply{{Chunk{0ms, registersAnswer(req)}}, Reply::After::Close} : Reply{};
  });
  // With a 5 s deadline, a timeout error instead of Eof would show that the exchange waited for
  // the deadline.
  BlockingClient c(gw.address(), opts(5000ms, 0ms));
  ASSERT_TRUE(c.Send(kRead10));
  // The 50 ms sleep after the reply lets the close arrive before the second request goes out.
  ASSERT_TRUE(gw.waitFor([&] { return gw.repliesSent() == 1; }));
  std::this_thread::sleep_for(50ms);
  auto r = c.Send(kRead10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Eof())) << r.error().Text();
}

TEST(RtuTcpTransport, ResetByPeerAndBrokenPipe) {
  FakeGateway gw([](const V& req, int index) {
    // The first request is answered with a connection reset and no bytes.
    if (index == 0) return Reply{{}, Reply::After::Reset};
    return now(registersAnswer(req));
  });
  BlockingClient c(gw.address(), opts(2000ms, 0ms));
  auto r = c.Send(kRead10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::regex_match(r.error().Text(), std::regex(R"(read tcp \S+->\S+: connection reset by peer)")))
      << r.error().Text();

  // The socket is dead but still held: writing to it fails as well.
  auto again = c.Send(kRead10);
  ASSERT_FALSE(again);
  // Which of the write or the read fails first, and with which error, depends on timing, so each
  // form is accepted.
  EXPECT_TRUE(std::regex_match(again.error().Text(),
                               std::regex(R"((write|read) tcp \S+->\S+: (broken pipe|connection reset by peer))")))
      << again.error().Text();
}

TEST(RtuTcpTransport, LimitViolationsSendNothing) {
  FakeGateway gw([](const V& req, int) { return now(registersAnswer(req)); });
  BlockingClient c(gw.address(), opts(2000ms, 0ms));
  // Each request is rejected before anything is sent.
  EXPECT_EQ(c.ReadCoils(0, 2001).err->Text(), "modbus: quantity '2001' must be between '1' and '2000',");
  EXPECT_EQ(c.WriteSingleCoil(0, 1).err->Text(), "modbus: state '1' must be either 0xFF00 (ON) or 0x0000 (OFF)");
  // 250 data bytes against a quantity of 100 registers.
  const V tooLong(250, 0);
  EXPECT_EQ(c.WriteMultipleRegisters(0, 100, tooLong).err->Text(),
            "modbus: length of data '259' must not be bigger than '256'");
  // No connection was ever accepted, so none of the three requests dialled.
  EXPECT_EQ(gw.accepted(), 0);
  EXPECT_FALSE(c.Connected());
}

TEST(RtuTcpTransport, SlaveIdIsTakenPerCall) {
  FakeGateway gw([](const V& req, int) { return now(registersAnswer(req)); });
  BlockingClient c(gw.address(), opts(2000ms, 0ms));
  // Ids 1, 2 and 247: every request carries the id set just before it, and the gateway echoes it.
  for (uint8_t id : {1, 2, 247}) {
    c.SetSlaveId(id);
    auto r = c.ReadHoldingRegisters(0, 1);
    ASSERT_TRUE(r.ok()) << r.err->Text();
  }
  // An answer from another slave fails the check.
  FakeGateway wrong([](const V& req, int) {
    V a = registersAnswer(req);
    // Raises the echoed slave id by one and recomputes the CRC over all but the old CRC, so only
    // the id check can fail.
    a[0] = static_cast<uint8_t>(a[0] + 1);
    return now(WithCrc(std::span<const uint8_t>(a).first(a.size() - 2)));
  });
  BlockingClient w(wrong.address(), opts(2000ms, 0ms));
  EXPECT_EQ(w.ReadHoldingRegisters(0, 1).err->Text(), "modbus: response slave id '2' does not match request '1'");
}

// Many coroutines on one connection: each exchange runs alone and in turn, and
// every caller gets its own answer.
TEST(RtuTcpTransport, ConcurrentCallersTakeTurns) {
  // Each answer waits 2 ms, so callers pile up behind the serial queue.
  FakeGateway gw([](const V& req, int) { return Reply{{Chunk{2ms, registersAnswer(req)}}}; });
  asio::io_context io;
  auto handler = NewRTUTCPClientHandler(io, gw.address());
  handler->Timeout = 5s;
  handler->IdleTimeout = 0s;
  handler->SlaveId = 1;
  Client client = NewClient(handler);
  constexpr int kCallers = 20, kEach = 3;
  // Both counters are plain ints since every coroutine runs on this one thread.
  int done = 0, good = 0;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          for (int k = 0; k < kEach; ++k) {
            // Addresses 100*i + k differ per caller and per call, so a mixed-up answer would fail
            // the comparison below.
            const uint16_t address = static_cast<uint16_t>(100 * i + k);
            Response r = co_await client.ReadHoldingRegisters(address, 2);
            const V want = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                            static_cast<uint8_t>((address + 1) >> 8), static_cast<uint8_t>(address + 1)};
            if (r.ok() && r.data.ToVector() == want) ++good;
          }
          // The last caller to finish stops the io_context; run_for's 20 s is only a limit.
          if (++done == kCallers) io.stop();
        },
        asio::detached);
  }
  io.run_for(20s);
  EXPECT_EQ(done, kCallers);
  EXPECT_EQ(good, kCallers * kEach);
  EXPECT_EQ(gw.requests(), kCallers * kEach);
  // overlapped 0 means no request reached the gateway while another was still unanswered.
  EXPECT_EQ(gw.overlapped(), 0);
  // All 60 exchanges shared one connection.
  EXPECT_EQ(gw.accepted(), 1);
}

// A Close queued behind exchanges waits for them; nothing is cut off.
TEST(RtuTcpTransport, CloseWaitsForTheExchangeInProgress) {
  // The answer takes 200 ms, leaving time for Close to be queued behind the read.
  FakeGateway gw([](const V& req, int) { return Reply{{Chunk{200ms, registersAnswer(req)}}}; });
  asio::io_context io;
  auto handler = NewRTUTCPClientHandler(io, gw.address());
  handler->IdleTimeout = 0s;
  handler->SlaveId = 1;
  Client client = NewClient(handler);
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Spawned first, so it takes the serial queue before Close does.
        Response r = co_await client.ReadHoldingRegisters(0, 1);
        order.push_back(r.ok() ? "read ok" : "read failed: " + r.err->Text());
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await handler->Close();
        order.push_back(r ? "closed" : "close failed");
        io.stop();
      },
      asio::detached);
  io.run_for(10s);
  // The read finished successfully before Close completed.
  EXPECT_EQ(order, (std::vector<std::string>{"read ok", "closed"}));
  EXPECT_FALSE(handler->Connected());
}

TEST(RtuTcpTransport, SteadyStateExchangesDoNotAllocate) {
  FakeGateway gw([](const V& req, int) { return now(registersAnswer(req)); });
  asio::io_context io;
  auto handler = NewRTUTCPClientHandler(io, gw.address());
  handler->SlaveId = 1;
  // A long idle timeout keeps the connection open through the measurement.
  handler->IdleTimeout = 60s;
  Client client = NewClient(handler);
  std::FILE* traces = std::tmpfile();
  ASSERT_NE(traces, nullptr);
  long plain = -1, traced = -1;
  int good = 0;
  auto measure = [&](long& allocations) -> asio::awaitable<void> {
    // Warm-up exchanges are not counted, so buffers and the connection are in place before
    // counting starts.
    for (int i = 0; i < 20; ++i) good += (co_await client.ReadHoldingRegisters(0, 10)).ok();
    tlAllocations = 0;
    tlCounting = true;
    // Only the 200 exchanges between these two flag changes are counted.
    for (int i = 0; i < 200; ++i) good += (co_await client.ReadHoldingRegisters(0, 10)).ok();
    tlCounting = false;
    allocations = tlAllocations;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await measure(plain);
        // The second round runs with a trace logger writing to a temporary file.
        handler->Logger = NewHostLineLogger(gw.address(), traces);
        co_await measure(traced);
        io.stop();
      },
      asio::detached);
  io.run_for(20s);
  // 440 = 2 rounds of 20 warm-up plus 200 counted exchanges.
  EXPECT_EQ(good, 440);
  EXPECT_EQ(plain, 0) << "heap allocations in 200 exchanges";
  EXPECT_EQ(traced, 0) << "heap allocations in 200 traced exchanges";
  std::fclose(traces);
}

TEST(TraceLine, Format) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // -1 lets mktime work out daylight saving itself.
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FormatTraceLine("host=127.0.0.1:502", t, "modbus: sending 01 03"),
            "host=127.0.0.1:5022024/01/02 03:04:05 modbus: sending 01 03\n");
  // A text already ending in a newline gets no second one.
  EXPECT_EQ(FormatTraceLine("host=[::1]:502", t, "modbus: received 01\n"),
            "host=[::1]:5022024/01/02 03:04:05 modbus: received 01\n");

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  auto logger = NewHostLineLogger("10.0.0.7:502", f);
  logger->Output("modbus: sending 01 03");
  logger->Output("modbus: received 01 83 02 c0 f1\n");
  std::rewind(f);
  std::string out(4096, '\0');
  // Reads back what the logger wrote, up to 4096 bytes.
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";
  EXPECT_TRUE(std::regex_match(out, std::regex("host=10\\.0\\.0\\.7:502" + stamp + " modbus: sending 01 03\n" +
                                               "host=10\\.0\\.0\\.7:502" + stamp +
                                               " modbus: received 01 83 02 c0 f1\n")))
      << out;
}

// Traces on standard output are gathered and written by a thread of their own:
// lines from several connections' threads come out whole, in each one's order,
// however many pile up, and a lone line still comes out soon after.
TEST(TraceLines, StandardOutputGetsWholeLinesSoon) {
  int fds[2];
  // Standard output is redirected into this pipe; the saved descriptor restores it later.
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::string got;
  std::mutex gotMu;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      // Reads until every write end is closed, which happens when standard output is restored
      // below.
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      std::scoped_lock lk(gotMu);
      got.append(buf, static_cast<size_t>(n));
    }
  });
  auto linesSoFar = [&] {
    std::scoped_lock lk(gotMu);
    return std::count(got.begin(), got.end(), '\n');
  };
  auto waitLines = [&](long n) {
    // Polls every 10 ms for up to 500 rounds, about 5 s, then returns whatever count it has.
    for (int i = 0; i < 500 && linesSoFar() < n; ++i) std::this_thread::sleep_for(10ms);
    return linesSoFar();
  };

  // Each line is roughly 100 bytes, so 6000 lines come to about 600 KB.
  constexpr int kThreads = 2, kLines = 3000;  // ~600 KB: many times the gathering size
  const std::string pad(60, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      auto logger = NewHostLineLogger("gw" + std::to_string(t) + ":502", stdout);
      for (int i = 0; i < kLines; ++i) logger->Output("modbus: sending " + std::to_string(i) + " " + pad);
    });
  for (auto& w : writers) w.join();
  const long all = waitLines(kThreads * kLines);
  // A single line written after the flood must still appear without any further output to push it
  // out.
  NewHostLineLogger("late:502", stdout)->Output("modbus: received 01");
  const long withLate = waitLines(all + 1);

  ::dup2(saved, STDOUT_FILENO);  // the pipe's last writer is gone: the reader ends
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  EXPECT_EQ(all, kThreads * kLines);
  EXPECT_EQ(withLate, all + 1);
  // next[t] holds the next line number expected from writer t.
  std::vector<int> next(kThreads, 0);
  std::istringstream in(got);
  const std::regex shape(R"(host=gw(\d):502\d{4}/\d\d/\d\d \d\d:\d\d:\d\d modbus: sending (\d+) x{60})");
  std::string line;
  int bad = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    // The late line has its own shape and is checked separately at the end.
    if (line.rfind("host=late:502", 0) == 0) continue;
    if (!std::regex_match(line, m, shape)) {
      // Only the first two malformed lines are reported, to keep the output short.
      if (++bad < 3) ADD_FAILURE() << "not a whole line: " << line;
      continue;
    }
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "out of order for gw" << t;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_NE(got.find("host=late:502"), std::string::npos);
}

// The daemon ends with quick_exit or exit right after its last exchanges:
// traces still gathering for standard output are written, not lost with the
// process.
TEST(TraceLinesDeathTest, PendingLinesAreWrittenAtExit) {
  // The threadsafe style runs the test binary again in the child, so the child starts with no
  // leftover threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*end)(int);
  } cases[] = {{"quick_exit", [](int s) { std::quick_exit(s); }}, {"exit", [](int s) { std::exit(s); }}};
  for (const auto& c : cases) {
    // The same path in the child, which runs this test again from its start.
    const auto path = std::filesystem::temp_directory_path() / (std::string("mrt-exit-traces-") + c.name + ".out");
    std::filesystem::remove(path);
    // The child sends standard output to the file, writes one line and ends at once with the
    // case's exit function.
    EXPECT_EXIT(
        {
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          ::dup2(fd, STDOUT_FILENO);
          NewHostLineLogger("last:502", stdout)->Output("modbus: sending 01 06 00 00 00 07");
          c.end(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
    std::ifstream in(path);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line was written before the child's process ended, so it is in the file.
    EXPECT_NE(out.find("host=last:502"), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("modbus: sending 01 06 00 00 00 07\n"), std::string::npos) << c.name;
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace modbus
