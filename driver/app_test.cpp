/*
 * Tests driver::app by giving it an in-memory table lookup, a broker client that records, fails or
 * holds publishes, and a memory log destination whose JSON lines are parsed back. Each test builds
 * points with P and F, then writes them through WritePoints, the Log* methods or the warning
 * methods. It then calls Flush, which runs app::Clean to drain the publish queue before reading
 * what the broker client recorded. SetUp fixes the project, group and log settings and registers
 * dev-one in t1 and dev-two in both t1 and t2, which the table-resolution cases rely on. Tests
 * that need other options or a fresh log rebuild app_ in place, replacing the one made in SetUp.
 */
#include "driver/app.h"

#include <unistd.h>

#include <deque>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conn/outbox/outbox.h"
#include "driver/config.h"
#include "logger/sink.h"
#include "logger/memory_destination.h"

namespace {

// A TableLookup held in memory.
class MemoryTableLookup final : public driver::TableLookup {
 public:
  // Lists the device in one more table (it becomes the device's last table).
  void Add(const std::string& deviceId, const std::string& tableId) {
    // Both maps change under one exclusive lock, so a reader never sees last_ and all_ disagree
    // about a device.
    std::unique_lock lk(mu_);
    last_[deviceId] = tableId;
    all_[deviceId].insert(tableId);
  }
  // Gives the table added last, so dev-two, added to t1 and then t2, yields t2; an unknown device
  // yields nullopt.
  std::optional<std::string> TableOf(const std::string& deviceId) const override {
    std::shared_lock lk(mu_);
    auto it = last_.find(deviceId);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }
  // Gives every table the device was added to, or an empty set for an unknown device.
  std::set<std::string> TablesOf(const std::string& deviceId) const override {
    std::shared_lock lk(mu_);
    auto it = all_.find(deviceId);
    if (it == all_.end()) return {};
    return it->second;
  }

 private:
  // Mutable so the const readers can take the shared lock.
  mutable std::shared_mutex mu_;
  // Device id to the table most recently added for it.
  std::unordered_map<std::string, std::string> last_;
  // Device id to each table it was added to; duplicates collapse in the set.
  std::unordered_map<std::string, std::set<std::string>> all_;
};

using namespace std::chrono_literals;
using nlohmann::json;

// An in-process broker client: records what is published; can fail every
// publish or hold them until released.
class recordingMQ final : public mq::MQ {
 public:
  // One publish as recorded: the topic parts joined with "/" and the payload copied.
  struct Msg {
    std::string topic;
    std::string payload;
  };

  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Result<void> Consume(const base::Context&, std::span<const std::string>, int, mq::Handler) override {
    return base::Ok();
  }
  base::Result<void> UnSubscription(const base::Context&, std::span<const std::string>) override {
    return base::Ok();
  }
  // The entry is counted and announced before waiting at the gate, so WaitEntered also sees
  // publishes that Hold keeps waiting. The failure is checked only after the gate opens, so a
  // FailWith made while publishes are held applies to them too. A failed publish is not recorded
  // in msgs_.
  base::Result<void> Publish(const base::Context&, std::span<const std::string> topic,
                             std::string_view payload) override {
    std::unique_lock lk(mu_);
    ++entered_;
    entry_.notify_all();
    gate_.wait(lk, [&] { return open_; });
    if (fail_) return base::Fail(*fail_);
    msgs_.push_back({mq::Join(topic, "/"), std::string(payload)});
    return base::Ok();
  }

  // Returns a copy taken under the lock, so callers can read it while the publishing thread keeps
  // appending.
  std::vector<Msg> Msgs() {
    std::scoped_lock lk(mu_);
    return msgs_;
  }
  // Every later publish fails with this text until Recover.
  void FailWith(const char* text) {
    std::scoped_lock lk(mu_);
    fail_ = base::Error(text);
  }
  void Recover() {
    std::scoped_lock lk(mu_);
    fail_.reset();
  }
  // The flag changes under the lock and the notification goes out after it is released; opening
  // wakes every held publish at once.
  void Hold(bool hold) {
    {
      std::scoped_lock lk(mu_);
      open_ = !hold;
    }
    gate_.notify_all();
  }
  // Waits until `n` publishes have begun (held ones included).
  bool WaitEntered(size_t n) {
    std::unique_lock lk(mu_);
    // Gives false if fewer than n publishes have begun after five seconds.
    return entry_.wait_for(lk, 5s, [&] { return entered_ >= n; });
  }
  // Read without the lock; the tests call SetLanes before constructing the app that asks for it.
  size_t PublishLanes() const override { return lanes_; }
  void SetLanes(size_t n) { lanes_ = n; }

