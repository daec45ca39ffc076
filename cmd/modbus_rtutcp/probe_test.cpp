// The probe against the gateway simulator with device quirks: every quirk is
// found and reported with its remedy, and well-behaved devices pass.
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/modbus_rtutcp/probe.h"
#include "cmd/modbus_rtutcp/probe_config.h"
#include "cmd/modbus_rtutcp/probe_limits.h"
#include "cmd/modbus_rtutcp/probe_scan.h"
#include "tools/gateway_sim/simulator.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

std::vector<uint16_t> Counting(uint16_t from, uint16_t n) {
  std::vector<uint16_t> v;
  for (uint16_t i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(from + i));
  return v;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = sim_.AddGateway();
    ASSERT_TRUE(p);
    port_ = *p;
    address_ = "127.0.0.1:" + std::to_string(port_);
  }
  LineOptions Options(std::chrono::milliseconds timeout = 150ms) { return {address_, timeout, 1ms, 1ms, &stopper_}; }
  const UnitScan* Find(const ScanReport& r, uint8_t unit) {
    for (const UnitScan& u : r.units)
      if (u.unit == unit) return &u;
    return nullptr;
  }

  sim::Simulator sim_;
  uint16_t port_ = 0;
  std::string address_;
  Stopper stopper_;
};

TEST_F(ProbeTest, ScanTellsPresentSilentAndGatewayAnswersApart) {
  sim_.Set(port_, 1, sim::Table::Holding, 0, {42});
  sim::Quirks ident;
  ident.identification = {{0, "Acme"}, {1, "PM-3"}, {2, "1.4"}, {4, "not basic"}};
  sim_.SetQuirks(port_, 1, ident);
  // Unit 2 has no holding register 0 and answers late.
  sim::Quirks slow;
  slow.holes[sim::Table::Holding] = {0};
  slow.delay = 40ms;
  sim_.SetQuirks(port_, 2, slow);
  sim_.Set(port_, 5, sim::Table::Holding, 0, {1});

  Line line(Options());
  ScanReport r = Scan(line, {1, 2, 3, 4, 5, 6});
  ASSERT_EQ(r.units.size(), 6u);
  EXPECT_FALSE(r.interrupted);

  const UnitScan* u1 = Find(r, 1);
  EXPECT_EQ(u1->state, UnitScan::State::Answers);
  ASSERT_EQ(u1->times.size(), static_cast<size_t>(kTimingReads));
  EXPECT_LT(u1->median(), 40ms);
  EXPECT_EQ(u1->ident, UnitScan::Ident::Objects);
  // Basic objects only: 0 to 2.
  EXPECT_EQ(u1->objects, (std::vector<std::pair<uint8_t, std::string>>{{0, "Acme"}, {1, "PM-3"}, {2, "1.4"}}));

  const UnitScan* u2 = Find(r, 2);
  EXPECT_EQ(u2->state, UnitScan::State::AnswersException);
  EXPECT_EQ(u2->first.exception, 2);
  EXPECT_GE(u2->median(), 40ms);
  EXPECT_GE(u2->max(), u2->median());
  EXPECT_EQ(u2->ident, UnitScan::Ident::Refused);  // exception 1: no identification objects
  EXPECT_NE(u2->identError.find("illegal function"), std::string::npos) << u2->identError;

  for (uint8_t silent : {3, 4, 6}) EXPECT_EQ(Find(r, silent)->state, UnitScan::State::Silent) << int(silent);
  EXPECT_EQ(Find(r, 5)->state, UnitScan::State::Answers);

  const std::string text = ScanText(r);
  EXPECT_NE(text.find("VendorName \"Acme\""), std::string::npos) << text;
  EXPECT_NE(text.find("silent (no answer within 150 ms): 3-4, 6 (3 units)"), std::string::npos) << text;
  EXPECT_NE(text.find("3 answer, 3 silent"), std::string::npos) << text;

  auto j = nlohmann::json::parse(ScanJson(r));
  EXPECT_EQ(j["units"].size(), 6u);
  EXPECT_EQ(j["units"][0]["identification"]["objects"]["ProductCode"], "PM-3");
  EXPECT_EQ(j["units"][1]["exception"], 2);
  EXPECT_EQ(j["units"][2]["state"], "silent");

  // The gateway's own answer for ids nobody answers: absent, not present.
  sim_.SetAbsentAnswer(port_, 11);
  r = Scan(line, {1, 3});
  EXPECT_EQ(Find(r, 1)->state, UnitScan::State::Answers);
  EXPECT_EQ(Find(r, 3)->state, UnitScan::State::GatewayException);
  EXPECT_FALSE(Find(r, 3)->present());
  EXPECT_NE(ScanText(r).find("gateway exception 11 (gateway target device failed to respond): 3 (1 unit)"),
            std::string::npos)
      << ScanText(r);
}

