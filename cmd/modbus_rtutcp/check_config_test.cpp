/*
 * Tests the configuration dry run by feeding JSON documents to CheckConfig and CheckConfigCommand
 * and searching the captured output for expected phrases. Capture gives each call two in-memory
 * stdio streams and collects what was written once they are closed. It squeezes runs of spaces in
 * standard output so that table column widths do not matter. Doc builds a one-table document from
 * tag, device and table-settings fragments, and DemoDocument loads the demo file relative to the
 * working directory with its port placeholder filled in. The command tests use a fixture that
 * writes a valid document into a per-test temporary directory and removes that directory
 * afterwards.
 */
#include "cmd/modbus_rtutcp/check_config.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace cmd {
namespace {

// Result of one captured call: its return value and the text it wrote to each stream.
struct Outcome {
  int status = -1;
  std::string out;  // runs of spaces squeezed to one, so that tests do not depend on column widths
  std::string err;
};

// Replaces each run of two or more spaces with a single space and keeps single spaces, tabs and
// newlines, so "a   b\n  c" becomes "a b\n c".
std::string Squeeze(const std::string& s) { return std::regex_replace(s, std::regex(" {2,}"), " "); }

// Runs `f(out, err)` with two in-memory streams.
template <typename F>
Outcome Capture(F f) {
  // open_memstream allocates and grows these buffers itself, and the pointer and length are only
  // final after the stream is flushed or closed.
  char* obuf = nullptr;
  char* ebuf = nullptr;
  size_t olen = 0, elen = 0;
  std::FILE* out = open_memstream(&obuf, &olen);
  std::FILE* err = open_memstream(&ebuf, &elen);
  Outcome r;
  r.status = f(out, err);
  // Both streams are closed before their buffers are read, so the buffers hold everything written;
  // the buffers are then copied and released with free, as open_memstream requires.
  std::fclose(out);
  std::fclose(err);
  r.out = Squeeze(std::string(obuf, olen));
  // Standard error is kept verbatim, unlike standard output.
  r.err = std::string(ebuf, elen);
  std::free(obuf);
  std::free(ebuf);
  return r;
}

// The default keys are value-initialised, and the error stream is discarded, so tests of
// CheckConfig look only at standard output.
Outcome Check(const std::string& doc, services::BootstrapDriverKeys keys = {}) {
  return Capture([&](std::FILE* out, std::FILE*) { return CheckConfig(doc, out, keys); });
}

std::string DemoDocument() {
  // The path is relative, so the test must run from the directory that holds demo/. A failed read
  // is reported together with the current directory, but the function still returns the empty
  // text.
  std::ifstream in("demo/driver-config.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string doc = ss.str();
  EXPECT_FALSE(doc.empty()) << "demo/driver-config.json not found from " << std::filesystem::current_path();
  // The demo script fills in the simulator's port.
  return std::regex_replace(doc, std::regex("@GATEWAY_PORT@"), "5020");
}

// One table "t" whose tags are `tags` (a JSON list) and whose devices are `devices`.
std::string Doc(const std::string& tags, const std::string& devices = R"([{"id": "d1"}])",
                const std::string& tableSettings = "{}") {
  // Example: Doc("[]") yields {"tables": [{"id": "t", "device": {"settings": {}, "tags": []},
  // "devices": [{"id": "d1"}]}]}.
  return R"({"tables": [{"id": "t", "device": {"settings": )" + tableSettings + R"(, "tags": )" + tags +
         R"(}, "devices": )" + devices + "}]}";
}

// Each expected fragment only has to appear somewhere in the squeezed output, so the order of the
// fragments is not checked. Fragments that start with a space are indented device lines.
TEST(CheckConfig, DemoDocumentShowsEveryDeviceAndItsReads) {
  Outcome r = Check(DemoDocument());
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* want : {
           "meter/meter-1\n ip 127.0.0.1 port 5020 unit 1 interval 2s timeout 3s sleep 5ms delay 1ms idle 30s\n"
           " autoAddr false overWrite false singleRegisterRead false\n",
           // Different data types are never read together, even when adjacent.
           " 3 holding registers 0 4 FloatBE voltage current\n",
           " 3 holding registers 4 2 UInt32BE energy\n",
           " energy 3 holding registers 4 4 UInt32BE 2 -\n",
           "plc/plc-1\n ip 127.0.0.1 port 5020 unit 2 ",
           " 1 coils 0 2 Boolean running alarm\n",
           " 3 holding registers 10 1 Int16BE speed\n",
           " commands: set speed (1 op)\n",
           "sensor/sensor-1\n",
           " 2 discrete inputs 1 1 Boolean door\n",
           " 127.0.0.1:5020 3 8 40ms 2s\n",
           "ok: 3 devices (3 polled), 10 tags, 8 read requests per round, 1 gateway, 0 errors, 0 warnings\n",
       })
    EXPECT_NE(r.out.find(want), std::string::npos) << "missing: " << want << "\n" << r.out;
  // The demo document must produce no error line at all, not only a zero status.
  EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;
}

// One malformed or borderline document. Each string in want must appear in standard output, and
// status defaults to 1 for documents that must be refused.
struct Broken {
  const char* name;
  std::string doc;
  std::vector<std::string> want;  // each appears in the output
  int status = 1;
};

TEST(CheckConfig, BrokenDocumentsNameTheKey) {
  const std::string oneDevice = R"([{"id": "d1"}])";
  // The last cases expect status 0: the documents are accepted with warnings only.
  const std::vector<Broken> cases = {
      {"not JSON", R"({"tables": [)", {"error: json: ", "the daemon refuses this document", "FAILED: 0 devices"}},
      {"root is a list", "[]", {R"x(error: json: cannot unmarshal array into field "(root)" of type object)x"}},
      {"tables is not a list", R"({"tables": {"id": "t"}})",
       {R"(error: json: cannot unmarshal object into field "tables" of type array)"}},
      {"wrong type names its key path",
       R"({"tables": [{"id": "t", "devices": [{"id": "d", "device": {"settings": {"port": "502"}}}]}]})",
       {R"(into field "tables[0].devices[0].device.settings.port" of type int64)"}},
      {"every wrong type is reported, not only the first",
       R"({"tables": [{"id": "t", "device": {"tags": [{"id": "a", "offset": "1"}, {"id": "b", "area": 1.5}]},
           "devices": [{"id": "d", "device": {"settings": {"timeout": 1.5}}}, {"id": 7}]}]})",
       {R"("tables[0].device.tags[0].offset")", R"("tables[0].device.tags[1].area")",
        R"("tables[0].devices[0].device.settings.timeout")", R"("tables[0].devices[1].id")", "4 errors"}},
      {"an interval past a year",
       R"({"tables": [{"id": "t", "devices": [{"id": "d", "device": {"settings": {"interval": 1e17}}}]}]})",
       {R"(into field "tables[0].devices[0].device.settings.interval" of type poll interval of at most)"}},
      {"unknown data type, reported once for a table's devices",
       Doc(R"([{"id": "a", "area": 3, "dataType": "Float32"}])", R"([{"id": "d1"}, {"id": "d2"}])"),
       {R"(error: tables[0].device.tags[0].dataType: unknown data type "Float32")", "(t/d1 and 1 more device)",
        "1 error,"}},
      {"data type names keep their letter case", Doc(R"([{"id": "a", "area": 3, "dataType": "int16be"}])"),
       {R"(unknown data type "int16be")"}},
      {"area outside 1..4", Doc(R"([{"id": "a", "area": 5, "dataType": "Int16BE"}])"),
       {"error: tables[0].device.tags[0].area: area 5 is not 1 (coils)", " a 5 (invalid) 0 0 Int16BE 1 -"}},
      {"float on one register", Doc(R"([{"id": "a", "area": 3, "dataType": "FloatBE", "length": 1}])"),
       {R"(tables[0].device.tags[0].length: FloatBE needs 4 bytes, 1 register gives 2: set "length": 2)"}},
      {"64-bit integer without length", Doc(R"([{"id": "a", "area": 4, "dataType": "Int64BE"}])"),
       {R"(Int64BE needs 8 bytes, 1 register gives 2: set "length": 4)"}},
      {"swapped double needs exactly four registers",
       Doc(R"([{"id": "a", "area": 3, "dataType": "DoubleBE-", "length": 5}])"),
       {R"(DoubleBE- needs exactly 8 bytes, 5 registers give 10: set "length": 4)"}},
      {"16-bit value on a coil", Doc(R"([{"id": "a", "area": 1, "dataType": "Int16BE"}])"),
       {R"(Int16BE needs 2 bytes, 1 coil gives 1: set "length": 2)"}},
      {"negative length", Doc(R"([{"id": "a", "area": 3, "dataType": "String", "length": -2}])"),
       {"tags[0].length: length -2 is outside 1..65536"}},
      {"bit index past the tag", Doc(R"([{"id": "a", "area": 3, "dataType": "UInt16BE", "index": 16}])"),
       {"tags[0].index: index 16 is not a bit of the tag's 2 bytes (0..15)"}},
      {"negative bit index", Doc(R"([{"id": "a", "area": 3, "dataType": "UInt16BE", "index": -1}])"),
       {"tags[0].index: index -1 is not a bit"}},
      {"0-based offset in automatic address mode",
       Doc(R"([{"id": "a", "area": 3, "dataType": "Int16BE", "offset": 0}])", oneDevice, R"({"autoAddr": true})"),
       {"tags[0].offset: address -1 is outside 0..65535 (autoAddr is on", " a 3 holding registers 0 -1 Int16BE"}},
      {"address past 65535", Doc(R"([{"id": "a", "area": 3, "dataType": "FloatBE", "offset": 65535}])"),
       {"tags[0].offset: address 65536 is outside 0..65535"}},
      {"tag longer than one read", Doc(R"([{"id": "a", "area": 3, "dataType": "String", "length": 126}])"),
       {"tags[0].length: 126 registers do not fit in one read request (at most 125)"}},
      {"absurd numbers are reported, not overflowed",
       Doc(R"([{"id": "a", "area": 3, "dataType": "DoubleBE-", "offset": 9223372036854775807, "length": 9223372036854775807}])",
           R"([{"id": "d1", "device": {"settings": {"sleep": 9223372036854775807, "interval": 1}}}])",
           R"({"singleRegisterRead": true})"),
       {"tags[0].offset: address 9223372036854775807 is outside 0..65535",
        "tags[0].length: length 9223372036854775807 is outside 1..65536", "polls will fall behind"}},
      {"device tag overrides the table's and is the one checked",
       Doc(R"([{"id": "a", "area": 3, "dataType": "Int16BE"}])",
           R"([{"id": "d1", "device": {"tags": [{"id": "a", "area": 3, "dataType": "Bogus"}]}}])"),
       {R"(error: tables[0].devices[0].device.tags[0].dataType: unknown data type "Bogus")"}},
      {"unit that does not fit in a byte, at the level that gave it",
       Doc(R"([{"id": "a", "area": 3, "dataType": "Int16BE"}])", oneDevice, R"({"unit": 300})"),
       {"error: tables[0].device.settings.unit: unit 300 does not fit in one byte (0..255): requests would go to "
        "slave 44 (t/d1)"}},
      {"port out of range",
       Doc(R"([{"id": "a", "area": 3, "dataType": "Int16BE"}])",
           R"([{"id": "d1", "device": {"settings": {"port": 70000}}}])"),
       {"error: tables[0].devices[0].device.settings.port: port 70000 is outside 1..65535"}},
      {"setting given on the instance level",
       R"({"device": {"settings": {"port": -1}}, "tables": [{"id": "t", "device": {"tags": [{"id": "a", "area": 3, "dataType": "Int16BE"}]}, "devices": [{"id": "d1"}]}]})",
       {"error: device.settings.port: port -1 is outside 1..65535 (t/d1)"}},
      {"repeated device id", Doc(R"([{"id": "a", "area": 3, "dataType": "Int16BE"}])", R"([{"id": "d"}, {"id": "d"}])"),
       {R"(error: tables[0].devices[1].id: device id "d" repeats tables[0].devices[0] in table "t": only the last one)"}},
      {"repeated tag id",
       Doc(R"([{"id": "a", "area": 3, "dataType": "Int16BE"}, {"id": "a", "area": 3, "dataType": "Int16BE", "offset": 5}])"),
       {R"(error: tables[0].device.tags[1].id: tag id "a" repeats tables[0].device.tags[0]: only one of the two is read)"}},
      {"no tags: not polled, still a valid document", Doc("[]"),
       {"warning: tables[0].devices[0].device.tags: no tags: the device is not polled (t/d1)", " tags: none, not polled",
        "ok: 1 device (0 polled), 0 tags"},
       0},
      {"no devices at all", "{}", {"warning: tables: no devices: nothing to poll", "ok: 0 devices"}, 0},
  };
  for (const Broken& c : cases) {
    // SCOPED_TRACE labels every failure inside this loop iteration with the case name.
    SCOPED_TRACE(c.name);
    Outcome r = Check(c.doc);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << "missing: " << w << "\n" << r.out;
  }
}

