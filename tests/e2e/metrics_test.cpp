// The daemon's /metrics endpoint scraped during a run with real peers: one
// healthy gateway (one of its devices asks for an address that answers with an
// exception), one that refuses connections and one that never answers.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tools/gateway_sim/simulator.h"
#include "tools/manager/manager.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Child;
using Broker = testsupport::MosquittoBroker;
using testsupport::ReadAll;
using testsupport::WaitFor;
using testsupport::Workdir;

// Builds the daemon's YAML settings. pprof is enabled on pprof_port, which is where /metrics and
// /debug/pprof/vars are read later. The gRPC client points at the manager on manager_port with
// health retry 0. Logs are JSON at level 4, and publishing goes to the MQTT broker on mqtt_port.
std::string Settings(uint16_t manager_port, uint16_t mqtt_port, uint16_t pprof_port) {
  return "pprof:\n  enable: true\n  port: \"" + std::to_string(pprof_port) +
         "\"\nserviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: modbus\n"
         "driverGrpc:\n  host: 127.0.0.1\n  port: " +
         std::to_string(manager_port) +
         "\n  waitTime: 500ms\n  health:\n    requestTime: 2s\n    retry: 0\nlog:\n  level: 4\n  format: json\n"
         "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
         std::to_string(mqtt_port) + "\n    username: e2e\n    password: secret\n";
}