TEST_F(ProbeTest, ScanSendsOneRequestAtATimeWithThePause) {
  sim_.Set(port_, 1, sim::Table::Holding, 0, {1});
  Line line({address_, 100ms, 20ms, 1ms, nullptr});
  const auto t0 = std::chrono::steady_clock::now();
  ScanReport r = Scan(line, {1});
  const auto took = std::chrono::steady_clock::now() - t0;
  // The cheap read, the timing reads and one identification request, each after its pause.
  EXPECT_EQ(r.requests, 1u + kTimingReads + 1);
  EXPECT_EQ(sim_.Stats(port_).requests, r.requests);
  EXPECT_GE(took, 20ms * static_cast<int>(r.requests));
  EXPECT_EQ(sim_.Stats(port_).accepted, 1u);  // one connection
}

TEST_F(ProbeTest, ScanOfAGatewayThatIsNotThere) {
  uint16_t closed = port_;
  sim::Faults refuse;
  refuse.refuse = true;
  sim_.SetFaults(closed, refuse);
  Line line(Options());
  ScanReport r = Scan(line, {1, 2});
  EXPECT_TRUE(r.units.empty());
  EXPECT_NE(r.connectError.find("connection refused"), std::string::npos) << r.connectError;
  EXPECT_NE(ScanText(r).find("cannot reach the gateway"), std::string::npos);
}

TEST_F(ProbeTest, StopEndsAScanWithWhatWasFound) {
  sim_.Set(port_, 1, sim::Table::Holding, 0, {1});
  Line line(Options(3000ms));
  auto stop = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(400ms);
    stopper_.Request();
  });
  const auto t0 = std::chrono::steady_clock::now();
  ScanReport r = Scan(line, ParseUnits("1-20").value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // not even one silent unit's time-out
  EXPECT_TRUE(r.interrupted);
  ASSERT_GE(r.units.size(), 1u);
  EXPECT_TRUE(r.units[0].present());
  EXPECT_NE(ScanText(r).find("(interrupted)"), std::string::npos);
  // A stopped line refuses further work at once.
  EXPECT_EQ(line.Read(1, 3, 0, 1).kind, Reply::Kind::Stopped);
}

