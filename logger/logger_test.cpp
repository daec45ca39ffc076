/*
 * Tests drive the logger through its public calls, with a fixed clock and an in-memory
 * destination, so that whole records can be compared exactly. The fixture installs the clock, sets
 * the zone to UTC and returns the default logger to its provisional state after each test. Init
 * swaps in a fresh default logger over `cap_`, so each test decides the format, level and Syslog
 * fallbacks itself. Other tests use InitLogger with real streams or files, run threads against one
 * default logger, and use death tests for the fatal calls.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "logger/sink.h"

namespace logger {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// 2026-12-16T07:10:00Z plus a settable fraction.
std::atomic<int64_t> g_nanos{123400000};
// Only the fraction varies between tests, through `g_nanos`. The sum is in nanoseconds, and
// duration_cast turns it into the clock's own duration, truncating it if that duration is coarser.
system_clock::time_point FixedClock() {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(1797405000) + nanoseconds(g_nanos.load())));
}

// A Destination that keeps each record as one string; the mutex is there because several tests
// write from many threads at once.
class Capture : public Destination {
 public:
  void Write(std::string_view record) override {
    std::scoped_lock lk(mu_);
    lines_.emplace_back(record);
  }
  // Returns a copy, so callers can iterate after the lock is released while other threads keep
  // writing.
  std::vector<std::string> Lines() {
    std::scoped_lock lk(mu_);
    return lines_;
  }
  // An empty string when nothing was written, so a comparison fails with a readable value instead
  // of touching an empty vector.
  std::string Last() {
    std::scoped_lock lk(mu_);
    return lines_.empty() ? std::string() : lines_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// tzset makes the C library reread TZ. The logger also caches its zone conversion, and only
// installing a logger resets that cache, so a zone change takes effect only at the next Init.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

class LoggerTest : public testing::Test {
 protected:
  // Each test starts in UTC with the fixed clock at its default fraction.
  void SetUp() override {
    SetZone("UTC0");
    g_nanos = 123400000;
    SetClockForTest(&FixedClock);
  }
  // Puts back the provisional logger and the system clock, so the next test does not write into
  // this test's capture.
  void TearDown() override {
    ResetToProvisional();
    SetClockForTest(nullptr);
    SetZone("UTC0");
  }
  // Installs a default logger writing to `cap_`.
  void Init(std::string format, LogLevel level = 4, Syslog syslog = {"proj-svc-drv", "proj"}) {
    Config cfg;
    cfg.Level = level;
    cfg.Format = std::move(format);
    cfg.Syslog = std::move(syslog);
    // InitLoggerWith skips ChooseDestination. The new logger holds its own reference to the
    // capture, so replacing `cap_` later leaves earlier loggers writing to the old one.
    InitLoggerWith(cfg, cap_);
  }
  std::shared_ptr<Capture> cap_ = std::make_shared<Capture>();
};

// Keeps only the keys and their order, so ElementsAre checks the field order as well.
std::vector<std::string> Keys(const Fields& f) {
  std::vector<std::string> k;
  for (const auto& p : f) k.push_back(p.first);
  return k;
}

// Config's default level 4 and every number above 5 map to Info.
TEST(GetLevel, MapsSettingsNumbers) {
  struct Case {
    LogLevel in;
    Level want;
  } cases[] = {{0, Level::Error}, {1, Level::Error}, {2, Level::Error}, {3, Level::Warn},
               {4, Level::Info},  {5, Level::Debug}, {6, Level::Info},  {99, Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(getLevel(c.in), c.want) << c.in;
}

// After time, level and msg come the context fields in their fixed order. logType, service and
// projectId come from the Syslog fallback, because the context sets none of them. The fraction
// 123400000 ns is written with its trailing zeros trimmed, as ".1234".
TEST_F(LoggerTest, JsonRecordCarriesContextFieldsInFixedOrder) {
  Init("json");
  base::Context ctx = NewTDMContext(base::Context(), "t1", "d1", "poll");
  // Because the error is a focus notice, suggest and a numeric focus of 1 are attached along with
  // detail.
  ctx = NewErrorContext(ctx, NewErrorFocusNotice("检查网关地址", base::Error("dial tcp: refused")));
  WithContext(ctx).Errorf("读取失败 {} \"x\"", 3);
  EXPECT_EQ(cap_->Last(),
            R"({"time":"2026-12-16T07:10:00.1234Z","level":"ERROR","msg":"读取失败 3 \"x\"",)"
            R"("logType":"__syslog__","service":"proj-svc-drv","module":"poll","projectId":"proj",)"
            R"("table":"t1","suggest":"检查网关地址","focus":1,"tableData":"d1","detail":"dial tcp: refused"})"
            "\n");
}

TEST_F(LoggerTest, TextRecordQuotesOnlyWhereNeeded) {
  Init("text");
  // Values with a space, and empty values, are quoted; "plain" is not. "f" is a number, so its
  // empty text is ignored and 2 is written. Text time keeps exactly three fraction digits, so
  // ".123".
  Default().WithField({{"a", {"x y"}}, {"b", {""}}, {"c", {"plain"}}, {"f", {"", true, 2}}}).Infof("hello world");
  EXPECT_EQ(cap_->Last(),
            "time=2026-12-16T07:10:00.123Z level=INFO msg=\"hello world\" a=\"x y\" b=\"\" c=plain f=2\n");
  // Printable non-ASCII text needs no quotes; with no fields the record ends right after msg.
  Default().Warnf("单词");
  EXPECT_EQ(cap_->Last(), "time=2026-12-16T07:10:00.123Z level=WARN msg=单词\n");
}

TEST(TextValue, QuotingAndEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {"a b", R"("a b")"},
      {"a\"b", R"("a\"b")"},
      {"k=v", R"("k=v")"},
      {"a\\b", R"(a\b)"},  // a backslash alone is printable
      {"line\nnext", R"("line\nnext")"},
      {"tab\t", R"("tab\t")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"del\x7f", R"("del\x7f")"},
      {"设备离线", "设备离线"},
      {"bad\xff", R"("bad\xff")"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"ideo\u3000space", R"("ideo\u3000space")"},
      {"zw\u200bsp", R"("zw\u200bsp")"},
  };
  // Quoting is triggered by spaces (including Unicode spaces), quotes, '=', control bytes and
  // invalid UTF-8, and such bytes are written as escapes.
  for (const auto& c : cases) {
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// JSON time trims trailing zeros (0 gives no fraction, 120000000 gives ".12"). Text time truncates
// to milliseconds (999999999 gives ".999"). A POSIX TZ offset is written with its sign inverted,
// so "XST-8" turns 07:10 UTC into 15:10+08:00.
TEST_F(LoggerTest, TimeForms) {
  struct Case {
    const char* zone;
    int64_t nanos;
    const char* json_time;
    const char* text_time;
  } cases[] = {
      {"UTC0", 0, "2026-12-16T07:10:00Z", "2026-12-16T07:10:00.000Z"},
      {"UTC0", 120000000, "2026-12-16T07:10:00.12Z", "2026-12-16T07:10:00.120Z"},
      {"UTC0", 123456789, "2026-12-16T07:10:00.123456789Z", "2026-12-16T07:10:00.123Z"},
      {"XST-8", 5000, "2026-12-16T15:10:00.000005+08:00", "2026-12-16T15:10:00.000+08:00"},
      {"XST+5:30", 999999999, "2026-12-16T01:40:00.999999999-05:30", "2026-12-16T01:40:00.999-05:30"},
  };
  for (const auto& c : cases) {
    SetZone(c.zone);
    g_nanos = c.nanos;
    // Init must follow SetZone: installing a logger resets the cached zone conversion, so the
    // record picks up this case's zone.
    Init("json");
    Infof("m");
    EXPECT_EQ(nlohmann::json::parse(cap_->Last())["time"], c.json_time) << c.zone << " " << c.nanos;
    // Checks the table's JSON time against base::Rfc3339Local for the same instant, so the
    // expected strings and the formatter agree.
    EXPECT_EQ(c.json_time, base::Rfc3339Local(FixedClock(), -1));
    Init("text");
    Infof("m");
    EXPECT_THAT(cap_->Last(), testing::StartsWith(std::string("time=") + c.text_time + " level=INFO"));
  }
}

TEST_F(LoggerTest, LevelsFilterRecords) {
  struct Case {
    LogLevel level;
    std::vector<std::string> written;
  } cases[] = {
      {1, {"e"}}, {3, {"w", "e"}}, {4, {"i", "w", "e"}}, {5, {"d", "i", "w", "e"}}, {6, {"i", "w", "e"}},
      {99, {"i", "w", "e"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so Lines holds only this case's records.
    cap_ = std::make_shared<Capture>();
    Init("json", c.level);
    Debugf("d");
    Infof("i");
    Warnf("w");
    Errorf("e");
    std::vector<std::string> got;
    for (const auto& l : cap_->Lines()) got.push_back(nlohmann::json::parse(l)["msg"]);
    EXPECT_EQ(got, c.written) << "level " << c.level;
    // True only for level 5, the one setting that maps to Debug.
    EXPECT_EQ(IsLevelEnabled(5), c.level == 5);
  }
}

// Derived loggers share the level cell with the logger they came from, so SetLevel on the default
// is seen by a logger derived earlier.
TEST_F(LoggerTest, SetLevelReachesEarlierDerivedLoggers) {
  Init("json", 4);
  Logger derived = WithContext(NewModuleContext(base::Context(), "m")).WithField({{"k", {"v"}}});
  derived.Debugf("hidden");
  EXPECT_TRUE(cap_->Lines().empty());
  SetLevel(5);
  EXPECT_TRUE(derived.IsLevelEnabled(5));
  derived.Debugf("shown");
  auto j = nlohmann::json::parse(cap_->Last());
  EXPECT_EQ(j["level"], "DEBUG");
  EXPECT_EQ(j["msg"], "shown");
  EXPECT_EQ(j["k"], "v");
  // The same cell is written through the derived logger, so the package-level Debugf, which reads
  // it through the default gate, is filtered again.
  derived.SetLevel(4);  // and back, through the derived one
  Debugf("hidden again");
  EXPECT_EQ(cap_->Lines().size(), 1u);
}

// WithField and NewData copy the field list, so each derivation extends a copy and leaves its
// origin as it was.
TEST_F(LoggerTest, DerivationsLeaveTheOriginUnchanged) {
  Init("json");
  Logger base = Default().WithField({{"a", {"1"}}});
  Logger more = base.WithField({{"b", {"2"}}}).NewData("payload");
  EXPECT_THAT(Keys(base.fields()), ElementsAre("a"));
  EXPECT_THAT(Keys(more.fields()), ElementsAre("a", "b", "data"));
  more.Infof("x");
  EXPECT_THAT(cap_->Last(), HasSubstr(R"("msg":"x","a":"1","b":"2","data":"payload"})"));
  // A ...Context record attaches the context's fields for that record only.
  base.InfoContext(NewGroupContext(base::Context(), "g1"), "y {}", 1);
  // The logger's own fields come first, then the context's. The Syslog fallback adds logType,
  // service and projectId because the group context carries no identity of its own.
  EXPECT_THAT(cap_->Last(), HasSubstr(R"("msg":"y 1","a":"1","logType":"__syslog__","service":"proj-svc-drv",)"
                                      R"("projectId":"proj","group":"g1"})"));
  // The group field was attached only to the InfoContext record and is gone here.
  base.Infof("z");
  EXPECT_THAT(cap_->Last(), HasSubstr(R"("msg":"z","a":"1"})"));
}

TEST_F(LoggerTest, ContextFieldOrderIsFixed) {
  Init("json");
  // Attached in a scrambled order on purpose.
  base::Context ctx;
  ctx = NewDetailContext(ctx, "det");
  ctx = NewFlowContext(ctx, "flow");
  ctx = NewFocusContext(ctx, 2);
  ctx = NewTableDataContext(ctx, "dev");
  ctx = NewSuggestContext(ctx, "sug");
  ctx = NewGroupContext(ctx, "grp");
  ctx = NewTableContext(ctx, "tab");
  ctx = NewProjectContext(ctx, "prj");
  ctx = NewModuleContext(ctx, "mod");
  ctx = NewServiceContext(ctx, "svc");
  ctx = NewStackContext(ctx, base::Error("boom"));
  ctx = NewTagContext(ctx, "tag");
  ctx = NewUserIDContext(ctx, "u");
  ctx = NewTraceIDContext(ctx, "tr");
  // getFields orders the fields by key, not by the order in which they were attached.
  Fields f = getFields(ctx);
  EXPECT_THAT(Keys(f), ElementsAre("trace_id", "user_id", "tag", "stack", "logType", "service", "module", "projectId",
                                   "table", "group", "suggest", "focus", "tableData", "flow", "detail"));
  EXPECT_EQ(f[3].second.text, "boom");
  EXPECT_EQ(f[5].second.text, "svc");  // the context wins over the Syslog fallback
  EXPECT_EQ(f[7].second.text, "prj");
  EXPECT_TRUE(f[11].second.is_number);
  EXPECT_EQ(f[11].second.number, 2);

  EXPECT_EQ(FromTraceIDContext(ctx), "tr");
  EXPECT_EQ(FromUserIDContext(ctx), "u");
  EXPECT_EQ(FromTagContext(ctx), "tag");
  EXPECT_EQ(FromFlowContext(ctx), "flow");
  EXPECT_EQ(FromStackContext(ctx)->Text(), "boom");
  // An empty context gives no stack and a zero focus.
  EXPECT_EQ(FromStackContext(base::Context()), std::nullopt);
  EXPECT_EQ(FromFocusContext(base::Context()), 0);
}

// The context is built before Init: getFields reads the current default logger's Syslog each time
// it is called, not when the context was made.
TEST_F(LoggerTest, ServiceAndProjectFallBackToSyslog) {
  base::Context ctx = NewModuleContext(base::Context(), "m");
  Init("json", 4, {"p-s-d", "p"});
  EXPECT_EQ(FromServiceContext(base::Context()), "p-s-d");
  EXPECT_EQ(FromProjectContext(base::Context()), "p");
  EXPECT_THAT(Keys(getFields(ctx)), ElementsAre("logType", "service", "module", "projectId"));
  // Records that do not go through a context get no identity fields.
  Infof("plain");
  EXPECT_THAT(cap_->Last(), HasSubstr(R"("msg":"plain"})"));

  // An empty service name drops both logType and service; an empty project drops projectId.
  Init("json", 4, {"", "p"});
  EXPECT_THAT(Keys(getFields(ctx)), ElementsAre("module", "projectId"));
  Init("json", 4, {"", ""});
  EXPECT_THAT(Keys(getFields(ctx)), ElementsAre("module"));
  EXPECT_TRUE(getFields(base::Context()).empty());
  // A zero focus is not written.
  EXPECT_TRUE(getFields(NewFocusContext(base::Context(), 0)).empty());
}

// Only a notice itself yields suggest and focus. Wrapping it or annotating it keeps just detail,
// though the detail text always matches the error's Text.
TEST_F(LoggerTest, ErrorContextTakesAdviceOnlyFromTheErrorItself) {
  Init("json", 4, {});
  base::Error notice = NewErrorFocusNotice("检查串口服务器", base::Error("i/o timeout"));
  EXPECT_EQ(notice.Text(), "i/o timeout");
  struct Case {
    const char* name;
    base::Error err;
    std::vector<std::string> keys;
  } cases[] = {
      {"plain", base::Error("i/o timeout"), {"detail"}},
      {"notice", notice, {"suggest", "focus", "detail"}},
      {"wrapped notice", base::Error::Wrap("读取失败: i/o timeout", notice), {"detail"}},
      {"annotated notice", base::Error::Annotate(notice), {"detail"}},
  };
  for (const auto& c : cases) {
    base::Context ctx = NewErrorContext(base::Context(), c.err);
    Fields f = getFields(ctx);
    EXPECT_EQ(Keys(f), c.keys) << c.name;
    EXPECT_EQ(FromDetailContext(ctx), c.err.Text()) << c.name;
  }
  base::Context ctx = NewErrorContext(base::Context(), notice);
  EXPECT_EQ(FromSuggestContext(ctx), "检查串口服务器");
  EXPECT_EQ(FromFocusContext(ctx), 1);
  // No error: the context comes back as it was.
  base::Context m = NewModuleContext(base::Context(), "m");
  // An empty optional error returns the context as it was, keeping its module field.
  EXPECT_EQ(Keys(getFields(NewErrorContext(m, std::optional<base::Error>()))), std::vector<std::string>{"module"});
}

// Each argument is formatted with "{}" and the arguments are joined with single spaces; types may
// be mixed.
TEST_F(LoggerTest, LnFormsJoinWithOneSpace) {
  Init("json");
  Errorln("连接", "断开");
  EXPECT_EQ(nlohmann::json::parse(cap_->Last())["msg"], "连接 断开");
  Default().Infoln("a", 1, base::Error("e"));
  EXPECT_EQ(nlohmann::json::parse(cap_->Last())["msg"], "a 1 e");
  Default().Println("one");
  EXPECT_EQ(nlohmann::json::parse(cap_->Last())["msg"], "one");
  // No line break is appended to the message itself.
  EXPECT_THAT(cap_->Last(), Not(HasSubstr("\\n")));
}

// Before Init, the provisional logger's destination is written directly with a local date, the
// time and the line, bypassing the record format. The final "\n" is dropped, and one is added
// back.
TEST_F(LoggerTest, PlainLinesBecomeInfoRecordsAfterInit) {
  testing::internal::CaptureStderr();
  PrintLine("before init\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "2026/12/16 07:10:00 before init\n");

  Init("json");
  PrintLine("after init\n");
  EXPECT_THAT(cap_->Last(), HasSubstr(R"("level":"INFO","msg":"after init"})"));
  // After Init, PrintLine logs at Info, so a level of 1 (Error) drops the line.
  SetLevel(1);
  PrintLine("dropped");
  EXPECT_EQ(cap_->Lines().size(), 1u);
}

// The provisional logger's Enabled ignores the level cell, so SetLevel has no effect until
// InitLogger runs. Its records are the date, time, level, msg and text-quoted fields.
TEST_F(LoggerTest, ProvisionalLoggerWritesInfoAndAboveToStderr) {
  ResetToProvisional();
  testing::internal::CaptureStderr();
  Default().WithField({{"k", {"a b"}}, {"n", {"1"}}}).Infof("starting {}", "up");
  Debugf("not shown");
  SetLevel(5);  // no effect before InitLogger
  Debugf("still not shown");
  SetLevel(1);
  Warnf("warned");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "2026/12/16 07:10:00 INFO starting up k=\"a b\" n=1\n"
            "2026/12/16 07:10:00 WARN warned\n");
}

// Output and Format choices, observed on the real standard streams.
TEST_F(LoggerTest, InitLoggerChoosesDestinationAndFormat) {
  // Output and Format are matched case-sensitively. "file" with no path, an unknown Output, and
  // "STDERR" all go to stdout, and any Format other than "json" gives text.
  struct Case {
    std::string output, file, format;
    bool to_stderr;
    bool json;
  } cases[] = {
      {"stdout", "", "json", false, true},  {"stderr", "", "json", true, true},
      {"file", "", "json", false, true},    {"console", "", "text", false, false},
      {"STDERR", "", "", false, false},     {"", "", "JSON", false, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Output = c.output;
    cfg.OutputFile = c.file;
    cfg.Format = c.format;
    InitLogger(cfg);
    // Capture starts after InitLogger, so only the record itself is seen.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Infof("where");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    const std::string& got = c.to_stderr ? err : out;
    const std::string& other = c.to_stderr ? out : err;
    SCOPED_TRACE(c.output + "/" + c.format);
    EXPECT_EQ(other, "");
    if (c.json)
      EXPECT_THAT(got, testing::MatchesRegex(R"(\{"time":"[^"]+","level":"INFO","msg":"where"\}
)"));
    else
      EXPECT_THAT(got, testing::MatchesRegex(R"(time=\S+ level=INFO msg=where
)"));
  }
}

// Records from many threads come out whole, one per line, none lost.
TEST_F(LoggerTest, ConcurrentRecordsDoNotInterleave) {
  // The real clock: this test checks record integrity, not times.
  SetClockForTest(nullptr);
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("logger_conc_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  Config cfg;
  cfg.Output = "file";
  // The subdirectory does not exist yet, so the file destination has to create it for any line to
  // be read back.
  cfg.OutputFile = (dir / "sub" / "driver.log").string();
  cfg.Format = "json";
  cfg.Syslog = {"svc", "prj"};
  InitLogger(cfg);

  constexpr int kThreads = 8, kEach = 500;
  // A long pad makes each record several hundred bytes, so interleaved writes would break the
  // JSON.
  std::string pad(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logger l = WithContext(NewTDContext(base::Context(), "t", std::to_string(t)));
      for (int i = 0; i < kEach; ++i) l.Infof("{} {} {}", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();
  // The threads have finished and their loggers are gone, so dropping the default logger releases
  // the file before it is read back.
  ResetToProvisional();  // closes the file

  std::ifstream in(cfg.OutputFile);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);  // throws on a torn line
    // tableData carries the thread index set by NewTDContext in that thread.
    int t = std::stoi(j["tableData"].get<std::string>());
    std::istringstream msg(j["msg"].get<std::string>());
    int mt, mi;
    std::string mpad;
    msg >> mt >> mi >> mpad;
    EXPECT_EQ(mt, t);
    EXPECT_EQ(mi, next[t]++);  // each thread's records in its own order
    EXPECT_EQ(mpad, pad);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEach);
  std::filesystem::remove_all(dir);
}

// Four threads keep logging while the default logger is replaced 200 times, switching between
// formats and levels. FromServiceContext reads the default Syslog through a pointer that keeps its
// logger alive while the slot changes.
TEST_F(LoggerTest, DefaultCanBeReplacedWhileLogging) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        WithContext(NewModuleContext(base::Context(), "m")).Infof("x");
        Default().Debugf("y");
        (void)FromServiceContext(base::Context());
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    Init(i % 2 ? "json" : "text", i % 2 ? 5 : 4, {"s" + std::to_string(i), "p"});
    std::this_thread::yield();
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_FALSE(cap_->Lines().empty());
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, FatalWritesTheRecordThenExitsWithOne) {
  // The threadsafe style re-runs the binary for the child, which is safer with the threads started
  // by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.Output = "stderr";
        cfg.Format = "json";
        InitLogger(cfg);
        Fatalf("mq connect: {}", base::Error("refused"));
      },
      testing::ExitedWithCode(1), R"(\{"time":"[^"]+","level":"ERROR","msg":"mq connect: refused"\})");
  // In this child no InitLogger has run, so the provisional logger writes "ERROR before init" to
  // stderr; the two arguments are joined by one space.
  EXPECT_EXIT(Default().Fatalln("before", "init"), testing::ExitedWithCode(1), R"(ERROR before init)");
}

// Format is left empty here, so the file gets text records at the default level.
TEST_F(LoggerDeathTest, FatalRecordReachesTheLogFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this binary, so the path must not depend on the process id.
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "logger_fatal_tmp";
  std::filesystem::remove_all(dir);
  std::string file = (dir / "d.log").string();
  EXPECT_EXIT(
      {
        Config cfg;
        cfg.Output = "file";
        cfg.OutputFile = file;
        InitLogger(cfg);
        Infof("first");
        Default().Fatalln("last words");
      },
      testing::ExitedWithCode(1), "");
  // Read only after the child has exited, so the expected lines must already be in the file before
  // quick_exit ends the child.
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), testing::MatchesRegex(R"(time=\S+ level=INFO msg=first
time=\S+ level=ERROR msg="last words"
)"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace logger
