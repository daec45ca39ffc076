// What the framework offers a driver (App) and what a driver offers the
// framework (Driver). The application object implements App; the Modbus driver
// implements Driver.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "driver/entity/command.h"
#include "driver/entity/point.h"

namespace driver {

class App {
 public:
  virtual ~App() = default;
  // Converts and publishes one device's values of one poll. Never blocks on a broker.
  virtual base::Result<void> WritePoints(const base::Context& ctx, const entity::Point& p) = 0;
  // Driver log lines for one device, published to the platform.
  virtual void LogDebug(const std::string& tableId, const std::string& deviceId, const std::string& msg) = 0;
  virtual void LogInfo(const std::string& tableId, const std::string& deviceId, const std::string& msg) = 0;
  virtual void LogWarn(const std::string& tableId, const std::string& deviceId, const std::string& msg) = 0;
  virtual void LogError(const std::string& tableId, const std::string& deviceId, const std::string& msg) = 0;
  // LogDebug for a message given as the body of a JSON string (escaped,
  // without quotes), as a poll's description is made: its tags' texts are
  // escaped once, ahead, rather than the whole message on every poll.
  virtual void LogDebugEscaped(const std::string& tableId, const std::string& deviceId, std::string_view escaped);
  virtual std::string GetProjectId() const = 0;
};

using HttpHeaders = std::map<std::string, std::vector<std::string>>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<std::string> Schema(const base::Context& ctx, App& app) = 0;
  virtual base::Result<void> Start(const base::Context& ctx, App& app, std::string_view config) = 0;
  // Results are JSON-able values; absent means null.
  virtual base::Result<base::Value> Run(const base::Context& ctx, App& app, const entity::Command& cmd) = 0;
  virtual base::Result<base::Value> WriteTag(const base::Context& ctx, App& app, const entity::Command& cmd) = 0;
  virtual base::Result<base::Value> BatchRun(const base::Context& ctx, App& app, const entity::BatchCommand& cmd) = 0;
  virtual base::Result<base::Value> Debug(const base::Context& ctx, App& app, std::string_view data) = 0;
  virtual base::Result<base::Value> HttpProxy(const base::Context& ctx, App& app, const std::string& type,
                                              const HttpHeaders& headers, std::string_view body) = 0;
  virtual base::Result<void> Stop(const base::Context& ctx, App& app) = 0;
};

}  // namespace driver
