// The Modbus stack against pymodbus, an independent RTU-over-TCP slave.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/blocking_client.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using V = std::vector<uint8_t>;
using modbus::BlockingClient;
using modbus::Response;

// A fixture that shares one pymodbus slave across the whole suite. It is started once before the
// first test and serves slave ids 1 and 2, each with tables of 2000 entries. It is stopped after
// the last test, so tests see each other's writes.
class PymodbusSlave : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = testsupport::FreeLoopbackPort();
    // The pid in the log name keeps runs in separate processes from writing into the same file.
    log_ = ::testing::TempDir() + "pymodbus_" + std::to_string(::getpid()) + ".log";
    server_ = new testsupport::ScopedProcess(
        {"/usr/bin/python3", std::string(MRT_TEST_SUPPORT_DIR) + "/pymodbus_rtu_server.py", "--port",
         std::to_string(port_), "--slaves", "1,2", "--size", "2000"},
        log_);
    // The outcome is stored rather than asserted here, and SetUp checks it before every test. That
    // way each test fails with the log path instead of running against a dead server.
    ready_ = testsupport::WaitForTcpAccept("127.0.0.1", port_, 20s, server_->pid());
  }
  static void TearDownTestSuite() {
    delete server_;  // stops the server by its PID
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "pymodbus slave did not accept connections; see " << log_;
  }

  // Each call builds a new client addressed to slave 1. The default 3 s time-out is lowered by the
  // unknown-slave test so that its expected time-out stays short.
  static std::unique_ptr<BlockingClient> client(std::chrono::milliseconds timeout = 3000ms) {
    BlockingClient::Options o;
    o.Timeout = timeout;
    o.IdleTimeout = 0s;
    o.SlaveId = 1;
    return std::make_unique<BlockingClient>("127.0.0.1:" + std::to_string(port_), o);
  }

  // Packs each int as a big-endian 16-bit word, high byte first. For example, 1000 (0x03E8)
  // becomes 0x03, 0xE8. Bits above 16 are dropped by the casts.
  static V words(std::initializer_list<int> w) {
    V out;
    for (int x : w) {
      out.push_back(static_cast<uint8_t>(x >> 8));
      out.push_back(static_cast<uint8_t>(x));
    }
    return out;
  }

  // The streamed text is only evaluated when the expectation fails, so err is read only for failed
  // responses. The data is returned either way, so the comparison that follows also reports the
  // mismatch.
  static V ok(const Response& r) {
    EXPECT_TRUE(r.ok()) << r.err->Text();
    return r.data.ToVector();
  }

  static inline uint16_t port_ = 0;
  static inline std::string log_;
  static inline testsupport::ScopedProcess* server_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(PymodbusSlave, ReadsOfAllFourTables) {
  auto c = client();
  // Coils 0, 3, 6 and 9 are on. Bits 0, 3 and 6 of the first byte give 0x49, and coil 9 is bit 1
  // of the second byte, giving 0x02.
  EXPECT_EQ(ok(c->ReadCoils(0, 10)), (V{0x49, 0x02}));           // every third coil on
  // Inputs 1, 3, 5 and 7 set bits 1, 3, 5 and 7 (0xAA), and input 9 sets bit 1 of the second byte.
  EXPECT_EQ(ok(c->ReadDiscreteInputs(0, 10)), (V{0xAA, 0x02}));  // every odd input on
  EXPECT_EQ(ok(c->ReadHoldingRegisters(0, 3)), words({1000, 1001, 1002}));
  // Input registers hold slave*1000+500+i, so register 5 of slave 1 reads 1505.
  EXPECT_EQ(ok(c->ReadInputRegisters(5, 2)), words({1505, 1506}));

  // The largest answers: 255-byte frames.
  const V regs = ok(c->ReadHoldingRegisters(1000, 125));
  ASSERT_EQ(regs.size(), 250u);
  // The last of the 125 registers is address 1124, which holds 1000+1124 = 2124.
  EXPECT_EQ(regs[248] << 8 | regs[249], 1000 + 1000 + 124);
  // 2000 coils packed eight to a byte make 250 bytes.
  EXPECT_EQ(ok(c->ReadCoils(0, 2000)).size(), 250u);

  // Several slaves behind one connection.
  c->SetSlaveId(2);
  // Slave 2's registers start at 2000. Switching back then shows that the slave id is taken per
  // request over the same connection.
  EXPECT_EQ(ok(c->ReadHoldingRegisters(0, 1)), words({2000}));
  c->SetSlaveId(1);
  EXPECT_EQ(ok(c->ReadHoldingRegisters(0, 1)), words({1000}));
}

