/*
 * Gives App a default LogDebugEscaped that unescapes a JSON string body before logging it.
 */
#include "driver/interfaces.h"

#include "base/json.h"

namespace driver {

void App::LogDebugEscaped(const std::string& tableId, const std::string& deviceId, std::string_view escaped) {
  std::string quoted;
  quoted.reserve(escaped.size() + 2);
  quoted.append("\"").append(escaped).append("\"");
  auto text = base::json::Parse(quoted);
  // Text that fails to parse as a JSON string is logged as given.
  LogDebug(tableId, deviceId, text && text->is_string() ? text->get<std::string>() : std::string(escaped));
}

}  // namespace driver
