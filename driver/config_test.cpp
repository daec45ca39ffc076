/*
 * Tests for the settings loader. ConfigTest gives each test a fresh temporary directory; Args
 * passes that directory as --config, Write puts settings files into it, and MustLoad and MustFail
 * call LoadConfigFrom with an explicit argument list and environment map. The cases cover which
 * file is chosen, the order of flag, environment, file and default, how values of any form are
 * converted, read and decode errors with their exit statuses, and the usage text. They also cover
 * the global record through UseSettings, LoadConfig, DriverKey and the GroupID accessors, and the
 * duration and integer parsers in settings. The exit tests run LoadConfig in a child process
 * through EXPECT_EXIT.
 */
#include "driver/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/settings.h"

namespace driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using ::testing::HasSubstr;

// A fresh directory per test; files are written into it by name.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer from data(). The ASSERT stops
  // the test before dir_ is used if the directory could not be made.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mrt-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory with everything written into it, including the subdirectory made by
  // FileSearchOrder.
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode passes text such as "\t" to the loader byte for byte. An existing file is
  // truncated, so tests can rewrite config.yaml between loads.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // The caller's flags come first and --config last, e.g. {"--project", "fl"} becomes
  // {"--project", "fl", "--config=<dir>"}.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    extra.push_back("--config=" + dir_.string());
    return extra;
  }
  // On failure this records the loader's text but still returns an all-default Config, so the
  // EXPECTs after it and later loop cases keep running instead of dereferencing an empty expected.
  Config MustLoad(const std::vector<std::string>& args, const Env& env = {}) {
    auto c = LoadConfigFrom(args, env);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    return c ? *c : Config{};
  }
  // On an unexpected success this returns a default LoadError, whose step is Flags, so the step
  // checks that follow also fail visibly.
  LoadError MustFail(const std::vector<std::string>& args, const Env& env = {}) {
    auto c = LoadConfigFrom(args, env);
    EXPECT_FALSE(c.has_value());
    return c ? LoadError{} : c.error();
  }

  fs::path dir_;
};

// Loading stops at ReadFile whenever no settings file exists, even though flags and environment
// supply values. The text quotes the searched directory inside brackets.
TEST_F(ConfigTest, NoFileIsAReadErrorEvenWithEverythingGiven) {
  LoadError e = MustFail(Args({"--serviceId=s", "--project", "p"}), {{"DRIVER.ID", "d"}, {"DRIVER.NAME", "n"}});
  EXPECT_EQ(e.step, LoadStep::ReadFile);
  EXPECT_EQ(e.ExitStatus(), 1);
  EXPECT_EQ(e.Message(), "读取配置错误,");
  EXPECT_EQ(e.text, "Config File \"config\" Not Found in \"[" + dir_.string() + "]\"");
}

// Each file holds "serviceId: <its own name>", so ServiceID shows which candidate was read. Each
// pair shows which name beats the other, and a name outside the candidates, such as config.txt, is
// never read.
TEST_F(ConfigTest, FileSearchOrder) {
  struct Case {
    std::vector<std::string> files;  // created in this order, each naming itself in serviceId
    std::string chosen;
  };
  const Case cases[] = {
      {{"config.yaml", "config.json"}, "config.json"},
      {{"config", "config.yml"}, "config.yml"},
      {{"config.ini", "config.env"}, "config.env"},
      {{"config.properties", "config.toml"}, "config.toml"},
      {{"config"}, "config"},
      {{"config.txt", "config"}, "config"},
  };
  for (const Case& c : cases) {
    // The directory is wiped and recreated for each case so files left from the previous case do
    // not compete.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& f : c.files) Write(f, "serviceId: " + f + "\n");
    EXPECT_EQ(MustLoad(Args()).ServiceID, c.chosen);
  }
  // A directory named like a settings file is no file.
  fs::remove_all(dir_);
  // A directory named config.json must be passed over, so config.ini is read instead.
  fs::create_directories(dir_ / "config.json");
  Write("config.ini", "serviceId: ini\n");
  EXPECT_EQ(MustLoad(Args()).ServiceID, "ini");
}

