// Hands messages from the polling threads to the publishing threads, so that a
// slow or absent broker never holds up a poll. Bounded: when the broker falls
// behind, new messages are dropped and counted rather than piling up.
//
// A publish waits for the broker client's report, so several lanes publish
// side by side. Messages of one device always take the same lane and keep
// their order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "conn/mq/mq.h"
#include "driver/entity/point.h"
#include "driver/metrics.h"

namespace outbox {
class Outbox;
}

namespace driver {

struct PublishStats {
  uint64_t published = 0;  // handed to the broker client, which reported success
  uint64_t failed = 0;     // the broker client reported an error
  uint64_t dropped = 0;    // never published: queue full, or still queued at shutdown
  uint64_t queued = 0;     // waiting right now
  // Points only: from the poll's tick to the broker client's success.
  LatencyHistogram<kLatenessBounds> lateness;
};

// Lets one log line through per second; the caller counts the rest.
class EverySecond {
 public:
  bool Allow();

 private:
  std::atomic<int64_t> next_{0};  // steady milliseconds
};

// Sets `topic` to `parts`, reusing the storage of the strings already there.
void SetTopic(std::vector<std::string>& topic, std::initializer_list<std::string_view> parts);

class PublishQueue {
 public:
  struct Message {
    std::vector<std::string> topic;  // its last part (the device) picks the lane
    std::string payload;
    // Failures of driver log lines are not reported anywhere.
    bool quiet = false;
    // A data point: kept in the outbox, when there is one, rather than lost.
    bool durable = false;
    // May wait up to kLazy for a publishing thread, which then takes it with
    // whatever else came meanwhile (a poll's log lines go with its point).
    // Other messages wait at most kGather, so that the points of polls
    // finishing together go out in one batch.
    bool lazy = false;
    // Put into the publish's context (the connectors do not bound a publish by it).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A point's poll tick, for the lateness figure (zero: not a point).
    std::chrono::steady_clock::time_point tick{};
    // A point's outcome, reported once the broker client has spoken.
    std::shared_ptr<entity::PointOutcome> outcome;
  };

  enum class Refusal { none, full, stopped };

  static constexpr std::chrono::milliseconds kLazy{50};
  static constexpr std::chrono::milliseconds kGather{5};

  // `capacity` messages may wait in all lanes together. With an outbox, data
  // points the broker client refuses are stored there, and so is a full
  // lane's backlog of points (a lane then takes up to twice its share while
  // its publishing thread moves them); while the outbox holds anything, points
  // join it rather than overtake it.
  PublishQueue(std::shared_ptr<mq::MQ> mq, size_t capacity, size_t lanes = 4,
               std::shared_ptr<outbox::Outbox> box = nullptr);
  ~PublishQueue() { Stop(std::chrono::milliseconds(0)); }
  PublishQueue(const PublishQueue&) = delete;
  PublishQueue& operator=(const PublishQueue&) = delete;

  // Never blocks on the broker. Refused when the queue is full or stopped; the
  // drop is counted and logged at most once a second. Lazy messages (driver
  // log lines that may wait) give way first: they are refused once a lane is
  // three quarters full, keeping the rest for points and failures' lines.
  // A queued message is moved from `m`; `recycled`, if given, then receives a
  // published one to fill next (its strings keep their storage), when there is one.
  Refusal Push(Message&& m, Message* recycled = nullptr);

  // Publishes what is queued for at most `drain`, drops the rest, and ends the
  // publishing threads. A publish still under way when the drain time is over
  // is given up: the context handed to the broker client is cancelled, and
  // `cut`, when given, breaks the broker connection under a write that cannot
  // end otherwise. Idempotent.
  void Stop(std::chrono::milliseconds drain, const std::function<void()>& cut = nullptr);

  PublishStats Stats() const;

 private:
  static constexpr std::chrono::steady_clock::time_point kNever = std::chrono::steady_clock::time_point::max();
  struct Lane {
    Lane();
    ~Lane();
    mutable base::Mutex mu;
    // The publishing thread sleeps on this timer until its batch is due; a
    // producer that makes the batch due earlier moves it. One wake-up per
    // batch, where waking the thread to tell it a time would cost two.
    int alarm = -1;
    std::chrono::steady_clock::time_point armedFor GUARDED_BY(mu) = kNever;
    std::vector<Message> queue GUARDED_BY(mu);
    // Published messages handed back to the producers: the strings of a
    // steady stream of messages are allocated once, not once per message on
    // one thread and freed on another.
    std::vector<Message> spare GUARDED_BY(mu);
    bool urgent GUARDED_BY(mu) = false;  // a message that is not lazy is waiting
    bool spill GUARDED_BY(mu) = false;   // full with points: the publishing thread moves them to the outbox
    std::chrono::steady_clock::time_point lazySince GUARDED_BY(mu);    // when the first waiting message came
    std::chrono::steady_clock::time_point urgentSince GUARDED_BY(mu);  // when the first non-lazy one came
    bool stopping GUARDED_BY(mu) = false;
    std::chrono::steady_clock::time_point drainUntil GUARDED_BY(mu);
    std::thread thread;
  };
  // When what is queued must go (kNever: nothing queued).
  static std::chrono::steady_clock::time_point due(const Lane& lane) REQUIRES(lane.mu);
  // Sets the lane's alarm to `at` (kNever: off).
  static void arm(Lane& lane, std::chrono::steady_clock::time_point at) REQUIRES(lane.mu);
  void run(Lane& lane);
  // `spill`: the batch's points go to the outbox (the lane was full).
  void publish(Lane& lane, std::vector<Message>& batch, bool spill);
  void recycle(Lane& lane, std::vector<Message>& batch);

  std::shared_ptr<mq::MQ> mq_;
  std::shared_ptr<outbox::Outbox> outbox_;
  size_t chunk_;  // messages handed to the broker client at once
  size_t laneCapacity_;
  std::vector<std::unique_ptr<Lane>> lanes_;

  // Cancelled once the drain time of Stop is over: publishes waiting for the
  // broker give up.
  std::pair<base::Context, base::CancelFunc> giveUp_ = base::Context().WithCancel();
  std::mutex stopMu_;
  std::condition_variable stopped_;  // a publishing thread ended
  size_t running_ = 0;               // publishing threads not yet ended; under stopMu_

  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint64_t> dropped_{0};
  AtomicLatencyHistogram<kLatenessBounds> lateness_;
  EverySecond dropLog_;
  EverySecond failLog_;
  std::atomic<uint64_t> failsSinceLog_{0};
};

}  // namespace driver