 private:
  std::mutex mu_;
  std::condition_variable gate_;
  std::condition_variable entry_;
  // Counts every publish begun, failed ones included, and is never reset.
  size_t entered_ = 0;
  // The lane count reported to the app unless a test sets another.
  size_t lanes_ = 4;
  // While false, Publish waits at gate_.
  bool open_ = true;
  std::optional<base::Error> fail_;
  std::vector<Msg> msgs_;
};

// The captured records as JSON objects.
std::vector<json> Records(const logger::MemoryDestination& log) {
  std::vector<json> out;
  for (const auto& l : log.Lines()) out.push_back(json::parse(l));
  return out;
}
// Keeps the "msg" of each record whose "level" equals the given one, in the order logged.
std::vector<std::string> Messages(const logger::MemoryDestination& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& r : Records(log))
    if (r["level"] == level) out.push_back(r["msg"]);
  return out;
}

class AppTest : public ::testing::Test {
 protected:
  // Every test starts from the same project, group, broker timeout and device tables; the topics
  // the tests expect, such as data/p1/t1/d1, and the "group" field in records follow from these
  // values.
  void SetUp() override {
    driver::Cfg().Project = "p1";
    driver::Cfg().MQ.Timeout = 5s;
    driver::SetGroupID("g1");
    logger::Config lc;
    lc.Level = 4;
    lc.Format = "json";
    logger::InitLoggerWith(lc, log_);
    tables_->Add("dev-one", "t1");
    tables_->Add("dev-two", "t1");
    tables_->Add("dev-two", "t2");
    // The cleanup callback only counts its calls; PublishesOneMessagePerPoint expects exactly one
    // after a Flush.
    app_ = std::make_unique<driver::app>(mq_, [this] { ++cleaned_; }, tables_);
  }
  // The app is destroyed first, then the logger goes back to its provisional state for the next
  // test's SetUp.
  void TearDown() override {
    app_.reset();
    logger::ResetToProvisional();
  }

  // Publishes what is queued and gives everything the broker client received.
  std::vector<recordingMQ::Msg> Flush() {
    app_->Clean(5s);
    return mq_->Msgs();
  }
  // The "fields" object of the only published data point.
  json OnlyFields() {
    auto m = Flush();
    EXPECT_EQ(m.size(), 1u);
    if (m.size() != 1) return json();
    return json::parse(m[0].payload)["fields"];
  }

  // Fields refer to their tags: these live as long as the test program.
  static const entity::Tag* Keep(entity::Tag t) {
    static std::deque<entity::Tag> tags;
    return &tags.emplace_back(std::move(t));
  }
  static entity::Field F(std::string id, base::Value v) {
    entity::Tag t;
    t.ID = std::move(id);
    return entity::Field{Keep(std::move(t)), std::move(v)};
  }
  // Defaults give table t1, device d1, cid c1 and a fixed time of 1709618829000 ms, which the
  // expected payloads and topics repeat.
  static entity::Point P(std::vector<entity::Field> fields, std::string table = "t1", std::string id = "d1") {
    entity::Point p;
    p.Table = std::move(table);
    p.ID = std::move(id);
    p.CID = "c1";
    p.UnixTime = 1709618829000;
    p.Fields = std::move(fields);
    return p;
  }

  // Shared with the app; tests may replace it, then build a new app around the new one.
  std::shared_ptr<recordingMQ> mq_ = std::make_shared<recordingMQ>();
  std::shared_ptr<MemoryTableLookup> tables_ = std::make_shared<MemoryTableLookup>();
  std::shared_ptr<logger::MemoryDestination> log_ = std::make_shared<logger::MemoryDestination>();
  // Incremented by the cleanup callback given to the app in SetUp.
  int cleaned_ = 0;
  std::unique_ptr<driver::app> app_;
};

// The published fields come out in key order (flow, name, temp), the int16 -5 as a plain number,
// and fieldTypes is passed through unchanged.
TEST_F(AppTest, PublishesOneMessagePerPoint) {
  auto p = P({F("temp", int16_t(-5)), F("flow", 2.5), F("name", "泵一")});
  p.FieldTypes = std::map<std::string, std::string>{{"temp", "integer"}};
  ASSERT_TRUE(app_->WritePoints(base::Context(), p));
  auto m = Flush();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(m[0].payload,
            R"({"id":"d1","cid":"c1","source":"device","fields":{"flow":2.5,"name":"泵一","temp":-5},)"
            R"("time":1709618829000,"fieldTypes":{"temp":"integer"}})");
  EXPECT_EQ(cleaned_, 1);
  EXPECT_EQ(app_->Stats().published, 1u);
}