// The extension does not choose the parser; every file is read as YAML, and the JSON form works
// because it is also a YAML flow mapping.
TEST_F(ConfigTest, AnyExtensionIsReadAsYaml) {
  Write("config.json", "serviceId: s1\ndriver:\n  id: d1\n");
  Config c = MustLoad(Args());
  EXPECT_EQ(c.ServiceID, "s1");
  EXPECT_EQ(c.Driver.ID, "d1");
  // JSON that is also YAML reads too.
  Write("config.json", R"({"serviceId": "s2", "driverGrpc": {"port": 1234}})");
  c = MustLoad(Args());
  EXPECT_EQ(c.ServiceID, "s2");
  EXPECT_EQ(c.DriverGrpc.Port, 1234);
}

TEST_F(ConfigTest, ConfigFlagTakesTheSeparateForm) {
  Write("config.yaml", "serviceId: s\n");
  // "positional" and everything after "--" stay arguments, so "--unknown" there raises no
  // unknown-flag error. --config also takes its value from the next argument.
  EXPECT_EQ(MustLoad({"positional", "--config", dir_.string(), "--", "--unknown"}).ServiceID, "s");
}

// An empty file yields the all-default record. Kafka Partition and AutoCommit stay empty optionals
// rather than becoming 0 or false.
TEST_F(ConfigTest, BuiltInDefaults) {
  Write("config.yaml", "");
  Config c = MustLoad(Args());
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.ServiceID, "");
  EXPECT_EQ(c.DriverGrpc.Host, "driver-manager");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(c.DriverGrpc.Timeout, 600s);
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, 60s);
  EXPECT_EQ(c.MQ.MQTT.Host, "mqtt-broker");
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Host, "rabbitmq");
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Rabbit.Username, "admin");
  EXPECT_THAT(c.MQ.Kafka.Brokers, ::testing::ElementsAre("kafka:9092"));
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.MQ.Kafka.AutoCommit.has_value());
  EXPECT_FALSE(c.Pprof.Enable);
}

// The order is flag over environment over file over default. An empty environment value counts as
// unset, yet an empty flag value "--serviceId=" still overrides both env and file. Environment
// names are the upper-case dotted key path and match only in that case.
TEST_F(ConfigTest, PrecedenceFlagEnvFileDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    Env env;
    std::string file;
    std::string service, project, host;
  };
  const Case cases[] = {
      {"flag wins", {"--serviceId=flag"}, {{"SERVICEID", "env"}}, "serviceId: file\n", "flag", "default",
       "driver-manager"},
      {"env over file", {}, {{"SERVICEID", "env"}}, "serviceId: file\n", "env", "default", "driver-manager"},
      {"file", {}, {}, "serviceId: file\nproject: fp\n", "file", "fp", "driver-manager"},
      {"empty env is unset", {}, {{"SERVICEID", ""}, {"PROJECT", ""}}, "serviceId: file\n", "file", "default",
       "driver-manager"},
      {"empty flag still wins", {"--serviceId="}, {{"SERVICEID", "env"}}, "serviceId: file\n", "", "default",
       "driver-manager"},
      {"env over default", {}, {{"DRIVERGRPC.HOST", "envhost"}, {"PROJECT", "ep"}}, "", "", "ep", "envhost"},
      {"file over default", {}, {}, "driverGrpc:\n  host: filehost\n", "", "default", "filehost"},
      {"flag over file project", {"--project", "fl"}, {{"PROJECT", "ep"}}, "project: fp\n", "", "fl",
       "driver-manager"},
      {"lower-case env name is another variable", {}, {{"serviceid", "x"}}, "", "", "default", "driver-manager"},
  };
  for (const Case& c : cases) {
    // Prints the case name with any failure raised inside this loop.
    SCOPED_TRACE(c.name);
    Write("config.yaml", c.file);
    Config cfg = MustLoad(Args(c.flags), c.env);
    EXPECT_EQ(cfg.ServiceID, c.service);
    EXPECT_EQ(cfg.Project, c.project);
    EXPECT_EQ(cfg.DriverGrpc.Host, c.host);
  }
}