TEST_F(PymodbusSlave, WritesOfCoilsAndRegisters) {
  auto c = client();
  EXPECT_EQ(ok(c->WriteSingleCoil(1, 0xFF00)), (V{0xFF, 0x00}));
  EXPECT_EQ(ok(c->WriteSingleCoil(0, 0x0000)), (V{0x00, 0x00}));
  // Coil 0 is now off and coil 1 on, coil 2 stays off and coil 3 stays on, so bits 1 and 3 give
  // 0x0A.
  EXPECT_EQ(ok(c->ReadCoils(0, 4)), (V{0x0A}));  // coil 1 on, coil 0 off, coil 3 as before

  EXPECT_EQ(ok(c->WriteSingleRegister(100, 0xBEEF)), (V{0xBE, 0xEF}));
  EXPECT_EQ(ok(c->ReadHoldingRegisters(100, 1)), (V{0xBE, 0xEF}));

  const V coils = {0xCD, 0x01};
  // The answer is the quantity 10 as a big-endian word. The second data byte carries only coils 8
  // and 9.
  EXPECT_EQ(ok(c->WriteMultipleCoils(200, 10, coils)), (V{0x00, 0x0A}));
  EXPECT_EQ(ok(c->ReadCoils(200, 10)), coils);

  const V regs = words({7, 8, 9});
  EXPECT_EQ(ok(c->WriteMultipleRegisters(300, 3, regs)), (V{0x00, 0x03}));
  EXPECT_EQ(ok(c->ReadHoldingRegisters(300, 3)), regs);

  // The functions without a caller in the driver work against a real slave too.
  EXPECT_EQ(ok(c->MaskWriteRegister(400, 0x00F2, 0x0025)), words({0x00F2, 0x0025}));
  // Reads 300..301, which still hold 7 and 8 from the write above, while writing 42 to 500. This
  // relies on the order of steps within this test.
  EXPECT_EQ(ok(c->ReadWriteMultipleRegisters(300, 2, 500, 1, words({42}))), words({7, 8}));
  EXPECT_EQ(ok(c->ReadHoldingRegisters(500, 1)), words({42}));
  EXPECT_EQ(ok(c->ReadFIFOQueue(0)), V{});
}

TEST_F(PymodbusSlave, ExceptionAnswer) {
  auto c = client();
  // Addresses run 0..1999, so two registers from 1999 would need address 2000.
  Response r = c->ReadHoldingRegisters(1999, 2);  // runs past the end of the table
  ASSERT_FALSE(r.ok());
  // Function 131 is 0x83: read holding registers (3) with the exception bit 0x80 set.
  EXPECT_EQ(r.err->Text(), "modbus: exception '2' (illegal data address), function '131'");
  ASSERT_NE(r.err->AsModbus(), nullptr);
  EXPECT_EQ(r.err->AsModbus()->exception_code, 2);
  // The connection stays usable.
  EXPECT_EQ(ok(c->ReadHoldingRegisters(0, 1)), words({1000}));
}

TEST_F(PymodbusSlave, UnknownSlaveTimesOutAndTheConnectionRecovers) {
  auto c = client(500ms);
  c->SetSlaveId(9);  // pymodbus does not answer slaves it does not serve
  Response r = c->ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(r.ok());
  // With no answer, the request ends after the 500 ms time-out given to this client.
  EXPECT_NE(r.err->Text().find("i/o timeout"), std::string::npos) << r.err->Text();
  c->SetSlaveId(1);
  EXPECT_EQ(ok(c->ReadHoldingRegisters(0, 1)), words({1000}));
}

}  // namespace
