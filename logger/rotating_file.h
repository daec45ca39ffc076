// A log file that is moved aside once it would grow past a size limit. Moved
// files ("backups") are named <name>-<UTC time to the millisecond><ext>, e.g.
// driver-2026-12-16T07-10-00.123.log; a background thread gzips them and
// deletes those beyond the newest `max_backups` and those older than
// `max_age_days`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logger/logger.h"
#include "logger/sink.h"

namespace logger {

struct RotatingFileOptions {
  std::string path;
  int64_t max_bytes = 100 * 1048576;
  int64_t max_age_days = 0;  // 0: no removal by age
  uint64_t max_backups = 0;  // 0: keep all
};

class RotatingFile : public Destination {
 public:
  explicit RotatingFile(RotatingFileOptions opts);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one record; a record larger than the whole limit is dropped.
  void Write(std::string_view record) override;

  // Waits until the background clean-up has handled every rotation so far.
  void WaitIdle();

  // The backup name for a rotation at `t`.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  bool OpenLocked();
  void RotateLocked();
  void RequestClean();
  void CleanLoop();
  void CleanOnce();

  const RotatingFileOptions opts_;

  std::mutex mu_;  // the file: one record at a time
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t last_backup_ms_ = 0;
  bool opened_ = false;

  // Lock order: mu_ before clean_mu_ (the cleaner never takes mu_).
  std::mutex clean_mu_;
  std::condition_variable clean_cv_;
  std::condition_variable idle_cv_;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
  bool stop_ = false;
  std::thread cleaner_;
};

// The writer InitLogger uses for Output "file": RotationSize megabytes (100
// when 0), MaxAge days, RotationCount backups.
std::shared_ptr<RotatingFile> NewRotatingFile(const Config& cfg);

}  // namespace logger