// Environment variables count only for keys the loader already knows from a flag, a default or the
// file. driver.id, driver.name, pprof.host and mq.kafka.version are unknown in the first load, so
// their variables are ignored.
TEST_F(ConfigTest, EnvironmentCountsOnlyForKnownKeys) {
  Env env = {{"DRIVER.ID", "envid"}, {"DRIVER.NAME", "envname"}, {"SERVICEID", "s"}, {"PROJECT", "p"},
             {"GROUPID", "g"},       {"PPROF.HOST", "h"},         {"MQ.KAFKA.VERSION", "2.8.0"}};
  Write("config.yaml", "log:\n  level: 5\n");
  Config c = MustLoad(Args(), env);
  EXPECT_EQ(c.Driver.ID, "");
  EXPECT_EQ(c.Driver.Name, "");
  EXPECT_EQ(c.Pprof.Host, "");
  EXPECT_EQ(c.MQ.Kafka.Version, "");
  // Flags make these keys known, so they always count.
  EXPECT_EQ(c.ServiceID, "s");
  EXPECT_EQ(c.Project, "p");
  EXPECT_EQ(c.GroupID, "g");

  // A key present in the file, even without a value, lets the environment in.
  Write("config.yaml", "driver:\n  id: fileid\n  name:\npprof:\n  host: fh\n");
  c = MustLoad(Args(), env);
  EXPECT_EQ(c.Driver.ID, "envid");
  EXPECT_EQ(c.Driver.Name, "envname");
  EXPECT_EQ(c.Pprof.Host, "h");
}

// Section and member names match in any letter case. Setting some members of a section keeps the
// defaults of the rest, e.g. Port 9224.
TEST_F(ConfigTest, KeysIgnoreLetterCase) {
  for (const char* section : {"DriverGrpc", "drivergrpc", "DRIVERGRPC"}) {
    SCOPED_TRACE(section);
    Write("config.yaml", std::string(section) + ":\n  HOST: h1\n  waittime: 1s\n  Health:\n    RETRY: 9\n");
    Config c = MustLoad(Args());
    EXPECT_EQ(c.DriverGrpc.Host, "h1");
    EXPECT_EQ(c.DriverGrpc.WaitTime, 1s);
    EXPECT_EQ(c.DriverGrpc.Health.Retry, 9);
    EXPECT_EQ(c.DriverGrpc.Port, 9224);  // the defaults of the section stay
  }
  // GROUPID nested under mq.kafka fills the Kafka GroupID, not the top-level GroupID.
  Write("config.yaml", "SERVICEID: a\nMq:\n  Kafka:\n    GROUPID: grp\n    clientid: cli\n");
  Config c = MustLoad(Args());
  EXPECT_EQ(c.ServiceID, "a");
  EXPECT_EQ(c.MQ.Kafka.GroupID, "grp");
  EXPECT_EQ(c.MQ.Kafka.ClientID, "cli");
}

// Values convert from whatever YAML form they have. 123 becomes text "123", 1.50 becomes "1.5",
// quoted '9000' becomes an int, 0x10 becomes 16, true as a number gives 1, and 0 as a bool gives
// false. "a:1,b:2" splits into two brokers, and the unknown section is ignored.
TEST_F(ConfigTest, LenientValueForms) {
  Write("config.yaml",
        "serviceId: 123\n"
        "groupId: 1.50\n"
        "driverGrpc:\n"
        "  port: '9000'\n"
        "  waitTime: 5\n"
        "  timeout: 1m30s\n"
        "  health:\n"
        "    requestTime: 1.5h\n"
        "    retry: true\n"
        "  limit: 0x10\n"
        "mq:\n"
        "  timeout: 3µs\n"
        "  mqtt:\n"
        "    keepAlive: '30'\n"
        "    password: 1234\n"
        "  kafka:\n"
        "    brokers: a:1,b:2\n"
        "    partition: '3'\n"
        "    autoCommit: 0\n"
        "pprof:\n"
        "  enable: 'true'\n"
        "  port: 6060\n"
        "unknown:\n"
        "  key: [1, 2]\n");
  Config c = MustLoad(Args());
  EXPECT_EQ(c.ServiceID, "123");
  EXPECT_EQ(c.GroupID, "1.5");
  EXPECT_EQ(c.DriverGrpc.Port, 9000);
  // A bare number as a duration counts nanoseconds: 5 gives 5ns, not 5s.
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5ns);
  EXPECT_EQ(c.DriverGrpc.Timeout, 90s);
  // 1.5h is 90 minutes, and 1m30s above is 90 seconds.
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 90min);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 1);
  EXPECT_EQ(c.DriverGrpc.Limit, 16);
  EXPECT_EQ(c.MQ.Timeout, 3us);
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 30u);
  EXPECT_EQ(c.MQ.MQTT.Password, "1234");
  EXPECT_THAT(c.MQ.Kafka.Brokers, ::testing::ElementsAre("a:1", "b:2"));
  EXPECT_EQ(c.MQ.Kafka.Partition, 3);
  EXPECT_EQ(c.MQ.Kafka.AutoCommit, false);
  EXPECT_TRUE(c.Pprof.Enable);
  EXPECT_EQ(c.Pprof.Port, "6060");
}

