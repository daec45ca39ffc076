// The commissioning probe against pymodbus, an independent RTU-over-TCP slave,
// and `modbus_rtutcp probe` as a process: exit status, JSON, Ctrl-C.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/modbus_rtutcp/probe_config.h"
#include "cmd/modbus_rtutcp/probe_limits.h"
#include "cmd/modbus_rtutcp/probe_scan.h"
#include "tests/support/process.h"
#include "tools/gateway_sim/simulator.h"

namespace {

using namespace std::chrono_literals;
using namespace probe;

// Like the Modbus fixture, one pymodbus slave serves the whole suite. Here the tables have 200
// entries and the slave answers identification with the three given objects.
class PymodbusProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = testsupport::FreeLoopbackPort();
    log_ = ::testing::TempDir() + "pymodbus_probe_" + std::to_string(::getpid()) + ".log";
    server_ = new testsupport::ScopedProcess(
        {"/usr/bin/python3", std::string(MRT_TEST_SUPPORT_DIR) + "/pymodbus_rtu_server.py", "--port",
         std::to_string(port_), "--slaves", "1,2", "--size", "200", "--identity", "pymodbus,PM-RTU,3.0"},
        log_);
    ready_ = testsupport::WaitForTcpAccept("127.0.0.1", port_, 20s, server_->pid());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "pymodbus slave did not accept connections; see " << log_; }

  static std::string Address() { return "127.0.0.1:" + std::to_string(port_); }
  static LineOptions Options() { return {Address(), 300ms, 1ms, 1ms, nullptr}; }

  static inline uint16_t port_ = 0;
  static inline std::string log_;
  static inline testsupport::ScopedProcess* server_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(PymodbusProbe, ScanFindsItsSlavesAndTheirIdentification) {
  Line line(Options());
  // Four unit ids are scanned, and the report has one entry per id in the order given.
  ScanReport r = Scan(line, {1, 2, 3, 4});
  ASSERT_EQ(r.units.size(), 4u);
  for (int i : {0, 1}) {
    const UnitScan& u = r.units[static_cast<size_t>(i)];
    SCOPED_TRACE(int(u.unit));
    EXPECT_EQ(u.state, UnitScan::State::Answers);
    EXPECT_EQ(u.times.size(), static_cast<size_t>(kTimingReads));
    EXPECT_EQ(u.ident, UnitScan::Ident::Objects) << u.identError;
    // Object ids 0, 1 and 2 carry the three comma-separated parts of the --identity argument.
    EXPECT_EQ(u.objects,
              (std::vector<std::pair<uint8_t, std::string>>{{0, "pymodbus"}, {1, "PM-RTU"}, {2, "3.0"}}));
  }
  // pymodbus does not answer ids it does not serve: silent, as on a serial line.
  EXPECT_EQ(r.units[2].state, UnitScan::State::Silent);
  EXPECT_EQ(r.units[3].state, UnitScan::State::Silent);
}

TEST_F(PymodbusProbe, LimitsAtTheEndOfItsTables) {
  Line line(Options());
  LimitsReport r = Limits(line, 1, 3, 190, 20);
  // Of the 20 addresses from 190, those from 200 up lie past the 200-entry table. That leaves a
  // readable run of 10 starting at 190, and a block of those 10 is accepted.
  EXPECT_EQ(r.holes(), (std::vector<int64_t>{200, 201, 202, 203, 204, 205, 206, 207, 208, 209}));
  EXPECT_EQ(r.runStart, 190);
  EXPECT_EQ(r.runLength, 10);
  EXPECT_TRUE(r.block.wholeAccepted());
  EXPECT_EQ(r.block.largest, 10);

  // pymodbus takes the protocol's largest reads.
  r = Limits(line, 2, 4, 0, 150);
  EXPECT_TRUE(r.holes().empty());
  EXPECT_EQ(r.block.largest, 125);
  // With 1 as the second argument the whole span of 200 is accepted in one block.
  r = Limits(line, 2, 1, 0, 200);
  EXPECT_EQ(r.block.largest, 200);
}

TEST_F(PymodbusProbe, AConfigurationOfItsTablesPasses) {
  // Holding registers hold s*1000+i, input registers s*1000+500+i, every third
  // coil and every odd discrete input is on.
  const std::string tags = R"([
      {"id":"h0","offset":0,"area":3,"dataType":"Int16BE"},
      {"id":"h1","offset":1,"area":3,"dataType":"Int16BE"},
      {"id":"u32","offset":4,"area":3,"dataType":"UInt32BE"},
      {"id":"in","offset":7,"area":4,"dataType":"UInt16BE"},
      {"id":"c0","offset":0,"area":1,"dataType":"Boolean"},
      {"id":"c3","offset":3,"area":1,"dataType":"Boolean"},
      {"id":"d1","offset":1,"area":2,"dataType":"Boolean"}])";
  // Builds one configuration with two devices on units 1 and 2. extraTag is appended to the
  // settings of device "two" only, so a bad tag can be confined to that device.
  auto document = [&](const std::string& extraTag) {
    return fmt::format(R"({{"id":"pym","device":{{"settings":{{"ip":"127.0.0.1","port":{},"timeout":1}}}},
        "tables":[{{"id":"t","device":{{"tags":{}}},"devices":[
          {{"id":"one","device":{{"settings":{{"unit":1}}}}}},
          {{"id":"two","device":{{"settings":{{"unit":2}}{}}}}}]}}]}})",
                       port_, tags, extraTag);
  };
  // For unit 2, h1 reads 2000+1 and "in" reads 2000+500+7. Coil 3 is a multiple of three, so it is
  // on.
  ConfigReport r = ProbeConfig(document(""), {});
  EXPECT_TRUE(r.agrees()) << ConfigText(r);
  ASSERT_EQ(r.devices.size(), 2u);
  for (const TagProbe& t : r.devices[1].tags) {
    if (t.tag.ID == "h1") {
      EXPECT_EQ(t.singleValue, "2001");
    } else if (t.tag.ID == "in") {
      EXPECT_EQ(t.singleValue, "2507");
    } else if (t.tag.ID == "c3") {
      EXPECT_EQ(t.singleValue, "1");
    }
  }

  // A tag past the end of the table answers exception 2 alone, and its block is refused.
  r = ProbeConfig(document(R"(,"tags":[{"id":"past","offset":250,"area":3,"dataType":"Int16BE"}])"), {});
  EXPECT_FALSE(r.agrees());
  EXPECT_TRUE(r.devices[0].agrees());
  std::string findings;
  for (const Finding& f : r.devices[1].findings) findings += f.what + "\n";
  EXPECT_NE(findings.find("tag past: holding register 250 answers exception 2 (illegal data address) read alone"),
            std::string::npos)
      << findings;
}