TEST_F(ProbeTest, LimitsFindHolesAndTheLargestBlock) {
  struct Case {
    const char* name;
    uint8_t unit;
    sim::Quirks quirks;
    int64_t area, start, count;
    std::vector<int64_t> holes;
    int64_t largest;
    int64_t refused;  // 0: the whole run was accepted
    uint8_t refusal;  // exception code, 0: no answer
  };
  sim::Quirks max16;
  max16.max_read = 16;
  max16.holes[sim::Table::Holding] = {10, 11};
  sim::Quirks silentPast8;
  silentPast8.max_read = 8;
  silentPast8.max_read_exception = 0;
  sim::Quirks coils100;
  coils100.max_read = 100;
  const Case cases[] = {
      {"holes and a size limit", 1, max16, 3, 0, 50, {10, 11}, 16, 17, 3},
      {"no limit within the range", 2, {}, 4, 100, 40, {}, 40, 0, 0},
      {"silent past the limit", 3, silentPast8, 3, 0, 30, {}, 8, 9, 0},
      {"coils", 4, coils100, 1, 0, 300, {}, 100, 101, 3},
  };
  Line line(Options(100ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.SetQuirks(port_, c.unit, c.quirks);
    sim_.Set(port_, c.unit, sim::Table::Holding, 0, Counting(0, 60));
    LimitsReport r = Limits(line, c.unit, c.area, c.start, c.count);
    EXPECT_EQ(r.holes(), c.holes);
    EXPECT_EQ(r.block.largest, c.largest);
    if (c.refused == 0) {
      EXPECT_TRUE(r.block.wholeAccepted());
      EXPECT_NE(LimitsText(r).find("all asked for"), std::string::npos) << LimitsText(r);
    } else {
      const BlockTry* no = r.block.refusal();
      ASSERT_NE(no, nullptr);
      EXPECT_EQ(no->quantity, c.refused);
      if (c.refusal != 0) {
        EXPECT_EQ(no->reply.exception, c.refusal);
      } else {
        EXPECT_EQ(no->reply.kind, Reply::Kind::NoAnswer);
      }
    }
  }
  // The text names the holes, the run searched and the refusal.
  LimitsReport r = Limits(line, 1, 3, 0, 50);
  const std::string text = LimitsText(r);
  EXPECT_NE(text.find("exception 2 (illegal data address): 10-11"), std::string::npos) << text;
  EXPECT_NE(text.find("largest block: 16 registers from 12, in the longest run that answers alone (12-49); 17 "
                      "registers refused: exception 3 (illegal data value)"),
            std::string::npos)
      << text;
  auto j = nlohmann::json::parse(LimitsJson(r));
  EXPECT_EQ(j["holes"], (std::vector<int64_t>{10, 11}));
  EXPECT_EQ(j["largestBlock"]["largest"], 16);
}

// A configuration with one device per quirk behind one gateway.
class ProbeConfigTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    for (uint8_t unit = 1; unit <= 8; ++unit) {
      sim_.Set(port_, unit, sim::Table::Holding, 0, Counting(static_cast<uint16_t>(unit * 100), 30));
      sim_.Set(port_, unit, sim::Table::Coils, 0, {1, 0, 1, 1, 0, 0, 1});
    }
  }

  // A device with Int16BE tags at the offsets, and `extra` settings.
  static std::string Device(const std::string& id, int unit, const std::vector<int>& offsets,
                            const std::string& extra = "") {
    std::string tags;
    for (int o : offsets)
      tags += (tags.empty() ? "" : ",") + fmt::format(R"({{"id":"r{}","offset":{},"area":3,"dataType":"Int16BE"}})", o, o);
    return fmt::format(R"({{"id":"{}","device":{{"settings":{{"unit":{}{}}},"tags":[{}]}}}})", id, unit, extra, tags);
  }
  std::string Document(const std::vector<std::string>& devices) const {
    std::string list;
    for (const auto& d : devices) list += (list.empty() ? "" : ",") + d;
    return fmt::format(R"({{"id":"test","device":{{"settings":{{"ip":"127.0.0.1","port":{},"timeout":1,"sleep":1}}}},
      "tables":[{{"id":"t","device":{{}},"devices":[{}]}}]}})",
                       port_, list);
  }
  static const DeviceProbe& Dev(const ConfigReport& r, const std::string& id) {
    for (const DeviceProbe& d : r.devices)
      if (d.id == id) return d;
    throw std::runtime_error("no device " + id);
  }
  static std::string Findings(const DeviceProbe& d) {
    std::string s;
    for (const Finding& f : d.findings) s += (f.problem ? "PROBLEM " : "note ") + f.what + " | " + f.suggestion + "\n";
    return s;
  }
};

TEST_F(ProbeConfigTest, WellBehavedDevicesPass) {
  // Mixed types, coils, an automatic address and a bit tag: all read alike in blocks and alone.
  const std::string plc = R"({"id":"plc","device":{"settings":{"unit":1},"tags":[
      {"id":"a","offset":0,"area":3,"dataType":"Int16BE"},
      {"id":"f","offset":2,"area":3,"dataType":"FloatBE"},
      {"id":"bit","offset":4,"area":3,"dataType":"UInt16BE","index":3},
      {"id":"auto","offset":6,"area":3,"dataType":"UInt16BE"},
      {"id":"run","offset":0,"area":1,"dataType":"Boolean"},
      {"id":"pair","offset":2,"area":1,"dataType":"UInt8","length":2}]}})";
  sim::Quirks slow;
  slow.delay = 20ms;
  sim_.SetQuirks(port_, 2, slow);
  ConfigReport r = ProbeConfig(Document({plc, Device("slow", 2, {0, 1, 2, 12})}), {});
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_TRUE(r.agrees()) << ConfigText(r);
  for (const DeviceProbe& d : r.devices) {
    EXPECT_TRUE(d.findings.empty()) << Findings(d);
    for (const TagProbe& t : d.tags) EXPECT_EQ(t.state, TagProbe::State::Agrees) << d.id << " " << t.tag.ID;
  }
  const DeviceProbe& p = Dev(r, "plc");
  EXPECT_EQ(p.blocks.size(), 5u);  // Int16BE, FloatBE, UInt16BE, Boolean, UInt8 groups
  for (const TagProbe& t : p.tags) {
    if (t.tag.ID == "a") {
      EXPECT_EQ(t.singleValue, "100");
    }
    if (t.tag.ID == "pair") {
      EXPECT_EQ(t.blockBytes, (std::vector<uint8_t>{0x03}));  // coils 2 and 3, packed
    }
  }
  EXPECT_NE(ConfigText(r).find("ok: 2 of 2 devices agree"), std::string::npos) << ConfigText(r);
  EXPECT_TRUE(nlohmann::json::parse(ConfigJson(r))["agrees"].get<bool>());
}