// Each case is refused before anything is queued, and the final Flush confirms nothing reached the
// broker client. Of the cases, only the one whose every value is absent logs anything: two WARN
// lines, one for each of its two fields.
TEST_F(AppTest, ChecksBeforeAnyField) {
  struct Case {
    const char* name;
    entity::Point p;
    const char* want;
  };
  const Case cases[] = {
      {"unknown device, no table", P({F("a", 1)}, "", "nobody"), "传入表id为空且未在配置中找到"},
      {"device in two tables", P({F("a", 1)}, "", "dev-two"), "传入表id为空且在配置中找到多个表id"},
      {"no table, no device", P({F("a", 1)}, "", ""), "传入表id为空且未在配置中找到"},
      {"table, no device", P({F("a", 1)}, "t1", ""), "设备id为空"},
      {"no fields", P({}), "采集数据有空值"},
      {"every value absent", P({F("a", base::Value()), F("b", base::Value())}), "数据点为空值"},
  };
  for (const auto& c : cases) {
    auto r = app_->WritePoints(base::Context(), c.p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(Flush().empty());
  // One warning per absent value.
  EXPECT_EQ(Messages(*log_, "WARN"), std::vector<std::string>(2, "存数据点: 设备表=t1,设备=d1. 设备数据点值为空"));
}

// With an empty table the lookup decides it: dev-one is only in t1.
TEST_F(AppTest, TableFoundFromDevice) {
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({F("a", 1)}, "", "dev-one")));
  auto m = Flush();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].topic, "data/p1/t1/dev-one");
}

// Each value kind is written next to a plain field "ok" = 7, and the test checks what "x" becomes
// and which single log record, if any, it produces.
TEST_F(AppTest, EachValueKind) {
  json list = json::array({1, 2});
  entity::Tag huge;
  huge.ID = "huge";
  huge.Mod = 1e300;
  // With the tag's Mod of 1e300, the value 1e10 is reported in the record as +Inf.
  entity::Field overflow{&huge, 1e10};

  struct Case {
    const char* name;
    entity::Field f;
    json want;           // the published value of "x"; null: left out
    const char* level;   // the record it costs, if any
    const char* record;
  };
  // Kept in a named string because the case holds only its c_str, which must stay valid for the
  // whole loop.
  const std::string nanText = "存数据点: 设备表=t1,设备=d1,数据点=x,值=NaN. 设备数据点值不合法";
  const Case cases[] = {
      {"int8", F("x", int8_t(-8)), -8, nullptr, nullptr},
      {"uint16", F("x", uint16_t(65535)), 65535, nullptr, nullptr},
      {"uint64 wraps", F("x", uint64_t(1) << 63), json::parse("-9223372036854776000"), nullptr, nullptr},
      {"float32 shortest", F("x", 0.1f), 0.1, nullptr, nullptr},
      {"float64", F("x", 1e-7), 1e-7, nullptr, nullptr},
      {"bytes", F("x", base::Bytes{0x0a, 0xff}), "hex__0aff", nullptr, nullptr},
      {"empty bytes", F("x", base::Bytes{}), "hex__", nullptr, nullptr},
      {"text", F("x", "12"), "12", nullptr, nullptr},
      {"bool", F("x", true), 1, nullptr, nullptr},
      {"absent", F("x", base::Value()), nullptr, "WARN", "存数据点: 设备表=t1,设备=d1. 设备数据点值为空"},
      {"blank tag id", F(" \t\u3000", 1), nullptr, "ERROR", "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空"},
      {"float64 NaN", F("x", std::numeric_limits<double>::quiet_NaN()), nullptr, "ERROR", nanText.c_str()},
      {"float32 -inf", F("x", -std::numeric_limits<float>::infinity()), nullptr, "ERROR",
       "存数据点: 设备表=t1,设备=d1,数据点=x,值=-Inf. 设备数据点值不合法"},
      {"list", F("x", base::Value::FromJson(list)), nullptr, "ERROR",
       "存数据点: 设备表=t1,设备=d1,数据点=x. 设备数据点转类型失败"},
      {"beyond double range", overflow, nullptr, "ERROR",
       "存数据点: 设备表=t1,设备=d1,数据点=huge,值=+Inf. 设备数据点值不合法"},
  };
  // Each case gets its own broker client, log destination and app, so neither records nor messages
  // from an earlier case are counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mq_ = std::make_shared<recordingMQ>();
    log_ = std::make_shared<logger::MemoryDestination>();
    logger::Config lc;
    lc.Format = "json";
    logger::InitLoggerWith(lc, log_);
    app_ = std::make_unique<driver::app>(mq_, nullptr, tables_);

    // The extra "ok" field shows a rejected field leaves the rest of the point published.
    ASSERT_TRUE(app_->WritePoints(base::Context(), P({F("ok", 7), c.f})));
    json fields = OnlyFields();
    EXPECT_EQ(fields["ok"], 7) << "a bad field costs only itself";
    if (c.want.is_null()) {
      EXPECT_EQ(fields.size(), 1u) << fields.dump();
    } else {
      EXPECT_EQ(fields["x"], c.want) << fields.dump();
    }
    auto records = Records(*log_);
    if (c.record == nullptr) {
      EXPECT_TRUE(records.empty()) << records.size();
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], c.level);
    EXPECT_EQ(records[0]["msg"], c.record);
    EXPECT_EQ(records[0]["table"], "t1");
    EXPECT_EQ(records[0]["group"], "g1");
    // Only a failed type conversion is expected to carry a "detail" field.
    if (std::string(c.name) == "list") {
      EXPECT_TRUE(records[0].contains("detail")) << records[0].dump();
    }
  }
}

