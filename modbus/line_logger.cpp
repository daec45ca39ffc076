#include "modbus/line_logger.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/format.h"

namespace modbus {

namespace {

// Standard output is flushed by one background thread at most every 100 ms
// after a trace, instead of once per line: a flush per line cost a write
// system call per frame on every connection.
class StdoutFlusher {
 public:
  static StdoutFlusher& Get() {
    // Never destroyed: traces may still come while the process exits (exit
    // flushes standard output itself).
    static StdoutFlusher* f = new StdoutFlusher;
    return *f;
  }

  void Dirty() {
    if (dirty_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }

 private:
  StdoutFlusher() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return dirty_.load(std::memory_order_acquire); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      dirty_.store(false, std::memory_order_release);
      std::fflush(stdout);
    }
  }

  std::atomic<bool> dirty_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

StdLineLogger::StdLineLogger(std::string prefix, std::FILE* out) : prefix_(std::move(prefix)), out_(out) {
  if (out_ == stdout) StdoutFlusher::Get();
}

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
  if (out_ == stdout)
    StdoutFlusher::Get().Dirty();
  else
    std::fflush(out_);
}

std::shared_ptr<LineLogger> NewHostLineLogger(std::string_view address, std::FILE* out) {
  return std::make_shared<StdLineLogger>("host=" + std::string(address), out);
}

}  // namespace modbus
