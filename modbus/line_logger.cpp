#include "modbus/line_logger.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <thread>

#include "base/format.h"

namespace modbus {

namespace {

// Traces for standard output gather here and go out as whole lines, in one
// write system call by a thread of their own at most every 500 ms (sooner when
// 64 KiB have gathered), instead of a write per frame on every connection.
// They bypass stdio, whose buffer would be written out mid-line between the
// log records that other writers put on the same descriptor.
class StdoutTraces {
 public:
  static StdoutTraces& Get() {
    // Never destroyed: traces may still come while the process exits; what
    // is pending then is written by the exit handler (the daemon ends with
    // quick_exit, which runs only its own handlers).
    static StdoutTraces* t = [] {
      auto* made = new StdoutTraces;
      std::atexit([] { Get().Flush(); });
      std::at_quick_exit([] { Get().Flush(); });
      return made;
    }();
    return *t;
  }

  // One line from its parts: prefix, date, a space, the text and a line feed
  // unless the text ends with one; copied once, under one lock.
  void Append(std::string_view prefix, std::string_view date, std::string_view text) {
    bool full = false;
    {
      std::lock_guard lock(mu_);
      pending_.append(prefix);
      pending_.append(date);
      pending_.push_back(' ');
      pending_.append(text);
      if (text.empty() || text.back() != '\n') pending_.push_back('\n');
      if (!dirty_) {
        dirty_ = true;
        // A writer already gathering on its clock needs no wake-up.
        if (idle_) cv_.notify_one();
      } else if (pending_.size() >= kFlushBytes && !full_) {
        full_ = true;
        cv_.notify_one();
      }
      // The writer thread is behind (standard output blocks): the caller
      // writes, as it would without it, rather than gather without bound.
      full = pending_.size() >= kMaxPending;
    }
    if (full) Flush();
  }

  void Flush() {
    std::lock_guard order(writeMu_);
    {
      std::lock_guard lock(mu_);
      out_.swap(pending_);
      dirty_ = full_ = false;
    }
    const char* p = out_.data();
    size_t left = out_.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nowhere to write: traces are dropped
      p += n;
      left -= static_cast<size_t>(n);
    }
    out_.clear();
  }

 private:
  static constexpr size_t kFlushBytes = 64 * 1024;
  static constexpr size_t kMaxPending = 16 * kFlushBytes;

  StdoutTraces() {
    pending_.reserve(kFlushBytes);
    out_.reserve(kFlushBytes);
    std::thread([this] {
      pthread_setname_np(pthread_self(), "mrt-flush");
      Run();
    }).detach();
  }

  // While traces keep coming the writer wakes once per flush, on its clock:
  // after a flush it gathers for another 500 ms without being told of the
  // lines that arrive, and waits to be woken only once a round found none.
  void Run() {
    bool gathering = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!gathering) {
        idle_ = true;
        cv_.wait(lock, [this] { return dirty_; });
        idle_ = false;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return full_; });
      gathering = dirty_;
      if (!dirty_) continue;  // a caller flushed them itself
      lock.unlock();
      Flush();
      lock.lock();
    }
  }

  std::mutex mu_;       // pending_, dirty_, full_, idle_
  std::mutex writeMu_;  // keeps the writes in order; out_
  std::condition_variable cv_;
  bool dirty_ = false;  // something is pending
  bool full_ = false;   // kFlushBytes are pending: the writer was woken for them
  bool idle_ = false;   // the writer waits for a first line, with no deadline
  std::string pending_, out_;
};

}  // namespace

StdLineLogger::StdLineLogger(std::string prefix, std::FILE* out) : prefix_(std::move(prefix)), out_(out) {
  if (out_ == stdout) StdoutTraces::Get();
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

namespace {
// The text of the current second, per thread: the gateways' loggers all run on
// the reactor, which then formats the date once a second, not once per gateway.
const std::string& currentDate(std::chrono::system_clock::time_point now) {
  thread_local std::time_t second = -1;
  thread_local std::string date;
  const std::time_t s = std::chrono::system_clock::to_time_t(now);
  if (s != second) {
    second = s;
    date.clear();  // keeps its buffer: a trace allocates nothing once warm
    base::AppendLocalDateTime(date, now);
  }
  return date;
}
}  // namespace

void StdLineLogger::Output(std::string_view text) {
  const std::string& date = currentDate(std::chrono::system_clock::now());
  if (out_ == stdout) {
    StdoutTraces::Get().Append(prefix_, date, text);
    return;
  }
  std::lock_guard lock(mu_);
  line_.assign(prefix_);
  line_.append(date);
  line_.push_back(' ');
  line_.append(text);
  if (line_.empty() || line_.back() != '\n') line_.push_back('\n');
  std::fwrite(line_.data(), 1, line_.size(), out_);
  std::fflush(out_);
}

std::shared_ptr<LineLogger> NewHostLineLogger(std::string_view address, std::FILE* out) {
  return std::make_shared<StdLineLogger>("host=" + std::string(address), out);
}

}  // namespace modbus