TEST(CheckConfig, SingleRegisterModeCountsOneRequestPerRegister) {
  // FloatBE takes two registers and Int16BE one, so reading register by register costs 2 + 1 = 3
  // requests per poll.
  Outcome r = Check(Doc(R"([{"id": "a", "area": 3, "dataType": "FloatBE"}, {"id": "b", "area": 3, "dataType": "Int16BE", "offset": 2}])",
                    R"([{"id": "d1"}])", R"({"singleRegisterRead": true})"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" reads: register by register, 3 requests per poll\n"), std::string::npos) << r.out;
}

TEST(CheckConfig, BootstrapKeysFeedTheDefaults) {
  // The idle key is given as 0, and the expected line still shows idle 30s, the built-in value,
  // while the nonzero timeout and sleep replace the defaults. Delay, not given at all, keeps its
  // default too.
  Outcome r = Check(Doc(R"([{"id": "a", "area": 3, "dataType": "Int16BE"}])"), {.timeout = 20, .idle = 0, .sleep = 7});
  EXPECT_NE(r.out.find("defaults: ip 127.0.0.1 port 502 unit 1 interval 60s timeout 20s sleep 7ms delay 1ms idle 30s"),
            std::string::npos)
      << r.out;
  // The defaults reach a device that sets none of these keys itself.
  EXPECT_NE(r.out.find("t/d1\n ip 127.0.0.1 port 502 unit 1 interval 60s timeout 20s sleep 7ms"), std::string::npos)
      << r.out;
}

