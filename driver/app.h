// The application object: what the framework offers a driver. It converts and
// publishes data points, warnings and driver log lines on the message queue.
//
// Data points and driver log lines are encoded on the caller's thread and handed
// to a publishing thread (PublishQueue): polls call them from the gateway
// reactor, which must never wait for a broker. Their broker failures are logged
// and counted there, not returned. Warnings and recoveries are rare and publish
// at once, returning the broker's error.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/value.h"
#include "conn/mq/mq.h"
#include "driver/device_tables.h"
#include "driver/entity/point.h"
#include "driver/entity/warn.h"
#include "driver/interfaces.h"
#include "driver/publish_queue.h"
#include "driver/value_cache.h"

namespace outbox {
class Outbox;
struct Stats;
}  // namespace outbox

namespace driver {

class app final : public App {
 public:
  struct Options {
    size_t queueCapacity = 100000;  // messages waiting for the publishing thread
    // Where data points wait while the broker cannot take them (none: lost).
    std::shared_ptr<outbox::Outbox> outbox = nullptr;
  };

  // `mq` is the message queue connection and `clean` releases it (run by
  // Clean). The project and the publish deadline come from Cfg().
  app(std::shared_ptr<mq::MQ> mq, std::function<void()> clean, std::shared_ptr<const TableLookup> tables,
      Options o);
  app(std::shared_ptr<mq::MQ> mq, std::function<void()> clean, std::shared_ptr<const TableLookup> tables = nullptr)
      : app(std::move(mq), std::move(clean), std::move(tables), Options{}) {}
  ~app() override;
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // The lookup may arrive after construction (the link is created later).
  void SetTableLookup(std::shared_ptr<const TableLookup> tables);

  // ---- App ----
  base::Result<void> WritePoints(const base::Context& ctx, const entity::Point& p) override;
  void LogDebug(const std::string& tableId, const std::string& deviceId, const std::string& msg) override;
  void LogInfo(const std::string& tableId, const std::string& deviceId, const std::string& msg) override;
  void LogWarn(const std::string& tableId, const std::string& deviceId, const std::string& msg) override;
  void LogError(const std::string& tableId, const std::string& deviceId, const std::string& msg) override;
  void LogDebugEscaped(const std::string& tableId, const std::string& deviceId, std::string_view escaped) override;
  std::string GetProjectId() const override;

  base::Result<void> WriteWarning(const base::Context& ctx, const entity::Warn& w);
  base::Result<void> WriteWarningRecovery(const base::Context& ctx, const std::string& tableId,
                                          const std::string& dataId, const entity::WarnRecovery& w);

  // A log line on "logs/<topic>"; failures are dropped.
  void Log(const std::string& topic, const base::Value& msg);

  // How long Clean lets queued messages go out by default.
  static constexpr std::chrono::milliseconds kDrain{2000};
  // What Clean takes beyond the drain time at most: giving up publishes that
  // still wait for the broker and releasing the connection.
  static constexpr std::chrono::milliseconds kCutAllowance{1000};

  // Publishes what is still queued (for at most `drain`), stops the publishing
  // threads and releases the message queue connection; a publish still waiting
  // for the broker after the drain time is cut off by that release.
  // Idempotent.
  void Clean(std::chrono::milliseconds drain = kDrain);

  // Queued publishes and the warnings published at once, together.
  // The outbox's figures; none without one.
  std::optional<outbox::Stats> OutboxStats() const;

  PublishStats Stats() const {
    PublishStats s = queue_.Stats();
    s.published += nowPublished_.load(std::memory_order_relaxed);
    s.failed += nowFailed_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::shared_ptr<const TableLookup> tables() const;
  // The point's or warning's table: given, or looked up by device.
  base::Result<std::string> resolveTable(const std::string& table, const std::string& deviceId) const;
  // `escaped`: msg is already the body of a JSON string.
  void driverLog(std::string_view level, const std::string& tableId, const std::string& deviceId,
                 std::string_view msg, bool escaped = false);
  base::Result<void> publishNow(std::span<const std::string> topic, std::string_view payload);

  std::shared_ptr<mq::MQ> mq_;
  std::function<void()> clean_;
  std::once_flag cleaned_;
  const std::string project_;
  const std::chrono::nanoseconds mqTimeout_;

  mutable base::SharedMutex tablesMu_;
  std::shared_ptr<const TableLookup> tables_ GUARDED_BY(tablesMu_);

  ValueCache cacheValue_;
  std::shared_ptr<outbox::Outbox> outbox_;  // outlives the queue, which stores into it
  PublishQueue queue_;
  std::atomic<uint64_t> nowPublished_{0};
  std::atomic<uint64_t> nowFailed_{0};
};

}  // namespace driver
