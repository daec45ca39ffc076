#include "modbus/line_logger.h"

#include "base/format.h"

namespace modbus {

std::string FormatTraceLine(std::string_view prefix, std::chrono::system_clock::time_point t, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + 20 + text.size() + 1);
  line.append(prefix);
  line.append(base::LocalDateTime(t));
  line.push_back(' ');
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void StdLineLogger::Output(std::string_view text) {
  const std::string line = FormatTraceLine(prefix_, std::chrono::system_clock::now(), text);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

std::shared_ptr<LineLogger> NewHostLineLogger(std::string_view address, std::FILE* out) {
  return std::make_shared<StdLineLogger>("host=" + std::string(address), out);
}

}  // namespace modbus