TEST(CheckConfig, GatewayWarnings) {
  // Two devices behind one gateway that disagree on their pause, and a round of
  // requests whose pauses alone outlast the poll interval.
  std::string tags = "[";
  // Twelve one-register tags 20 registers apart are not joined into one block, so each device
  // needs 12 reads. Both devices use the default gateway address, so one round has 24 requests.
  for (int i = 0; i < 12; ++i) tags += (i ? "," : "") + std::string(R"({"id": "t)") + std::to_string(i) +
                                       R"(", "area": 3, "dataType": "Int16BE", "offset": )" + std::to_string(i * 20) + "}";
  tags += "]";
  Outcome r = Check(Doc(tags, R"([{"id": "d1"}, {"id": "d2", "device": {"settings": {"sleep": 50}}}])",
                    R"({"interval": 1, "sleep": 40})"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("warning: devices disagree on sleep (40ms on t/d1, 50ms on t/d2): the connection uses the "
                       "settings of whichever device dials first (gateway 127.0.0.1:502)"),
            std::string::npos)
      << r.out;
  // 1080ms is 12 requests at d1's 40ms sleep plus 12 at d2's 50ms (480 + 600), which is longer
  // than the 1s interval.
  EXPECT_NE(r.out.find("warning: one round of 24 requests pauses at least 1080ms (sleep before every request), longer "
                       "than the shortest interval 1s: polls will fall behind (gateway 127.0.0.1:502)"),
            std::string::npos)
      << r.out;
}