TEST_F(ConfigTest, EnvironmentTextsConvertLikeFileValues) {
  Write("config.yaml", "mq:\n  kafka:\n    partition: 1\n");
  Env env = {{"DRIVERGRPC.WAITTIME", "5"},          {"DRIVERGRPC.TIMEOUT", "2m"},
             {"MQ.KAFKA.BROKERS", "k1:9092,k2:9092"}, {"MQ.KAFKA.PARTITION", "7"},
             {"PPROF.ENABLE", "1"},                   {"LOG.LEVEL", "5"}};
  Config c = MustLoad(Args(), env);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5ns);
  EXPECT_EQ(c.DriverGrpc.Timeout, 2min);
  EXPECT_THAT(c.MQ.Kafka.Brokers, ::testing::ElementsAre("k1:9092", "k2:9092"));
  EXPECT_EQ(c.MQ.Kafka.Partition, 7);
  EXPECT_TRUE(c.Pprof.Enable);
  EXPECT_EQ(c.Log.Level, 5u);
}

// Each wrong form stops at Decode, with the key path and the reason in the text. The out-of-range
// case is a quoted number too large for the partition's integer type.
TEST_F(ConfigTest, WrongValueFormIsADecodeError) {
  struct Case {
    std::string file;
    std::string mentions;
  };
  const Case cases[] = {
      {"driverGrpc:\n  port: abc\n", "'driverGrpc.port' as int"},
      {"driverGrpc:\n  waitTime: 5x\n", "time: unknown unit \"x\" in duration \"5x\""},
      {"driverGrpc:\n  waitTime: '1.5'\n", "time: missing unit in duration \"1.5\""},
      {"mq:\n  timeout: ''\n", "time: invalid duration \"\""},
      {"pprof:\n  enable: maybe\n", "'pprof.enable' as bool"},
      {"driverGrpc: 5\n", "'driverGrpc' expected a map"},
      {"driverGrpc:\n  host: [a, b]\n", "'driverGrpc.host' expected type 'string'"},
      {"mq:\n  kafka:\n    partition: '99999999999'\n", "value out of range"},
      {"mq:\n  kafka:\n    brokers: {a: 1}\n", "mq.kafka.brokers"},
      {"log:\n  level: -1x\n", "log.level"},
      {"driverGrpc:\n  port: \"1\\n2\"\n", "parsing \"1\\n2\": invalid syntax"},  // stays one line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write("config.yaml", c.file);
    LoadError e = MustFail(Args());
    EXPECT_EQ(e.step, LoadStep::Decode);
    EXPECT_EQ(e.Message(), "配置解析错误: ");
    EXPECT_THAT(e.text, HasSubstr(c.mentions));
    // The text must hold no newline, because LoadConfig prints it as a single log line; the
    // escaped "1\n2" appears quoted rather than raw.
    EXPECT_EQ(e.text.find('\n'), std::string::npos);
  }
  // An environment value is checked the same way.
  Write("config.yaml", "");
  // DRIVERGRPC.PORT="x" fails at Decode just like the file form "port: abc".
  EXPECT_EQ(MustFail(Args(), {{"DRIVERGRPC.PORT", "x"}}).step, LoadStep::Decode);
}