// Shows from published fields how a tag's Range turns an out-of-range value into keys. With method
// "valid" and condition 0..100, 150 is dropped under "discard" but becomes x = -1 under "fixed".
// With invalidAction "save" it is also kept as x__invalid = 150. With method "invalid", a matching
// condition adds x__invalid__type holding the condition's text.
TEST_F(AppTest, ValidRangeKeys) {
  entity::RangeCondition in0to100{"number", "range", 0, 100, std::nullopt, false, ""};
  entity::RangeCondition over100{"number", "greater", std::nullopt, std::nullopt, 100, false, "超上限"};
  auto tag = [](const char* method, entity::RangeCondition c, const char* action, const char* invalidAction) {
    entity::Tag t;
    t.ID = "x";
    t.Range = entity::Range{method, std::nullopt, std::nullopt, {c}, action, -1, invalidAction};
    return t;
  };
  struct Case {
    const char* name;
    entity::Tag tag;
    double value;
    json want;
  };
  const Case cases[] = {
      {"valid, discard, save", tag("valid", in0to100, "discard", "save"), 150, {{"x__invalid", 150}}},
      {"valid, fixed, save", tag("valid", in0to100, "fixed", "save"), 150, {{"x", -1}, {"x__invalid", 150}}},
      {"valid value", tag("valid", in0to100, "fixed", "save"), 50, {{"x", 50}}},
      {"invalid, discard, save", tag("invalid", over100, "discard", "save"), 150,
       {{"x__invalid", 150}, {"x__invalid__type", "超上限"}}},
      {"invalid, discard", tag("invalid", over100, "discard", ""), 150, {{"x__invalid__type", "超上限"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mq_ = std::make_shared<recordingMQ>();
    // A fresh broker client and app for each case, so OnlyFields sees only this case's point.
    app_ = std::make_unique<driver::app>(mq_, nullptr, tables_);
    ASSERT_TRUE(app_->WritePoints(base::Context(), P({F("ok", 1), entity::Field{&c.tag, c.value}})));
    // The "ok" field is always published unchanged, so it is merged into every expectation.
    json want = c.want;
    want["ok"] = 1;
    EXPECT_EQ(OnlyFields(), want);
  }
}

// Action "latest" replaces an out-of-range value with the last in-range one, kept per table,
// device and tag.
TEST_F(AppTest, PreviousValuePerTableDeviceAndTag) {
  entity::Tag t;
  t.ID = "x";
  t.Range = entity::Range{"valid", std::nullopt, std::nullopt,
                          {{"number", "range", 0, 100, std::nullopt, false, ""}}, "latest", std::nullopt, ""};
  auto point = [&](std::string table, std::string device, double v) {
    return P({entity::Field{&t, v}}, std::move(table), std::move(device));
  };
  // d1 in t1 records 50; its out-of-range 150 then publishes the previous 50.
  // The same tag of d2, and of d1 in another table, has no previous value yet.
  ASSERT_TRUE(app_->WritePoints(base::Context(), point("t1", "d1", 50)));
  ASSERT_TRUE(app_->WritePoints(base::Context(), point("t1", "d1", 150)));
  ASSERT_TRUE(app_->WritePoints(base::Context(), point("t1", "d2", 150)));
  ASSERT_TRUE(app_->WritePoints(base::Context(), point("t2", "d1", 150)));
  // Again 50, not 150: out-of-range values never replace the stored previous value.
  ASSERT_TRUE(app_->WritePoints(base::Context(), point("t1", "d1", 150)));
  auto m = Flush();
  ASSERT_EQ(m.size(), 5u);
  // Order is kept per device, not across devices.
  std::map<std::string, std::vector<double>> got;
  // Grouping by topic keeps each device's order while allowing the app to interleave different
  // devices.
  for (const auto& msg : m) got[msg.topic].push_back(json::parse(msg.payload)["fields"]["x"].get<double>());
  EXPECT_EQ(got, (std::map<std::string, std::vector<double>>{{"data/p1/t1/d1", {50, 50, 50}},
                                                             {"data/p1/t1/d2", {150}},
                                                             {"data/p1/t2/d1", {150}}}));
}

TEST_F(AppTest, TimeDuplicatesAndDebugRecord) {
  logger::Config lc;
  // A level above SetUp's so that the DEBUG record of a successful save is captured too.
  lc.Level = 5;
  lc.Format = "json";
  logger::InitLoggerWith(lc, log_);

  auto p = P({F("a", 1), F("a", 2)});
  // A zero time is replaced by the current time in milliseconds, which must fall between the
  // before and after readings.
  p.UnixTime = 0;
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(app_->WritePoints(base::Context(), p));
  auto after = std::chrono::system_clock::now();
  auto m = Flush();
  ASSERT_EQ(m.size(), 1u);
  json j = json::parse(m[0].payload);
  EXPECT_EQ(j["fields"], json({{"a", 2}})) << "the last of the same tag wins";
  auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(j["time"].get<int64_t>(), ms(before));
  EXPECT_LE(j["time"].get<int64_t>(), ms(after));
  // The debug record quotes the exact payload that was published.
  EXPECT_EQ(Messages(*log_, "DEBUG"),
            std::vector<std::string>{"存数据点: 设备表=t1,设备=d1,数据=" + m[0].payload + ". 保存数据成功"});
}

// Queue capacity 2 with the broker held means later points are refused at once instead of waiting
// for room.
TEST_F(AppTest, FullQueueRefusesPointsWithoutBlocking) {
  app_ = std::make_unique<driver::app>(mq_, nullptr, tables_, driver::app::Options{.queueCapacity = 2});
  mq_->Hold(true);
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    // How many are accepted depends on what the publishing thread already took before blocking, so
    // only a lower bound on refusals is checked.
    auto r = app_->WritePoints(base::Context(), P({F("a", i)}));
    if (r) continue;
    ++refused;
    EXPECT_EQ(r.error().Text(), "发布队列已满,数据点未发布");
  }
  // At most one batch in the broker client's hands, one more queued.
  EXPECT_GE(refused, 2);
  // Every refused point counts as dropped.
  EXPECT_EQ(app_->Stats().dropped, static_cast<uint64_t>(refused));
  mq_->Hold(false);
  // Releases the held publishes; Flush then drains the queue and stops it.
  auto m = Flush();
  auto s = app_->Stats();
  EXPECT_EQ(m.size(), 6u - static_cast<size_t>(refused));
  EXPECT_EQ(s.published, m.size());
  auto errors = Messages(*log_, "ERROR");
  // Several refusals happened within the test's run, yet the logger rate-limits them to a single
  // ERROR line.
  ASSERT_EQ(errors.size(), 1u) << "one line per second at most";
  EXPECT_EQ(errors[0].rfind("发布队列已满,丢弃消息: 主题=data/p1/t1/d1,已丢弃=", 0), 0u) << errors[0];
  // A stopped queue refuses too.
  auto r = app_->WritePoints(base::Context(), P({F("a", 9)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "发布队列已停止,数据点未发布");
}

// With an outbox, neither a full queue nor a failing broker costs a point,
// and the stored ones come out before the next live one.
TEST_F(AppTest, WithAnOutboxAFullQueueAndAFailingBrokerLoseNoPoint) {
  // The directory name includes the process id so concurrent runs do not share it, and it is
  // cleared first in case an earlier run left files.
  const auto dir = std::filesystem::temp_directory_path() / ("app-outbox-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  mq::OutboxConfig oc;
  oc.Dir = dir.string();
  auto box = outbox::Outbox::Open(oc, mq_);
  ASSERT_TRUE(box);
  std::shared_ptr<outbox::Outbox> shared = std::move(*box);
  // One lane, so point 0 held in the broker client leaves only the queue of two, and the overflow
  // has to go to the outbox.
  mq_->SetLanes(1);
  app_ = std::make_unique<driver::app>(mq_, nullptr, tables_,
                                       driver::app::Options{.queueCapacity = 2, .outbox = shared});
  mq_->Hold(true);
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({F("a", 0)})));
  // Point 0 is now in the broker client's hands, so the lane is empty for the next four.
  ASSERT_TRUE(mq_->WaitEntered(1));
  // Two fit the lane; two more are taken past it, for the outbox.
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(app_->WritePoints(base::Context(), P({F("a", i)}))) << i;
  // Failing before releasing the gate makes point 0 and both queued points fail too, so all five
  // end up stored.
  mq_->FailWith("down");
  mq_->Hold(false);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (shared->Figures().stored < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shared->Figures().stored, 5u);
  // With the broker recovered the outbox replays what it holds; the test waits up to twenty
  // seconds for it to empty.
  mq_->Recover();
  until = std::chrono::steady_clock::now() + 20s;
  while (shared->Holding() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(shared->Holding());
  // Written only after the outbox emptied, so it must follow the five stored points: the loop
  // below expects values 0 to 5 in order.
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({F("a", 5)})));
  auto m = Flush();
  ASSERT_EQ(m.size(), 6u);
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(json::parse(m[i].payload)["fields"]["a"], i) << m[i].payload;
  EXPECT_EQ(app_->Stats().dropped, 0u);
  EXPECT_EQ(shared->Figures().replayed, 5u);
  std::filesystem::remove_all(dir);
}

// Worked numbers: 10 debug lines and 1 info line meet a limit of 6, so 5 are dropped; two points
// then fill places 7 and 8 and the third is refused; the error line finds no place either, giving
// 7 dropped. The Flush then delivers point 0, 6 lines and 2 points, 9 messages in all.
TEST_F(AppTest, DebugAndInfoLinesGiveWayToPoints) {
  // One lane of eight: debug and info lines may fill six places, points all eight.
  mq_->SetLanes(1);
  app_ = std::make_unique<driver::app>(mq_, nullptr, tables_, driver::app::Options{.queueCapacity = 8});
  mq_->Hold(true);
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({F("a", 0)})));
  ASSERT_TRUE(mq_->WaitEntered(1));  // taken by the publishing thread, the lane empty again
  for (int i = 0; i < 10; ++i) app_->LogDebug("t1", "d1", "line " + std::to_string(i));
  app_->LogInfo("t1", "d1", "info");
  EXPECT_EQ(app_->Stats().dropped, 5u);
  EXPECT_TRUE(app_->WritePoints(base::Context(), P({F("a", 1)})));
  EXPECT_TRUE(app_->WritePoints(base::Context(), P({F("a", 2)})));
  EXPECT_FALSE(app_->WritePoints(base::Context(), P({F("a", 3)})));
  // A failure's line is no debug or info line: it takes the places left to points.
  app_->LogError("t1", "d1", "e");
  EXPECT_EQ(app_->Stats().dropped, 7u);
  mq_->Hold(false);
  EXPECT_EQ(Flush().size(), 9u);
}