// t1: "good" on the healthy gateway, "refused" and "mute" on the dead ones;
// t2: "exc" on the healthy gateway, reading an address that answers exception 2.
std::string DriverConfig(uint16_t healthy, uint16_t refused, uint16_t mute) {
  // Table-level device settings for one gateway port: interval 0.2, timeout 1, unit 1. The
  // "refused" and "mute" entries in t1 give only a port of their own, so these values are what
  // they share with "good".
  auto settings = [](uint16_t port) {
    return R"({"ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"interval":0.2,"timeout":1,"unit":1})";
  };
  // t1 reads tag "speed" at offset 0, where the simulator holds 1500. t2 reads tag "bad" at offset
  // 50, which the test lists in the healthy gateway's exception_addresses. Both tags use area 3
  // and Int16BE.
  return R"({"id":"i1","tables":[{"id":"t1","device":{"tags":[
      {"id":"speed","offset":0,"area":3,"dataType":"Int16BE"}],"settings":)" +
         settings(healthy) + R"(},
      "devices":[{"id":"good"},{"id":"refused","device":{"settings":{"port":)" +
         std::to_string(refused) + R"(}}},{"id":"mute","device":{"settings":{"port":)" + std::to_string(mute) +
         R"(}}}]},
      {"id":"t2","device":{"tags":[{"id":"bad","offset":50,"area":3,"dataType":"Int16BE"}],"settings":)" +
         settings(healthy) + R"(},"devices":[{"id":"exc"}]}]})";
}

struct Scrape {
  int status = 0;
  std::string contentType;
  std::string body;
  std::map<std::string, double> samples;  // "name{labels}" -> value
  std::string problem;                    // empty when the text is well-formed
};

// Reads the exposition text and checks its shape: HELP then TYPE once per
// family, every sample inside the family it belongs to.
Scrape Get(uint16_t port) {
  Scrape s;
  httplib::Client cli("127.0.0.1", port);
  // Connect timeout of 2 seconds and read timeout of 10 seconds, in the units httplib's integer
  // overloads take.
  cli.set_connection_timeout(2);
  cli.set_read_timeout(10);
  auto res = cli.Get("/metrics");
  // When the request fails, the scrape is returned with status 0 and no samples. Value then gives
  // -1 for every key, so the WaitFor below simply tries again.
  if (!res) return s;
  s.status = res->status;
  s.contentType = res->get_header_value("Content-Type");
  s.body = res->body;
  std::set<std::string> families;
  std::string family, type;
  std::istringstream in(s.body);
  std::string line;
  while (std::getline(in, line)) {
    // A HELP line opens a family, named by the text from column 7 to the next space. "# HELP
    // modbus_rtutcp_link_up ..." yields "modbus_rtutcp_link_up". A second HELP with the same name
    // is recorded as a problem.
    if (line.rfind("# HELP ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
      if (!families.insert(family).second) s.problem += "family twice: " + family + "\n";
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      // The TYPE line must name the family its HELP just opened. The last word on the line, such
      // as "histogram", decides which sample names count as inside the family.
      if (line.substr(7, family.size() + 1) != family + " ") s.problem += "TYPE without its HELP: " + line + "\n";
      type = line.substr(line.rfind(' ') + 1);
      continue;
    }
    // The value is whatever follows the last space. A line with no space is reported; a blank line
    // inside the body is reported the same way.
    auto space = line.rfind(' ');
    if (space == std::string::npos) {
      s.problem += "not a sample: " + line + "\n";
      continue;
    }
    std::string key = line.substr(0, space);
    // The sample name is the key up to '{'. For family modbus_rtutcp_gateway_rtt_seconds of type
    // histogram, the names ..._bucket, ..._sum and ..._count are also accepted. Other types accept
    // only the exact family name.
    std::string name = key.substr(0, key.find('{'));
    bool inFamily = name == family || (type == "histogram" && (name == family + "_bucket" ||
                                                                name == family + "_sum" || name == family + "_count"));
    if (!inFamily) s.problem += "sample outside its family: " + line + "\n";
    // emplace does not overwrite an existing key, so on a duplicate the first value is kept and
    // the repeat is reported.
    if (!s.samples.emplace(key, std::strtod(line.c_str() + space + 1, nullptr)).second)
      s.problem += "sample twice: " + line + "\n";
  }
  return s;
}

// A missing sample reads as -1, which no exported counter or gauge can take. EXPECT_EQ(..., -1)
// therefore asserts that a series is absent, while EXPECT_EQ(..., 0) asserts it is exported at
// zero.
double Value(const Scrape& s, const std::string& key) {
  auto it = s.samples.find(key);
  return it == s.samples.end() ? -1 : it->second;
}

// Sets up the MQTT broker, the simulated gateways, a refused port, the manager and the daemon. It
// takes a baseline scrape once everything is running, sends one write command, then scrapes again.
// The second scrape is compared against the first.
TEST(Metrics, CountersFollowTheGatewaysFaults) {
  Workdir w("e2e-metrics");
  Broker broker(w.path());
  ASSERT_TRUE(broker.ready()) << ReadAll(w.path() / "mosquitto.log");
  sim::Simulator gateways;
  auto healthy = gateways.AddGateway();
  auto mute = gateways.AddGateway();
  ASSERT_TRUE(healthy && mute);
  // Unit 1's holding register 0 is set to 1500, so reads by "good" succeed.
  gateways.Set(*healthy, 1, sim::Table::Holding, 0, {1500});
  sim::Faults exceptions;
  exceptions.exception_addresses = {50};
  gateways.SetFaults(*healthy, exceptions);
  sim::Faults silent;
  silent.silent = true;
  gateways.SetFaults(*mute, silent);
  const uint16_t refused = testsupport::FreeLoopbackPort();  // nobody listens there

  manager::Options mo;
  mo.startConfig = DriverConfig(*healthy, refused, *mute);
  manager::Manager mgr(mo);
  // Start returns the manager's listening port, which Settings writes into driverGrpc.port.
  auto mport = mgr.Start();
  ASSERT_TRUE(mport);
  const uint16_t pprof = testsupport::FreeLoopbackPort();
  std::ofstream(w.path() / "etc" / "config.yaml") << Settings(*mport, broker.port(), pprof);
  // The config directory is passed with a trailing slash.
  Child daemon({MRT_DAEMON_PATH, "--config", (w.path() / "etc").string() + "/"}, w.path() / "daemon.log");
  ASSERT_GT(daemon.pid, 0);
  // Waits for 7 open streams, the same number that modbus_rtutcp_link_open_streams must report
  // below.
  ASSERT_TRUE(mgr.WaitOpen(7, 20s)) << ReadAll(w.path() / "daemon.log");

  const std::string good = "127.0.0.1:" + std::to_string(*healthy);
  const std::string dead = "127.0.0.1:" + std::to_string(refused);
  const std::string silentHost = "127.0.0.1:" + std::to_string(*mute);
  // Label sets are appended to family names. Because Get keys samples by their exact text, the
  // label order here must match the order in which the daemon prints labels.
  auto host = [](const std::string& h) { return "{host=\"" + h + "\"}"; };
  auto dev = [](const std::string& t, const std::string& d) {
    return "{table=\"" + t + "\",device=\"" + d + "\"}";
  };
  // The key includes the function label, so this counts only holding-register reads sent to the
  // healthy gateway.
  const std::string reads = "modbus_rtutcp_gateway_requests_total{host=\"" + good + "\",function=\"read_holding_registers\"}";
  const std::string timeouts = "modbus_rtutcp_gateway_failures_total{host=\"" + silentHost + "\",class=\"timeout\"}";

  // The first scrape once the link is healthy and every gateway has been tried.
  Scrape first;
  // The baseline requires the link to be up with 7 streams, at least one MQTT publish, and at
  // least one timeout already counted for the silent gateway. Every later comparison against first
  // then starts from a populated state. On timeout, the last body and the daemon log are printed.
  ASSERT_TRUE(WaitFor([&] {
    first = Get(pprof);
    return Value(first, "modbus_rtutcp_link_up") == 1 && Value(first, "modbus_rtutcp_link_open_streams") == 7 &&
           Value(first, "modbus_rtutcp_publishes_total{broker=\"mqtt\"}") > 0 && Value(first, timeouts) > 0;
  }, 20s)) << first.body << ReadAll(w.path() / "daemon.log");
  EXPECT_EQ(first.status, 200);
  // The exposition content type must carry version 0.0.4 exactly.
  EXPECT_EQ(first.contentType, "text/plain; version=0.0.4");
  EXPECT_EQ(first.problem, "") << first.body;

  // A command through the run stream.
  auto run = mgr.Send(manager::StreamKind::Run,
                      {"t1", "good", {}, "1",
                       R"({"name":"set","ops":[{"offset":0,"area":"register","dataType":"Int16BE","value":42}]})", "",
                       ""});
  // Send yields an id for the request, and WaitAnswer waits up to 10 seconds for the daemon's
  // reply to it. The request writes 42 at offset 0 on device "good".
  ASSERT_TRUE(run);
  auto ran = mgr.WaitAnswer(*run, 10s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->message, R"({"code":200,"error":"","result":null})");

  // Gives polls, exceptions, dial failures and timeouts time to happen again, so each counter
  // compared with GT below can grow.
  std::this_thread::sleep_for(2500ms);
  Scrape second = Get(pprof);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.problem, "") << second.body;

  // The healthy gateway: connected, its reads and round trips growing, and the
  // exception answers of "exc" counted by class and code.
  EXPECT_EQ(Value(second, "modbus_rtutcp_gateway_connected" + host(good)), 1);
  // Strictly greater, so polling of the healthy gateway went on between the two scrapes.
  EXPECT_GT(Value(second, reads), Value(first, reads)) << second.body;
  EXPECT_GT(Value(second, "modbus_rtutcp_gateway_rtt_seconds_count" + host(good)),
            Value(first, "modbus_rtutcp_gateway_rtt_seconds_count" + host(good)));
  // Every observation falls into the +Inf bucket, so that bucket must equal the histogram's count.
  EXPECT_EQ(Value(second, "modbus_rtutcp_gateway_rtt_seconds_bucket{host=\"" + good + "\",le=\"+Inf\"}"),
            Value(second, "modbus_rtutcp_gateway_rtt_seconds_count" + host(good)));
  const std::string exc = "modbus_rtutcp_gateway_failures_total{host=\"" + good + "\",class=\"exception\"}";
  const std::string code2 = "modbus_rtutcp_gateway_exceptions_total{host=\"" + good + "\",code=\"2\"}";
  EXPECT_GT(Value(second, exc), Value(first, exc));
  // Each exception answer is counted once under class "exception" and once under code 2, so the
  // two totals stay equal.
  EXPECT_EQ(Value(second, code2), Value(second, exc));
  // -1 means no timeout series exists at all for the healthy host, not even at zero.
  EXPECT_EQ(Value(second, "modbus_rtutcp_gateway_failures_total{host=\"" + good + "\",class=\"timeout\"}"), -1);
  // The command's write, counted under its function.
  EXPECT_EQ(Value(second, "modbus_rtutcp_gateway_requests_total{host=\"" + good +
                              "\",function=\"write_multiple_registers\"}"),
            1)
      << second.body;

  // The refused gateway: never connected, no request sent, dials failing.
  EXPECT_EQ(Value(second, "modbus_rtutcp_gateway_connected" + host(dead)), 0);
  // Each failed dial to the refused port raises this per-host counter between the scrapes.
  EXPECT_GT(Value(second, "modbus_rtutcp_gateway_dial_failures_total" + host(dead)),
            Value(first, "modbus_rtutcp_gateway_dial_failures_total" + host(dead)));
  EXPECT_EQ(Value(second, "modbus_rtutcp_gateway_rtt_seconds_count" + host(dead)), 0);
  EXPECT_EQ(second.body.find("modbus_rtutcp_gateway_requests_total{host=\"" + dead), std::string::npos);
  // Unlabelled total of connect failures seen by polling.
  EXPECT_GT(Value(second, "modbus_rtutcp_poll_connect_failures_total"),
            Value(first, "modbus_rtutcp_poll_connect_failures_total"));

  // The silent gateway: its requests time out and are no round trips.
  EXPECT_GT(Value(second, timeouts), Value(first, timeouts));
  // Timed-out requests are not observed in the silent host's round-trip histogram.
  EXPECT_EQ(Value(second, "modbus_rtutcp_gateway_rtt_seconds_count" + host(silentHost)), 0);

  // Devices: all polled, only "good" with a last success and published fields.
  for (const auto& [t, d] : {std::pair{"t1", "good"}, {"t1", "refused"}, {"t1", "mute"}, {"t2", "exc"}})
    EXPECT_GT(Value(second, "modbus_rtutcp_device_polls_total" + dev(t, d)),
              Value(first, "modbus_rtutcp_device_polls_total" + dev(t, d)))
        << d;
  // Only "good" must publish more fields between the scrapes.
  EXPECT_GT(Value(second, "modbus_rtutcp_device_fields_total" + dev("t1", "good")),
            Value(first, "modbus_rtutcp_device_fields_total" + dev("t1", "good")));
  // The timestamp is in seconds since the epoch. The accepted window runs from 5 seconds before
  // now to 1 second after, which allows for poll spacing and scrape delay.
  const double lastGood = Value(second, "modbus_rtutcp_device_last_success_timestamp_seconds" + dev("t1", "good"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(lastGood, now - 5);
  EXPECT_LE(lastGood, now + 1);
  // Devices that never succeeded must have no last-success series at all.
  for (const auto& [t, d] : {std::pair{"t1", "refused"}, {"t1", "mute"}, {"t2", "exc"}})
    EXPECT_EQ(Value(second, "modbus_rtutcp_device_last_success_timestamp_seconds" + dev(t, d)), -1) << d;
  EXPECT_GT(Value(second, "modbus_rtutcp_device_read_failures_total" + dev("t2", "exc")),
            Value(first, "modbus_rtutcp_device_read_failures_total" + dev("t2", "exc")));
  // Exported at zero rather than absent for the device that reads fine.
  EXPECT_EQ(Value(second, "modbus_rtutcp_device_read_failures_total" + dev("t1", "good")), 0);
  // The info series carries the silent gateway's host, taken from the mute device's own port
  // setting.
  EXPECT_EQ(Value(second, "modbus_rtutcp_device_info{table=\"t1\",device=\"mute\",host=\"" + silentHost + "\"}"), 1);

  // The link and its streams; publishing to the MQTT broker.
  EXPECT_EQ(Value(second, "modbus_rtutcp_link_up"), 1);
  EXPECT_EQ(Value(second, "modbus_rtutcp_link_open_streams"), 7);
  EXPECT_EQ(Value(second, "modbus_rtutcp_link_health_failures_total"), 0);
  // One start request, and exactly one run request: the command sent above, which succeeded and
  // was timed once.
  EXPECT_EQ(Value(second, "modbus_rtutcp_stream_requests_total{stream=\"start\"}"), 1);
  EXPECT_EQ(Value(second, "modbus_rtutcp_stream_requests_total{stream=\"run\"}"), 1);
  EXPECT_EQ(Value(second, "modbus_rtutcp_stream_request_failures_total{stream=\"run\"}"), 0);
  EXPECT_EQ(Value(second, "modbus_rtutcp_stream_request_duration_seconds_count{stream=\"run\"}"), 1);
  EXPECT_GT(Value(second, "modbus_rtutcp_publishes_total{broker=\"mqtt\"}"),
            Value(first, "modbus_rtutcp_publishes_total{broker=\"mqtt\"}"));
  // No publish failures while the broker stays up.
  EXPECT_EQ(Value(second, "modbus_rtutcp_publish_failures_total{broker=\"mqtt\"}"), 0);

  // The older text figures are still served beside it.
  auto [vstatus, vars] = testsupport::HttpGet(pprof, "/debug/pprof/vars");
  EXPECT_EQ(vstatus, 200);
  // The vars page lists each gateway on a line that starts with two spaces, followed by host:port,
  // "connected=1" and "requests=".
  EXPECT_NE(vars.find("  " + good + " connected=1 requests="), std::string::npos) << vars;

  // SIGTERM must lead to a normal exit with status 0 within 15 seconds.
  kill(daemon.pid, SIGTERM);
  ASSERT_TRUE(daemon.Wait(15s));
  ASSERT_TRUE(WIFEXITED(daemon.status));
  EXPECT_EQ(WEXITSTATUS(daemon.status), 0);
}

}  // namespace