// Syntax faults, a top-level scalar or list, and a self-referencing alias all stop at ReadFile,
// before any key is decoded, with "While parsing config: " before the parser's text.
TEST_F(ConfigTest, MalformedFileIsAReadError) {
  const char* files[] = {
      "driverGrpc: [\n",  // unterminated
      "just text\n",      // not a map
      "- 1\n- 2\n",       // a list
      "a: &x {b: *x}\n",  // a self-referencing alias
      "\t- bad indent\n: :\n",
  };
  for (const char* f : files) {
    SCOPED_TRACE(f);
    Write("config.yaml", f);
    LoadError e = MustFail(Args());
    EXPECT_EQ(e.step, LoadStep::ReadFile);
    EXPECT_THAT(e.text, HasSubstr("While parsing config: "));
  }
  // Aliases that would expand enormously are refused, not expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; i++) {
    bomb += fmt::format("a{}: &a{} [", i, i);
    // The separator goes before every alias but the first, giving "[*a0, *a0, ...]".
    for (int j = 0; j < 10; j++) bomb += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    bomb += "]\n";
  }
  Write("config.yaml", bomb);
  EXPECT_EQ(MustFail(Args()).step, LoadStep::ReadFile);
}

// Flag names are case-sensitive, so --serviceid is unknown. -h and --help end with empty text but
// the same Flags step and exit 2, and every case carries the usage text.
TEST_F(ConfigTest, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"--serviceid=x"}, "unknown flag: --serviceid"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--help"}, ""},
      {{"-h"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    LoadError e = MustFail(c.args);
    EXPECT_EQ(e.step, LoadStep::Flags);
    EXPECT_EQ(e.ExitStatus(), 2);
    EXPECT_EQ(e.text, c.text);
    EXPECT_THAT(e.usage, HasSubstr("--serviceId string"));
  }
}

// Flags are listed sorted by name, with "(default ...)" only where the default is not empty; prog
// replaces the program name in the first line.
TEST(FlagUsage, ListsFlagsSortedWithDefaults) {
  auto r = LoadSettingsFrom({"--bad"}, {}, "prog");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().usage,
            "Usage of prog:\n"
            "      --config string      配置文件 (default \"./etc/\")\n"
            "      --groupId string     组id\n"
            "      --project string     项目id (default \"default\")\n"
            "      --serviceId string   服务id\n");
}

// DriverKey reads the merged store. Quoted '7' converts to 7, the empty DRIVER.IDLE does not
// override it, "abc" gives 0, and 10.0 gives 10. driver.delay is found only in the environment,
// and lookup ignores letter case. UseSettings installs this record globally, so Cfg() changes for
// the whole test binary.
TEST_F(ConfigTest, DriverKeysReadTheMergedStore) {
  Write("config.yaml", "driver:\n  id: d\n  timeout: 20\n  idle: '7'\n  sleep: abc\n  retries: 10.0\n");
  auto s = LoadSettingsFrom(Args(), {{"DRIVER.DELAY", "3"}, {"DRIVER.IDLE", ""}});
  ASSERT_TRUE(s.has_value());
  UseSettings(std::move(*s));
  EXPECT_EQ(DriverKey("driver.timeout"), 20);
  EXPECT_EQ(DriverKey("driver.idle"), 7);   // empty environment value is unset
  EXPECT_EQ(DriverKey("driver.sleep"), 0);  // not a number
  EXPECT_EQ(DriverKey("driver.delay"), 3);  // only in the environment
  EXPECT_EQ(DriverKey("DRIVER.TIMEOUT"), 20);
  EXPECT_EQ(DriverKey("driver.retries"), 10);
  EXPECT_EQ(DriverKey("driver.absent"), 0);
  EXPECT_EQ(Cfg().Driver.ID, "d");

  // The value set under the lock is what the next GetGroupID returns.
  SetGroupID("g2");
  EXPECT_EQ(GetGroupID(), "g2");
}

