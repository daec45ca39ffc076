// The durable outbox: data points the broker client could not take are kept
// on disk (SegmentStore) and replayed, oldest first, once it takes them again.
//
// Order: while the outbox holds anything, new points join it instead of going
// to the broker (StoreIfHolding), so a device's points reach the broker in the
// order they were polled. Live data is not starved by the backlog: the replay
// passes on as many records as join it, plus `replayRate` a second of the
// backlog, so the backlog shrinks at that rate whatever the live load.
//
// Thread-safe. One thread of its own replays and syncs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "conn/mq/config.h"
#include "conn/mq/mq.h"

namespace outbox {

class SegmentStore;

struct Stats {
  uint64_t bytes = 0;     // on disk
  uint64_t records = 0;   // waiting for the broker
  uint64_t stored = 0;    // appended since start
  uint64_t replayed = 0;  // handed to the broker client, which reported success
  uint64_t dropped = 0;   // lost to the size bound, or not stored (disk error)
};

class Outbox {
 public:
  // Opens the directory (what an earlier run left there is replayed first)
  // and starts replaying through `mq`.
  static base::Result<std::unique_ptr<Outbox>> Open(const mq::OutboxConfig& cfg, std::shared_ptr<mq::MQ> mq);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Whether it holds records; a cheap read for the path of every point.
  bool Holding() const { return holding_.load(std::memory_order_acquire); }
  // Stores `m` when the outbox holds records (the caller must then not
  // publish it); false, storing nothing, when it is empty.
  bool StoreIfHolding(const mq::MQ::Outgoing& m);
  // Stores the messages in order (the broker client refused them). False when
  // the disk refused them: they are counted as dropped and logged.
  bool Store(std::span<const mq::MQ::Outgoing> msgs);

  // Ends the replay (a publish under way is cancelled) and syncs. Storing
  // still works afterwards. Idempotent.
  void Stop();

  Stats Figures() const;

 private:
  Outbox(const mq::OutboxConfig& cfg, std::shared_ptr<mq::MQ> mq, std::unique_ptr<SegmentStore> store);
  bool storeLocked(std::span<const mq::MQ::Outgoing> msgs);  // REQUIRES(mu_)
  void run();
  void syncLocked();  // REQUIRES(mu_)

  // Lets one log line through a second.
  struct EverySecond {
    std::chrono::steady_clock::time_point next{};
    bool Allow() {
      const auto now = std::chrono::steady_clock::now();
      if (now < next) return false;
      next = now + std::chrono::seconds(1);
      return true;
    }
  };

  const mq::OutboxConfig cfg_;
  const std::shared_ptr<mq::MQ> mq_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unique_ptr<SegmentStore> store_;  // GUARDED_BY(mu_)
  bool stopping_ = false;                // GUARDED_BY(mu_)
  std::chrono::steady_clock::time_point lastSync_;  // GUARDED_BY(mu_)
  std::chrono::steady_clock::time_point retryAt_;   // GUARDED_BY(mu_): the replay's next try
  EverySecond refuseLog_;                           // GUARDED_BY(mu_)
  EverySecond syncLog_;                             // GUARDED_BY(mu_)
  std::atomic<bool> holding_{false};
  std::atomic<uint64_t> joined_{0};  // points stored because the outbox held records: the replay's extra budget
  std::atomic<uint64_t> stored_{0};
  std::atomic<uint64_t> replayed_{0};
  std::atomic<uint64_t> refused_{0};  // not stored: the disk failed
  std::pair<base::Context, base::CancelFunc> giveUp_ = base::Context().WithCancel();
  std::thread thread_;
};

}  // namespace outbox