// Records what the publishing thread reports on each point.
class outcomes final : public entity::PointOutcome {
 public:
  void Published() override {
    std::scoped_lock lk(mu_);
    seen_.push_back("ok");
  }
  void Failed(const base::Error& e) override {
    std::scoped_lock lk(mu_);
    seen_.push_back(e.Text());
  }
  std::vector<std::string> Seen() {
    std::scoped_lock lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Each point carries the shared outcomes object; the first point is reported as "ok", the second
// with the broker's error text.
TEST_F(AppTest, ThePointsOutcomeIsReported) {
  auto o = std::make_shared<outcomes>();
  auto point = [&](int v) {
    entity::Point p = P({F("a", v)});
    p.Outcome = o;
    return p;
  };
  ASSERT_TRUE(app_->WritePoints(base::Context(), point(1)));
  // The sleep that follows lets point 1's success be reported before FailWith changes what the
  // broker client returns.
  ASSERT_TRUE(mq_->WaitEntered(1));
  std::this_thread::sleep_for(20ms);  // reported after the broker client returned
  mq_->FailWith("MQTT error [-3]: Disconnected");
  ASSERT_TRUE(app_->WritePoints(base::Context(), point(2)));
  app_->LogError("t1", "d1", "读取失败");  // log lines have no outcome
  Flush();
  EXPECT_EQ(o->Seen(), (std::vector<std::string>{"ok", "MQTT error [-3]: Disconnected"}));
}

// Both the point and the driver log line count as failed publishes.
TEST_F(AppTest, BrokerFailuresAreCountedAndLogged) {
  mq_->FailWith("MQTT error [-3]: Disconnected");
  ASSERT_TRUE(app_->WritePoints(base::Context(), P({F("a", 1)})));
  app_->LogError("t1", "d1", "读取失败");
  Flush();
  EXPECT_EQ(app_->Stats().failed, 2u);
  // The driver log line is lost without trace; the point's failure is logged.
  EXPECT_EQ(Messages(*log_, "ERROR"),
            std::vector<std::string>{"发布消息失败: 主题=data/p1/t1/d1,失败次数=1. MQTT error [-3]: Disconnected"});
}

TEST_F(AppTest, DriverLogLines) {
  // Quotes in the plain text are escaped by the app, so it ends up matching the already-escaped
  // text given to LogDebugEscaped below.
  app_->LogDebug("t1", "d1", "读取 \"块\" 1");
  app_->LogDebugEscaped("t1", "d2", R"(读取 \"块\" 1)");  // the same text, given escaped
  app_->LogInfo("t1", "d1", "i");
  app_->LogWarn("t1", "d1", "w");
  app_->LogError("t1", "d1", "e");
  // A custom topic is published as given, with no project or level part, and the value is encoded
  // as a JSON number.
  app_->Log("custom/x", base::Value(int64_t(3)));
  auto m = Flush();
  ASSERT_EQ(m.size(), 6u);
  // topic -> the "message" value as encoded
  std::map<std::string, std::string> got;
  // Each payload must have exactly a "message" value and a "time" of the form YYYY-MM-DD hh:mm:ss;
  // the first group captures the message as encoded.
  std::regex shape(R"(\{"message":(.*),"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})");
  for (const auto& msg : m) {
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(msg.payload, sm, shape)) << msg.payload;
    got[msg.topic] = sm[1];
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"logs/p1/debug/t1/d1", R"("读取 \"块\" 1")"},
                                                     {"logs/p1/debug/t1/d2", R"("读取 \"块\" 1")"},
                                                     {"logs/p1/info/t1/d1", R"("i")"},
                                                     {"logs/p1/warn/t1/d1", R"("w")"},
                                                     {"logs/p1/error/t1/d1", R"("e")"},
                                                     {"logs/custom/x", "3"}}));
}

