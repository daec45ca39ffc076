// A log destination that keeps every record in memory, for tests that look at
// what was logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/sink.h"

namespace logger {

class MemoryDestination final : public Destination {
 public:
  void Write(std::string_view record) override {
    std::scoped_lock lk(mu_);
    lines_.emplace_back(record);
  }
  std::vector<std::string> Lines() const {
    std::scoped_lock lk(mu_);
    return lines_;
  }
  // Records containing `text`.
  size_t Count(std::string_view text) const {
    std::scoped_lock lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // The first record containing `text`, waiting at most `limit` for it; empty
  // when none came.
  std::string Wait(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::scoped_lock lk(mu_);
        for (const auto& l : lines_)
          if (l.find(text) != std::string::npos) return l;
      }
      if (std::chrono::steady_clock::now() > until) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace logger