// Describe prints every member with its name in %+v form but leaves both Password fields out
// entirely, so neither the value nor the word "Password" appears. Timeout 600s prints as 10m0s,
// and unset optionals print as <nil>.
TEST_F(ConfigTest, DescribeLeavesOutPasswords) {
  Write("config.yaml",
        "serviceId: s1\nmq:\n  mqtt:\n    password: mqttsecret\n  rabbit:\n    password: rabbitsecret\n");
  Config c = MustLoad(Args());
  ASSERT_EQ(c.MQ.MQTT.Password, "mqttsecret");
  std::string d = Describe(c);
  EXPECT_THAT(d, ::testing::StartsWith("{ServiceID:s1 GroupID: Project:default Driver:{ID: Name:} DriverGrpc:{Host:"
                                       "driver-manager Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s "
                                       "Timeout:10m0s Limit:100} Log:{Level:4 "));
  EXPECT_THAT(d, HasSubstr("MQTT:{Host:mqtt-broker Port:1883 Username:admin KeepAlive:60"));
  EXPECT_THAT(d, HasSubstr("Kafka:{Brokers:[kafka:9092] Version: GroupID: ClientID: MaxOpenRequests:0 Balancer: "
                           "Partition:<nil> AutoCommit:<nil> TLS:{Enable:false CAFile: CertFile: KeyFile: "
                           "InsecureSkipVerify:false}}"));
  EXPECT_THAT(d, ::testing::EndsWith("Pprof:{Enable:false Host: Port:}}"));
  EXPECT_THAT(d, ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(d, ::testing::Not(HasSubstr("Password")));
}

// Neither outbox.dir nor replayRate is in the file, yet their variables apply because their
// defaults ("" and 5000) make the keys known. syncInterval keeps its 250ms precision.
TEST_F(ConfigTest, OutboxKeysHaveTheirDefaultsAndReadTheEnvironment) {
  Write("config.yaml", "serviceId: s1\nmq:\n  outbox:\n    maxBytes: 1048576\n    syncInterval: 250ms\n");
  Config off = MustLoad(Args());
  EXPECT_EQ(off.MQ.Outbox.Dir, "");
  EXPECT_EQ(off.MQ.Outbox.ReplayRate, 5000u);
  Config c = MustLoad(Args(), {{"MQ.OUTBOX.DIR", "/var/lib/mrt/outbox"}, {"MQ.OUTBOX.REPLAYRATE", "300"}});
  EXPECT_EQ(c.MQ.Outbox.Dir, "/var/lib/mrt/outbox");
  EXPECT_EQ(c.MQ.Outbox.MaxBytes, 1048576u);
  EXPECT_EQ(c.MQ.Outbox.ReplayRate, 300u);
  EXPECT_EQ(c.MQ.Outbox.SyncInterval, std::chrono::milliseconds(250));
  EXPECT_THAT(Describe(c),
              HasSubstr("Outbox:{Dir:/var/lib/mrt/outbox MaxBytes:1048576 ReplayRate:300 SyncInterval:250ms}"));
}

// Each broker has its own TLS section; the file, the environment and the
// defaults meet as for every other key.
TEST_F(ConfigTest, TLSSettingsPerBroker) {
  // The rabbit entries use lenient forms: quoted 'true' and 1 both read as true.
  Write("config.yaml",
        "mq:\n  mqtt:\n    tls:\n      enable: true\n      caFile: /etc/ca.pem\n      certFile: /etc/c.pem\n"
        "      keyFile: /etc/c.key\n  rabbit:\n    tls:\n      enable: 'true'\n      insecureSkipVerify: 1\n");
  // Kafka TLS comes only from the environment, and it applies because the TLS keys have defaults.
  Config c = MustLoad(Args(), {{"MQ.KAFKA.TLS.ENABLE", "true"}, {"MQ.KAFKA.TLS.CAFILE", "/k/ca.pem"}});
  const mq::TLSConfig& m = c.MQ.MQTT.TLS;
  EXPECT_TRUE(m.Enable);
  EXPECT_EQ(m.CAFile, "/etc/ca.pem");
  EXPECT_EQ(m.CertFile, "/etc/c.pem");
  EXPECT_EQ(m.KeyFile, "/etc/c.key");
  EXPECT_FALSE(m.InsecureSkipVerify);  // verification stays on unless turned off
  EXPECT_TRUE(c.MQ.Rabbit.TLS.Enable);
  EXPECT_TRUE(c.MQ.Rabbit.TLS.InsecureSkipVerify);
  EXPECT_TRUE(c.MQ.Kafka.TLS.Enable);
  EXPECT_EQ(c.MQ.Kafka.TLS.CAFile, "/k/ca.pem");
  EXPECT_EQ(c.MQ.MQTT.DNS(), "ssl://mqtt-broker:1883");

  // Paths are shown, nothing read from the files.
  std::string d = Describe(c);
  EXPECT_THAT(d, HasSubstr("ProtocolVersion:4 TLS:{Enable:true CAFile:/etc/ca.pem CertFile:/etc/c.pem "
                           "KeyFile:/etc/c.key InsecureSkipVerify:false}}"));
  EXPECT_THAT(d, HasSubstr("Queue: TLS:{Enable:true CAFile: CertFile: KeyFile: InsecureSkipVerify:true}}"));

  Write("config.yaml", "");
  Config off = MustLoad(Args());
  EXPECT_FALSE(off.MQ.MQTT.TLS.Enable);
  EXPECT_FALSE(off.MQ.Rabbit.TLS.Enable);
  EXPECT_FALSE(off.MQ.Kafka.TLS.Enable);
  EXPECT_EQ(off.MQ.MQTT.DNS(), "tcp://mqtt-broker:1883");

  // Bad TLS values stop at Decode like any other key; "tls: on" is a scalar where a map is
  // expected.
  const std::pair<const char*, const char*> bad[] = {
      {"mq:\n  mqtt:\n    tls:\n      enable: maybe\n", "'mq.mqtt.tls.enable' as bool"},
      {"mq:\n  rabbit:\n    tls: on\n", "'mq.rabbit.tls' expected a map"},
      {"mq:\n  kafka:\n    tls:\n      caFile: [a]\n", "'mq.kafka.tls.caFile' expected type 'string'"},
  };
  for (const auto& [file, mentions] : bad) {
    SCOPED_TRACE(file);
    Write("config.yaml", file);
    LoadError e = MustFail(Args());
    EXPECT_EQ(e.step, LoadStep::Decode);
    EXPECT_THAT(e.text, HasSubstr(mentions));
  }
}

// ---- the process exits ----

std::vector<char*> Argv(std::vector<std::string>& args) {
  // The pointers refer into the strings of args, so args must stay alive and unresized while the
  // result is used. The trailing nullptr ends the list as argv does.
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Matches the "YYYY/MM/DD HH:MM:SS " prefix that starts each exit-status-1 line.
constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// EXPECT_EXIT runs LoadConfig in a child process and matches its stderr. Status-1 lines carry the
// stamp, the message and the error text; the decode message ends in a space, so two spaces precede
// "1 error(s)". Status 2 prints the error and then the usage without a stamp, and -h prints only
// the usage.
TEST_F(ConfigTest, ExitStatusesAndTexts) {
  std::vector<std::string> no_file = {"prog", "--serviceId=s", "--config=" + dir_.string()};
  auto argv = Argv(no_file);
  EXPECT_EXIT(LoadConfig(static_cast<int>(no_file.size()), argv.data()), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "读取配置错误, Config File \"config\" Not Found in \"\\[.*\\]\"\n$");

  Write("config.yaml", "driverGrpc:\n  port: abc\n");
  std::vector<std::string> bad_value = {"prog", "--config", dir_.string()};
  auto argv2 = Argv(bad_value);
  EXPECT_EXIT(LoadConfig(static_cast<int>(bad_value.size()), argv2.data()), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "配置解析错误:  1 error\\(s\\) decoding: \\* cannot parse 'driverGrpc.port'");

  Write("config.yaml", "driverGrpc: [\n");
  auto argv3 = Argv(bad_value);
  EXPECT_EXIT(LoadConfig(static_cast<int>(bad_value.size()), argv3.data()), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "读取配置错误, While parsing config: ");

  std::vector<std::string> bad_flag = {"prog", "--nope"};
  auto argv4 = Argv(bad_flag);
  EXPECT_EXIT(LoadConfig(static_cast<int>(bad_flag.size()), argv4.data()), ::testing::ExitedWithCode(2),
              "^unknown flag: --nope\nUsage of prog:\n.*--serviceId string   服务id\n$");

  std::vector<std::string> help = {"prog", "-h"};
  auto argv5 = Argv(help);
  EXPECT_EXIT(LoadConfig(static_cast<int>(help.size()), argv5.data()), ::testing::ExitedWithCode(2),
              "^Usage of prog:\n");
}

// LoadConfig runs in this process, so on success it replaces Cfg() for the rest of the binary; the
// file's groupId is visible through GetGroupID.
TEST_F(ConfigTest, LoadConfigFillsTheProcessRecord) {
  Write("config.yaml", "serviceId: live\ngroupId: g0\n");
  std::vector<std::string> args = {"prog", "--config=" + dir_.string()};
  auto argv = Argv(args);
  LoadConfig(static_cast<int>(args.size()), argv.data());
  EXPECT_EQ(Cfg().ServiceID, "live");
  EXPECT_EQ(GetGroupID(), "g0");
}

// ---- value texts ----

TEST(ParseDuration, GoForms) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  const Case ok[] = {
      {"0", 0},
      {"5", 5},
      {"-5", -5},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"-1m30s", -90000000000},
      {"+2ms", 2000000},
      {"3\xc2\xb5s", 3000},
      {"3\xce\xbcs", 3000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const Case& c : ok) {
    auto d = settings::ParseDuration(c.text);
    // The streamed message is built only when the assertion fails, so d.error() is read only when
    // d holds an error.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // "1s5" ends in a number without a unit, ".s" has no digits, and 9223372036854775808 is one past
  // INT64_MAX with or without a unit.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"s", "time: invalid duration \"s\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1s5", "time: missing unit in duration \"1s5\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775808", "time: invalid duration \"9223372036854775808\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const Bad& b : bad) {
    auto d = settings::ParseDuration(b.text);
    ASSERT_FALSE(d.has_value()) << b.text;
    EXPECT_EQ(d.error().Text(), b.error);
  }
}

// The second argument is the bit size. The prefixes 0x, 0b and 0o are accepted, and a leading 0
// means octal, so "08" fails. Single underscores between digits are allowed but doubled ones are
// not. -2147483648 fits 32 bits while 2147483648 is out of range. ParseUint rejects a sign and
// accepts values up to UINT64_MAX.
TEST(ParseInt, BasesUnderscoresAndRanges) {
  EXPECT_EQ(settings::ParseInt("0x1F", 64).value(), 31);
  EXPECT_EQ(settings::ParseInt("-0b11", 64).value(), -3);
  EXPECT_EQ(settings::ParseInt("010", 64).value(), 8);
  EXPECT_EQ(settings::ParseInt("0o17", 64).value(), 15);
  EXPECT_EQ(settings::ParseInt("1_000", 64).value(), 1000);
  EXPECT_EQ(settings::ParseInt("-2147483648", 32).value(), INT32_MIN);
  EXPECT_EQ(settings::ParseInt("-9223372036854775808", 64).value(), INT64_MIN);
  EXPECT_EQ(settings::ParseInt("2147483648", 32).error().Text(),
            "strconv.ParseInt: parsing \"2147483648\": value out of range");
  EXPECT_EQ(settings::ParseInt("1__0", 64).error().Text(), "strconv.ParseInt: parsing \"1__0\": invalid syntax");
  EXPECT_FALSE(settings::ParseInt("", 64).has_value());
  EXPECT_FALSE(settings::ParseInt("-", 64).has_value());
  EXPECT_FALSE(settings::ParseInt("08", 64).has_value());
  EXPECT_FALSE(settings::ParseUint("-1", 64).has_value());
  EXPECT_EQ(settings::ParseUint("18446744073709551615", 64).value(), UINT64_MAX);
}

}  // namespace
}  // namespace driver