TEST_F(ProbeConfigTest, EachQuirkIsFoundWithItsRemedy) {
  sim::Quirks q;
  q.max_read = 4;
  sim_.SetQuirks(port_, 2, q);
  q = {};
  q.holes[sim::Table::Holding] = {5};
  sim_.SetQuirks(port_, 3, q);
  q = {};
  q.skipped[sim::Table::Holding] = {5};
  sim_.SetQuirks(port_, 4, q);
  q = {};
  q.zero_every_second = true;
  sim_.SetQuirks(port_, 5, q);
  q = {};
  q.holes[sim::Table::Holding] = {20};
  sim_.SetQuirks(port_, 6, q);
  q = {};
  q.skipped[sim::Table::Holding] = {5};
  sim_.SetQuirks(port_, 7, q);

  const std::vector<int> around5 = {0, 1, 2, 3, 4, 6, 7, 8, 9};
  ConfigReport r = ProbeConfig(Document({Device("good", 1, {0, 1, 2}), Device("max4", 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                                         Device("hole", 3, around5), Device("shift", 4, around5),
                                         Device("zeros", 5, {0, 1, 2, 3}), Device("tag-at-hole", 6, {0, 20}),
                                         Device("absent", 9, {0}),
                                         Device("shift-single", 7, around5, R"(,"singleRegisterRead":true)")}),
                               {});
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_FALSE(r.agrees());
  EXPECT_TRUE(Dev(r, "good").agrees()) << Findings(Dev(r, "good"));

  struct Expect {
    const char* device;
    std::vector<std::string> what;  // all in one finding's text
    std::string suggestion;         // part of that finding's suggestion
  };
  const Expect expects[] = {
      {"max4",
       {"block holding registers 0-9 (10 registers) refused: exception 3 (illegal data value)",
        "takes at most 4 registers per read there (5 registers refused"},
       "a smaller span: at most 4 registers per read, so holding registers 0-3, 4-7 and 8-9 instead of 0-9"},
      {"hole",
       {"refused: exception 2 (illegal data address)", "address 5 answers exception 2", "a hole in its span"},
       "exclude the hole (holding register 5): read holding registers 0-4 and 6-9 as separate blocks instead of 0-9"},
      {"shift",
       {"tags r6, r7, r8, r9 differ", "leaves holding register 5 out of block reads and shifts every later value"},
       "exclude the hole (holding register 5): read holding registers 0-4 and 6-9"},
      {"zeros", {"tags r1, r3 differ", "0 for every second register"}, "\"singleRegisterRead\": true"},
      {"tag-at-hole", {"tag r20: holding register 20 answers exception 2 (illegal data address) read alone"},
       "check the tag's offset and area"},
      {"absent", {"unit 9 does not answer: no answer on every block read"}, "probe scan"},
  };
  for (const auto& e : expects) {
    SCOPED_TRACE(e.device);
    const DeviceProbe& d = Dev(r, e.device);
    EXPECT_FALSE(d.agrees());
    bool found = false;
    for (const Finding& f : d.findings) {
      bool all = f.problem && f.suggestion.find(e.suggestion) != std::string::npos;
      for (const auto& w : e.what) all = all && f.what.find(w) != std::string::npos;
      found = found || all;
    }
    EXPECT_TRUE(found) << Findings(d);
  }
  // The path names where the setting goes.
  EXPECT_NE(Findings(Dev(r, "zeros")).find("(tables[0].devices[4].device.settings)"), std::string::npos);

  // The shifting values themselves: block and alone side by side.
  for (const TagProbe& t : Dev(r, "shift").tags) {
    if (t.tag.Offset < 5) {
      EXPECT_EQ(t.state, TagProbe::State::Agrees) << t.tag.ID;
    } else {
      EXPECT_EQ(t.state, TagProbe::State::Differs) << t.tag.ID;
      EXPECT_EQ(t.singleValue, std::to_string(400 + t.tag.Offset));
      EXPECT_EQ(t.blockValue, std::to_string(400 + t.tag.Offset + 1));
    }
  }
  // A device that reads register by register never makes the block that shifts: a note only.
  const DeviceProbe& single = Dev(r, "shift-single");
  EXPECT_TRUE(single.agrees()) << Findings(single);
  ASSERT_FALSE(single.findings.empty());
  EXPECT_NE(single.findings.front().what.find("not used: the device reads register by register"), std::string::npos);

  const std::string text = ConfigText(r);
  EXPECT_NE(text.find("FAILED: 2 of 8 devices agree"), std::string::npos) << text;
  auto j = nlohmann::json::parse(ConfigJson(r));
  EXPECT_FALSE(j["agrees"].get<bool>());
  EXPECT_EQ(j["devices"][1]["blocks"][0]["exception"], 3);
}

TEST_F(ProbeConfigTest, DocumentsTheDaemonRefusesProbeNothing) {
  ConfigReport r = ProbeConfig(R"({"tables":[{"id":"t","devices":[{"id":"d","device":{"settings":{"unit":"one"}}}]}]})", {});
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(r.agrees());
  EXPECT_EQ(sim_.Stats(port_).requests, 0u);
  EXPECT_NE(ConfigText(r).find("FAILED: nothing probed"), std::string::npos);
}

TEST_F(ProbeConfigTest, AGatewayThatRefusesIsReportedOnce) {
  sim::Faults refuse;
  refuse.refuse = true;
  sim_.SetFaults(port_, refuse);
  ConfigReport r = ProbeConfig(Document({Device("a", 1, {0, 1}), Device("b", 2, {0})}), {});
  ASSERT_EQ(r.devices.size(), 2u);
  for (const DeviceProbe& d : r.devices) {
    EXPECT_FALSE(d.agrees());
    ASSERT_EQ(d.findings.size(), 1u) << Findings(d);
    EXPECT_NE(d.findings[0].what.find("cannot reach the gateway: dial tcp"), std::string::npos) << Findings(d);
    EXPECT_TRUE(d.blocks.empty());
  }
  EXPECT_EQ(r.requests, 0u);
}

TEST(ProbeCommand, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "probe needs a subcommand"},
      {{"sweep"}, "unknown probe subcommand \"sweep\""},
      {{"scan"}, "scan needs one gateway address HOST:PORT"},
      {{"scan", "127.0.0.1:1", "--units", "1-300"}, "bad unit list \"1-300\""},
      {{"scan", "127.0.0.1:1", "--units", "9-3"}, "bad unit list \"9-3\""},
      {{"scan", "127.0.0.1:1", "--timeout", "0"}, "--timeout must be a number from 1 to 600000"},
      {{"scan", "127.0.0.1:1", "--frobnicate"}, "unknown argument --frobnicate"},
      {{"limits", "127.0.0.1:1", "--area", "holding", "--start", "0", "--count", "5"}, "--unit is required"},
      {{"limits", "127.0.0.1:1", "--unit", "1", "--area", "flags", "--start", "0", "--count", "5"},
       "unknown area \"flags\""},
      {{"limits", "127.0.0.1:1", "--unit", "1", "--area", "coil", "--start", "65530", "--count", "10"},
       "--count must be a number from 1 to 6"},
      {{"config"}, "config needs one driver configuration FILE"},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(cmd::ProbeCommand(c.args, {}, out, err), 2) << c.message;
    std::rewind(err);
    char buf[4096] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, err);
    EXPECT_NE(std::string(buf, n).find(c.message), std::string::npos) << std::string(buf, n);
    std::fclose(out);
    std::fclose(err);
  }
}

}  // namespace
}  // namespace probe
