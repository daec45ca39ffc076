// The process-wide bootstrap settings: filled once at start-up from command-line
// flags, environment variables, the YAML file "config" and built-in defaults,
// then read everywhere. Only GroupID changes later (under a lock).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conn/mq/config.h"
#include "driver/grpc/config.h"
#include "logger/logger.h"

namespace driver {

namespace settings {
class Store;
}

struct DriverIdentity {
  std::string ID;
  std::string Name;
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
};

struct Config {
  std::string ServiceID;
  std::string GroupID;  // read and written through GetGroupID / SetGroupID once running
  std::string Project;
  DriverIdentity Driver;
  rpc::Config DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
};

// The process-wide record (the global Cfg).
Config& Cfg();
// GroupID of Cfg() under its lock: the start stream replaces it while others read it.
std::string GetGroupID();
void SetGroupID(std::string id);

// The %+v form with member names; both broker passwords are left out.
std::string Describe(const Config& c);

// Why loading stopped, and so how the process ends.
enum class LoadStep {
  Flags,      // bad command line or help: the error and the flag list, exit 2
  BindFlags,  // "读取命令行参数错误," exit 1 (binding known flags cannot fail today)
  ReadFile,   // "读取配置错误," exit 1
  Decode,     // "配置解析错误: " exit 1
};

struct LoadError {
  LoadStep step = LoadStep::Flags;
  std::string text;   // the loader's error text ("" when help was asked for)
  std::string usage;  // the flag list, for LoadStep::Flags (starts "Usage of <prog>:")

  int ExitStatus() const { return step == LoadStep::Flags ? 2 : 1; }
  // The message put before the error text for exit status 1.
  std::string_view Message() const;
};

// The filled record and the merged store behind it.
struct Settings {
  Config cfg;
  std::shared_ptr<const settings::Store> store;
};

// Loads without side effects. args: the command line after the program name;
// env: the environment variables. prog names the program in the usage text.
std::expected<Settings, LoadError> LoadSettingsFrom(const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     std::string_view prog = "modbus_rtutcp");
std::expected<Config, LoadError> LoadConfigFrom(const std::vector<std::string>& args,
                                                const std::map<std::string, std::string>& env);

// Makes `s` the process-wide settings (Cfg() and the store behind DriverKey).
void UseSettings(Settings s);

// Loads from the process's command line and environment into Cfg(), or ends the
// process: exit 2 for a bad command line (error and flag list on stderr), exit 1
// with one line "YYYY/MM/DD HH:MM:SS <message> <error>" otherwise.
void LoadConfig(int argc, char** argv);

// A key read directly from the merged settings (e.g. "driver.timeout"), consulting
// the environment even when no other layer knows the key: the integer value, 0
// when absent or not a number. The environment is the one seen at loading.
int64_t DriverKey(std::string_view key);
// A truth value under `key` ("true"/"false", 1/0, as text too); false when
// absent or unreadable.
bool DriverFlag(std::string_view key);

}  // namespace driver