// `modbus_rtutcp probe ...` as a child process, its standard output in a file.
struct Child {
  pid_t pid = -1;
  std::string out;
};

// In the child, stdout goes to the file and stderr to /dev/null before the daemon is executed with
// "probe" and the arguments. _exit(127) ends a child whose execv failed without running the copied
// parent's exit handlers. A failed fork leaves pid at -1.
Child Spawn(const std::vector<std::string>& args, const std::string& outFile) {
  Child c;
  c.out = outFile;
  c.pid = ::fork();
  if (c.pid == 0) {
    int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    int nul = ::open("/dev/null", O_WRONLY);
    ::dup2(nul, 2);
    std::vector<char*> argv;
    std::vector<std::string> all = {MRT_DAEMON_PATH, "probe"};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return c;
}

// The exit status, or -1 when the child did not end within `limit` (it is killed then).
int Wait(const Child& c, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, &status, 0);
  return -1;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Scans 30 units with a 5 s time-out against a simulated gateway where only unit 1 has data.
TEST(ProbeProcess, CtrlCPrintsWhatWasFoundSoFar) {
  sim::Simulator sim;
  auto port = sim.AddGateway();
  ASSERT_TRUE(port);
  sim.Set(*port, 1, sim::Table::Holding, 0, {5});
  const std::string out = ::testing::TempDir() + "probe_ctrl_c_" + std::to_string(::getpid()) + ".txt";
  Child c = Spawn({"scan", "127.0.0.1:" + std::to_string(*port), "--units", "1-30", "--timeout", "5000"}, out);
  // Unit 1 done (7 requests), the time-out of unit 2 running.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (sim.Stats(*port).requests < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // Unit 1 takes 7 requests, so an 8th means unit 2's first request is waiting out its time-out
  // when the interrupt arrives.
  ASSERT_GE(sim.Stats(*port).requests, 8u);
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(c.pid, SIGINT);
  // 130 is the exit status for an interrupt, 128 plus SIGINT (2).
  EXPECT_EQ(Wait(c, 4s), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // well within unit 2's time-out
  const std::string text = Read(out);
  EXPECT_NE(text.find("1 of 30 units scanned (interrupted): 1 answer"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  1     registers"), std::string::npos) << text;
}

TEST(ProbeProcess, ConfigExitStatusAndJson) {
  sim::Simulator sim;
  auto port = sim.AddGateway();
  ASSERT_TRUE(port);
  sim.Set(*port, 1, sim::Table::Holding, 0, {1, 2, 3, 4});
  sim.Set(*port, 2, sim::Table::Holding, 0, {1, 2, 3, 4});
  sim::Quirks zeros;
  zeros.zero_every_second = true;
  // Unit 2 gets the zero_every_second quirk, so its second register reads 0 in a block read but
  // its real value, 2, when read alone.
  sim.SetQuirks(*port, 2, zeros);
  auto write = [&](int unit) {
    const std::string path = ::testing::TempDir() + fmt::format("probe_config_{}_{}.json", ::getpid(), unit);
    std::ofstream(path) << fmt::format(
        R"({{"id":"c","device":{{"settings":{{"ip":"127.0.0.1","port":{},"unit":{}}}}},"tables":[{{"id":"t",
        "device":{{"tags":[{{"id":"a","offset":0,"area":3,"dataType":"Int16BE"}},{{"id":"b","offset":1,"area":3,"dataType":"Int16BE"}}]}},
        "devices":[{{"id":"d"}}]}}]}})",
        *port, unit);
    return path;
  };
  const std::string out = ::testing::TempDir() + "probe_config_out_" + std::to_string(::getpid()) + ".txt";
  // Exit status 0 means every device agreed, and 1 below means at least one did not.
  EXPECT_EQ(Wait(Spawn({"config", write(1)}, out), 20s), 0) << Read(out);
  EXPECT_NE(Read(out).find("ok: 1 of 1 device agree"), std::string::npos) << Read(out);

  EXPECT_EQ(Wait(Spawn({"config", write(2), "--json"}, out), 20s), 1) << Read(out);
  auto j = nlohmann::json::parse(Read(out));
  EXPECT_FALSE(j["agrees"].get<bool>());
  EXPECT_EQ(j["devices"][0]["tags"][1]["state"], "DIFFERS");
  EXPECT_EQ(j["devices"][0]["tags"][1]["block"], "0");
  // Tag b reads "0" in the block and "2" alone, the difference the quirk introduces.
  EXPECT_EQ(j["devices"][0]["tags"][1]["alone"], "2");
}

}  // namespace