// Each test gets its own directory with doc.json holding a valid one-tag document.
class CheckConfigCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique per test and per concurrent run,
    // so parallel runs do not share files.
    dir_ = std::filesystem::temp_directory_path() /
           ("check_config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    doc_ = (dir_ / "doc.json").string();
    // The temporary ofstream is flushed and closed at the end of this statement, before any test
    // reads the file.
    std::ofstream(doc_) << Doc(R"([{"id": "a", "area": 3, "dataType": "Int16BE"}])");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Outcome Command(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    // env is passed to CheckConfigCommand instead of the process environment, so the tests control
    // which driver keys it sees.
    return Capture([&](std::FILE* out, std::FILE* err) { return CheckConfigCommand(args, env, out, err); });
  }

  std::filesystem::path dir_;
  std::string doc_;
};

TEST_F(CheckConfigCommandTest, DriverKeysFromTheEnvironmentOrTheSettingsFile) {
  // An environment key alone sets sleep, while timeout keeps its default of 10s.
  Outcome r = Command({"--check-config", doc_}, {{"DRIVER.SLEEP", "9"}});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("timeout 10s sleep 9ms"), std::string::npos) << r.out;

  // With a settings file given through --config, its driver section sets timeout and delay, and
  // the environment's sleep still applies on top of it.
  std::ofstream(dir_ / "config.yaml") << "driver:\n  timeout: 7\n  delay: 300\n";
  // This call also exercises the --name=value form of --check-config.
  r = Command({"--check-config=" + doc_, "--config", dir_.string()}, {{"DRIVER.SLEEP", "9"}});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("timeout 7s sleep 9ms delay 300ms"), std::string::npos) << r.out;
}

