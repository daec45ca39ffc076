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
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != second_) {
    second_ = second;
    date_ = base::LocalDateTime(now);
  }
  line_.assign(prefix_);
  line_.append(date_);
  line_.push_back(' ');
  line_.append(text);
  if (line_.back() != '\n') line_.push_back('\n');
  std::fwrite(line_.data(), 1, line_.size(), out_);
  std::fflush(out_);
}

std::shared_ptr<LineLogger> NewHostLineLogger(std::string_view address, std::FILE* out) {
  return std::make_shared<StdLineLogger>("host=" + std::string(address), out);
}

}  // namespace modbus
