// The link to the driver manager: one gRPC connection at a time, seven request
// streams on it, a health check at a fixed pace, and a rebuild of the whole
// connection after a pause whenever the manager stops answering, does not know
// this driver or streams are missing. The driver's own state is never touched
// by a rebuild.
//
// Threads: the run loop (dial, health loop, close), one per open stream, one per
// request being handled. Stop wakes them all and joins the link's own; request
// handlers are cancelled, not awaited (the destructor joins them).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/value.h"
#include "driver/device_tables.h"
#include "driver/entity/report.h"
#include "driver/interfaces.h"
#include "driver/metrics.h"
#include "driver/task_group.h"

namespace driver {

class HealthCheckResponse;  // generated from driver.proto

// The seven request streams, in the order of LinkFigures::streams.
inline constexpr std::array<std::string_view, 7> kStreamNames = {"schema",    "start", "run",       "write_tag",
                                                                 "batch_run", "debug", "http_proxy"};

// Figures of the link for diagnostics; touched by the link's threads with
// relaxed increments.
struct LinkFigures {
  std::atomic<bool> up{false};  // the manager answered the last health call
  std::atomic<uint64_t> healthFailures{0};  // failed health calls and "service unknown" answers
  struct Stream {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> failures{0};  // answered with code 400
    AtomicLatencyHistogram<kRequestBounds> duration;  // from receipt to the answer sent
  };
  std::array<Stream, kStreamNames.size()> streams;
};

// Fills the caller's value from the JSON result bytes of a unary call; the error
// is the decoder's.
using ResultHolder = std::function<base::Result<void>(std::string_view json)>;
// Any JSON value.
ResultHolder IntoJson(nlohmann::json& out);
// A JSON object (anything else is refused), its members as dynamic values.
ResultHolder IntoMap(std::map<std::string, base::Value>& out);

class Client {
 public:
  // Creates the link and starts its run loop.
  static std::unique_ptr<Client> Start(App& app, Driver& driver);

  Client(App& app, Driver& driver);
  ~Client();  // Stop(), then joins the request handlers
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the run loop in its own thread and returns at once. Only the first call counts.
  void start();
  // Cancels the context of every request being handled now or later: a driver
  // operation under way returns as soon as it notices, and its answer, if it
  // still goes out, is an error.
  void CancelRequests();
  // Ends the run loop, closes the connection and its streams, and cancels
  // requests still being handled. Waits for the run loop and the stream tasks,
  // which end with the connection, but not for request handlers: a driver
  // operation may take as long as its own deadline. Idempotent.
  void Stop();

  // ---- unary calls (any thread; no call metadata, the caller's context bounds them) ----
  base::Result<void> WriteEvent(const base::Context& ctx, const entity::Event& event);
  base::Result<void> RunLog(const base::Context& ctx, const entity::Log& log);
  base::Result<void> UpdateTableData(const base::Context& ctx, const entity::TableData& data,
                                     const ResultHolder& result);
  base::Result<void> FindDevice(const base::Context& ctx, const std::string& tableId, const std::string& deviceId,
                                const ResultHolder& result);

  // ---- device-to-table lookups filled by the start stream ----
  // The last table of the configuration that lists the device (cacheConfig).
  std::optional<std::string> TableOf(const std::string& deviceId) const { return tables_->TableOf(deviceId); }
  // Every table that lists it (cacheConfigNum).
  std::set<std::string> TablesOf(const std::string& deviceId) const { return tables_->TablesOf(deviceId); }
  // Both lookups for point publishing (app::SetTableLookup); they live as long as anyone holds them.
  std::shared_ptr<const TableLookup> Lookup() const { return tables_; }

  // Streams open right now.
  int32_t StreamCount() const { return streamCount_.load(); }
  const LinkFigures& Figures() const { return figures_; }

  struct Conn;  // one gRPC connection and the streams open on it

 private:
  friend struct Streams;

  base::Result<void> run(const base::Context& ctx);
  base::Result<void> connDriver(const base::Context& ctx);
  void close(const base::Context& ctx);
  void healthCheck(const base::Context& ctx);
  base::Result<void> healthRequest(const base::Context& ctx, HealthCheckResponse& out);
  // Starts the seven stream tasks of `conn` into `tasks` and returns at once.
  void startSteam(const base::Context& ctx, const std::shared_ptr<Conn>& conn, TaskGroup& tasks);
  // The connection under the shared lock (null before the first dial).
  std::shared_ptr<Conn> current() const;

  mutable base::SharedMutex lock_;
  std::shared_ptr<Conn> conn_ GUARDED_BY(lock_);
  App& app_;
  Driver& driver_;
  base::Mutex lifeMu_;
  base::CancelFunc clean_ GUARDED_BY(lifeMu_);
  bool started_ GUARDED_BY(lifeMu_) = false;
  bool stopped_ GUARDED_BY(lifeMu_) = false;
  std::shared_ptr<DeviceTables> tables_ = std::make_shared<DeviceTables>();
  std::atomic<int32_t> streamCount_{0};
  LinkFigures figures_;
  // Parent of every request context: not tied to a connection, cancelled only by Stop.
  base::Context handlerBase_;
  base::CancelFunc stopHandlers_;
  TaskGroup handlers_;
  std::jthread runner_;
};

}  // namespace driver