TEST_F(CheckConfigCommandTest, BadCommandLinesAndMissingFiles) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Command-line mistakes exit with 2 and unreadable inputs with 1. Each message is looked for on
  // standard error, not standard output.
  const std::vector<Case> cases = {
      {{"--check-config"}, 2, "--check-config needs a value"},
      {{"--check-config", doc_, "--serviceId", "x"}, 2, "unknown argument --serviceId"},
      {{"--check-config", (dir_ / "missing.json").string()}, 1, "cannot read "},
      // The settings file must exist where --config points, as for the daemon.
      {{"--check-config", doc_, "--config", (dir_ / "nowhere").string()}, 1, "读取配置错误,"},
  };
  for (const Case& c : cases) {
    Outcome r = Command(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// WantsCheckConfig recognises the flag in its --flag=value form, but not when it comes after a
// "--" argument. An unrelated --config alone does not select the check.
TEST(CheckConfigArgs, OnlyTheCheckFlagSelectsTheCheck) {
  const char* a[] = {"modbus_rtutcp", "--config", "./etc/"};
  const char* b[] = {"modbus_rtutcp", "--check-config=x.json"};
  const char* c[] = {"modbus_rtutcp", "--", "--check-config", "x.json"};
  EXPECT_FALSE(WantsCheckConfig(3, const_cast<char**>(a)));
  EXPECT_TRUE(WantsCheckConfig(2, const_cast<char**>(b)));
  EXPECT_FALSE(WantsCheckConfig(4, const_cast<char**>(c)));
}

}  // namespace
}  // namespace cmd