// Debug lines wait a little for a point to travel with; with none coming they
// still go out on their own, and so does a lone error line.
TEST_F(AppTest, DriverLogLinesGoOutWithoutAPoint) {
  // Polls up to 200 times at 10 ms, about two seconds, for at least n messages.
  auto arrives = [&](size_t n) {
    for (int i = 0; i < 200 && mq_->Msgs().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return mq_->Msgs().size() >= n;
  };
  app_->LogDebug("t1", "d1", "alone");
  EXPECT_TRUE(arrives(1));
  app_->LogError("t1", "d2", "failed");
  EXPECT_TRUE(arrives(2));
  app_->LogInfo("t1", "d3", "later");
  EXPECT_TRUE(arrives(3));
}

// A point does not wait as long as the debug lines queued before it may: it
// takes them along within the gather time (the lines' longer limit applies
// only when no point follows).
TEST_F(AppTest, APointTakesTheLinesBeforeItAlongWithoutWaitingForThem) {
  // Each round queues a debug line, then writes a point and expects both messages within the
  // allowed time.
  for (int round = 0; round < 3; ++round) {
    const size_t before = mq_->Msgs().size();
    app_->LogDebug("t1", "d1", "block");
    std::this_thread::sleep_for(2ms);  // the lines' limit is running
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(app_->WritePoints(base::Context(), P({F("a", round)})));
    while (mq_->Msgs().size() < before + 2 && std::chrono::steady_clock::now() - start < 5s)
      std::this_thread::sleep_for(1ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(mq_->Msgs().size(), before + 2);
    // kLazy is the lines' own limit; staying 10 ms under it shows the point carried the line along
    // instead of waiting for it.
    EXPECT_LT(took, driver::PublishQueue::kLazy - 10ms) << "round " << round;
  }
}

// Published messages come back to be filled again: nothing of an earlier
// message (a longer text, a fifth topic part, a point's tick) may show in a later one.
TEST_F(AppTest, ReusedMessagesCarryNothingOver) {
  auto arrives = [&](size_t n) {
    for (int i = 0; i < 200 && mq_->Msgs().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return mq_->Msgs().size() >= n;
  };
  // The Tick feeds the lateness statistic checked at the end.
  auto point = [&](const char* device, int v) {
    auto p = P({F("a", v)}, "t1", device);
    p.Tick = std::chrono::steady_clock::now();
    ASSERT_TRUE(app_->WritePoints(base::Context(), p));
  };
  const std::string longText(3000, 'x');
  // Each round mixes a long text and topic with a short one, so reuse of a message from the
  // previous round would show as leftover content.
  for (int round = 0; round < 3; ++round) {
    app_->LogDebug("t1", "dev-with-a-long-name", longText);
    point("dev-with-a-long-name", 1000 + round);
    app_->LogError("t1", "d", "e");
    point("d", round);
    ASSERT_TRUE(arrives(4 * (round + 1)));
  }
  // Devices may take different lanes: the order holds per topic.
  std::map<std::string, std::vector<std::string>> byTopic;
  for (const auto& msg : mq_->Msgs()) byTopic[msg.topic].push_back(msg.payload);
  // Four topics, debug and data for each of the two devices, each seen once per round.
  ASSERT_EQ(byTopic.size(), 4u);
  for (const auto& [topic, payloads] : byTopic) ASSERT_EQ(payloads.size(), 3u) << topic;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(byTopic["logs/p1/debug/t1/dev-with-a-long-name"][round].rfind(
                  "{\"message\":\"" + longText + "\",\"time\":", 0),
              0u);
    const std::string& big = byTopic["data/p1/t1/dev-with-a-long-name"][round];
    EXPECT_NE(big.find("\"fields\":{\"a\":" + std::to_string(1000 + round) + "}"), std::string::npos) << big;
    const std::string& error = byTopic["logs/p1/error/t1/d"][round];
    EXPECT_EQ(error.rfind("{\"message\":\"e\",\"time\":", 0), 0u) << error;
    const std::string& small = byTopic["data/p1/t1/d"][round];
    EXPECT_NE(small.find("\"fields\":{\"a\":" + std::to_string(round) + "}"), std::string::npos) << small;
  }
  // Six points over three rounds; the six log lines have no Tick.
  EXPECT_EQ(app_->Stats().lateness.Count(), 6u) << "only points have a tick";
}

class WarnTest : public AppTest {
 protected:
  // A warning with id w1 and level "1" for the given table and device.
  static entity::Warn W(std::string table, std::string device) {
    entity::Warn w;
    w.ID = "w1";
    w.TableId = std::move(table);
    w.TableDataId = std::move(device);
    w.Level = "1";
    return w;
  }
};

// Each call runs when the array is built, before the loop; the final Flush confirms none of them
// published.
TEST_F(WarnTest, Checks) {
  entity::WarnRecovery rec;
  rec.ID = {"w1"};
  entity::WarnRecovery noIds;
  struct Case {
    const char* name;
    base::Result<void> r;
    const char* want;
  };
  const Case cases[] = {
      {"warning, unknown device", app_->WriteWarning({}, W("", "nobody")), "传入表id为空且未在配置中找到"},
      {"warning, device in two tables", app_->WriteWarning({}, W("", "dev-two")),
       "传入表id为空且在配置中找到多个表id"},
      {"warning, no device", app_->WriteWarning({}, W("t1", "")), "设备id为空"},
      {"recovery, no table", app_->WriteWarningRecovery({}, "", "dev-one", rec), "表id为空"},
      {"recovery, no device", app_->WriteWarningRecovery({}, "t1", "", rec), "设备id为空"},
      {"recovery, no ids", app_->WriteWarningRecovery({}, "t1", "d1", noIds), "报警id为空"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.name;
    EXPECT_EQ(c.r.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(Flush().empty());
}

// Warnings and recoveries are published synchronously. A UTC time renders with Z, and an offset of
// 8*3600 s renders 06:07:09 UTC as 14:07:09+08:00. Without a time, the current time is used, so
// only its shape is checked.
TEST_F(WarnTest, PublishedAtOnceWithTheirTimes) {
  using namespace std::chrono;
  const system_clock::time_point t = sys_days{2024y / 3 / 5} + 6h + 7min + 9s;
  auto w = W("", "dev-one");
  w.Time = entity::ZonedTime::UTC(t);
  ASSERT_TRUE(app_->WriteWarning({}, w));
  entity::WarnRecovery rec;
  rec.ID = {"w1"};
  rec.Data.Time = entity::ZonedTime{t, 8 * 3600};
  ASSERT_TRUE(app_->WriteWarningRecovery({}, "t1", "dev-one", rec));
  rec.Data.Time.reset();
  ASSERT_TRUE(app_->WriteWarningRecovery({}, "t1", "dev-one", rec));

  auto m = mq_->Msgs();  // no flush: warnings do not queue
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].topic, "warningStorage/p1/t1/dev-one");
  json j = json::parse(m[0].payload);
  EXPECT_EQ(j["table"], json({{"id", "t1"}}));
  EXPECT_EQ(j["time"], "2024-03-05T06:07:09Z");
  EXPECT_EQ(m[1].topic, "warningUpdate/p1/t1/dev-one");
  EXPECT_EQ(json::parse(m[1].payload)["data"]["recoveryTime"], "2024-03-05T14:07:09+08:00");
  std::string now = json::parse(m[2].payload)["data"]["recoveryTime"];
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << now;
}

// The broker client's error is returned as the write's own result, with the same text.
TEST_F(WarnTest, BrokerErrorIsTheResult) {
  mq_->FailWith("MQTT error [-3]: Disconnected");
  auto r = app_->WriteWarning({}, W("t1", "d1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "MQTT error [-3]: Disconnected");
}

}  // namespace
