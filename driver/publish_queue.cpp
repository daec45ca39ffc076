#include "driver/publish_queue.h"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/context.h"
#include "conn/outbox/outbox.h"
#include "logger/logger.h"

namespace driver {

bool EverySecond::Allow() {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t next = next_.load(std::memory_order_relaxed);
  if (now < next) return false;
  return next_.compare_exchange_strong(next, now + 1000, std::memory_order_relaxed);
}

void SetTopic(std::vector<std::string>& topic, std::initializer_list<std::string_view> parts) {
  topic.resize(parts.size());
  size_t i = 0;
  for (std::string_view p : parts) topic[i++].assign(p);
}

PublishQueue::Lane::Lane() {
  alarm = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (alarm < 0)
    logger::Errorf("发布队列无法创建定时器,改为每{}毫秒检查一次: {}", kGather.count(),
                   std::strerror(errno));
}

PublishQueue::Lane::~Lane() {
  if (alarm >= 0) ::close(alarm);
}

std::chrono::steady_clock::time_point PublishQueue::due(const Lane& lane) {
  if (lane.queue.empty()) return kNever;
  auto d = lane.lazySince + kLazy;
  if (lane.urgent) d = std::min(d, lane.urgentSince + kGather);
  return d;
}

void PublishQueue::arm(Lane& lane, std::chrono::steady_clock::time_point at) {
  lane.armedFor = at;
  if (lane.alarm < 0) return;
  itimerspec spec{};
  if (at != kNever) {
    // steady_clock counts CLOCK_MONOTONIC; a zero time would disarm instead.
    const int64_t ns =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  timerfd_settime(lane.alarm, TFD_TIMER_ABSTIME, &spec, nullptr);
}

PublishQueue::PublishQueue(std::shared_ptr<mq::MQ> mq, size_t capacity, size_t lanes,
                           std::shared_ptr<outbox::Outbox> box)
    : mq_(std::move(mq)), outbox_(std::move(box)), chunk_(mq_ ? std::max<size_t>(1, mq_->PublishChunk()) : 64) {
  if (lanes == 0) lanes = 1;
  laneCapacity_ = capacity / lanes > 0 ? capacity / lanes : 1;
  for (size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
  running_ = lanes_.size();
  for (auto& l : lanes_)
    l->thread = std::thread([this, lane = l.get()] {
      pthread_setname_np(pthread_self(), "mrt-publish");
      run(*lane);
      std::scoped_lock lk(stopMu_);
      --running_;
      stopped_.notify_all();
    });
}

PublishQueue::Refusal PublishQueue::Push(Message&& m, Message* recycled) {
  size_t h = m.topic.empty() ? 0 : std::hash<std::string>{}(m.topic.back());
  Lane& lane = *lanes_[h % lanes_.size()];
  const size_t room = m.lazy ? laneCapacity_ - laneCapacity_ / 4 : laneCapacity_;
  base::UniqueMutexLock lk(lane.mu);
  // Moving points to disk is the publishing thread's: it knows which older
  // ones are still on their way, and the poll's thread does no disk I/O.
  const bool spill = outbox_ && m.durable && !lane.stopping && lane.queue.size() >= room &&
                     lane.queue.size() < 2 * laneCapacity_;
  if (spill && !lane.spill) {
    lane.spill = true;
    lane.urgent = true;
    lane.urgentSince = std::chrono::steady_clock::now() - kGather;
  }
  if (!spill && (lane.stopping || lane.queue.size() >= room)) {
    bool full = !lane.stopping;
    lk.unlock();
    uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (full && dropLog_.Allow())
      logger::Errorf("发布队列已满,丢弃消息: 主题={},已丢弃={}", mq::Join(m.topic, "/"), n);
    return full ? Refusal::full : Refusal::stopped;
  }
  const auto now = std::chrono::steady_clock::now();
  if (lane.queue.empty()) lane.lazySince = now;
  if (!m.lazy && !lane.urgent) {
    lane.urgent = true;
    lane.urgentSince = now;
  }
  lane.queue.push_back(std::move(m));
  if (recycled) {
    if (!lane.spare.empty()) {
      *recycled = std::move(lane.spare.back());
      lane.spare.pop_back();
    } else {
      *recycled = Message{};  // a moved-from one keeps its flags and times
    }
  }
  if (const auto d = due(lane); d < lane.armedFor) arm(lane, d);
  return Refusal::none;
}

void PublishQueue::Stop(std::chrono::milliseconds drain, const std::function<void()>& cut) {
  auto until = std::chrono::steady_clock::now() + drain;
  for (auto& l : lanes_) {
    base::MutexLock lk(l->mu);
    if (!l->stopping) {
      l->stopping = true;
      l->drainUntil = until;
    } else {
      until = std::min(until, l->drainUntil);
    }
    arm(*l, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(1)));  // at once
  }
  bool stuck;
  {
    std::unique_lock lk(stopMu_);
    stuck = !stopped_.wait_until(lk, until, [&] { return running_ == 0; });
  }
  if (stuck) {
    // A publish waits for a broker that does not answer: the connector's own
    // wait gives up on the cancellation, a write blocked in the socket only
    // when the connection is cut.
    giveUp_.second();
    if (cut) cut();
  }
  for (auto& l : lanes_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

PublishStats PublishQueue::Stats() const {
  PublishStats s;
  s.published = published_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  s.dropped = dropped_.load(std::memory_order_relaxed);
  s.lateness = lateness_.Load();
  for (const auto& l : lanes_) {
    base::MutexLock lk(l->mu);
    s.queued += l->queue.size();
  }
  return s;
}

void PublishQueue::run(Lane& lane) {
  std::vector<Message> batch;
  for (;;) {
    bool stopping = false;
    bool spill = false;
    {
      base::UniqueMutexLock lk(lane.mu);
      for (;;) {
        if (lane.stopping) break;
        const auto d = due(lane);
        const auto now = std::chrono::steady_clock::now();
        if (d != kNever && now >= d) break;
        if (lane.alarm < 0) {
          lk.unlock();
          std::this_thread::sleep_for(d == kNever ? kGather : std::min<std::chrono::nanoseconds>(d - now, kGather));
          lk.lock();
          continue;
        }
        if (d != lane.armedFor) arm(lane, d);
        lk.unlock();
        // Returns when the alarm goes off (at once if it went off unread).
        uint64_t expirations = 0;
        if (::read(lane.alarm, &expirations, sizeof expirations) < 0 && errno != EINTR)
          std::this_thread::sleep_for(kGather);  // not expected; never a busy loop
        lk.lock();
      }
      lane.urgent = false;
      lane.armedFor = kNever;
      batch.swap(lane.queue);
      spill = std::exchange(lane.spill, false);
      stopping = lane.stopping;
    }
    publish(lane, batch, spill);
    recycle(lane, batch);
    if (stopping) {
      base::MutexLock lk(lane.mu);
      if (lane.queue.empty()) return;
    }
  }
}

void PublishQueue::recycle(Lane& lane, std::vector<Message>& batch) {
  // Enough for the messages of a few slots of polls in flight; a payload that
  // grew unusually large is let go rather than kept.
  constexpr size_t kSpare = 2048;
  constexpr size_t kLargest = 16 * 1024;
  for (Message& m : batch) {
    if (m.payload.capacity() > kLargest) std::string().swap(m.payload);
    m.payload.clear();
    m.quiet = m.lazy = m.durable = false;
    m.deadline.reset();
    m.tick = {};
    m.outcome.reset();
  }
  {
    base::MutexLock lk(lane.mu);
    for (Message& m : batch) {
      if (lane.spare.size() >= kSpare) break;
      lane.spare.push_back(std::move(m));
    }
  }
  batch.clear();
  if (batch.capacity() > 4 * kSpare) batch.shrink_to_fit();  // a backlog is over
}

void PublishQueue::publish(Lane& lane, std::vector<Message>& batch, bool spill) {
  // In chunks, so that a long backlog still ends at the drain time.
  const size_t chunk = chunk_;
  // Kept by each publishing thread from batch to batch.
  thread_local std::vector<mq::MQ::Outgoing> out;
  thread_local std::vector<base::Result<void>> results;
  thread_local std::vector<size_t> sent;  // out[i] is batch[sent[i]]
  thread_local std::vector<mq::MQ::Outgoing> refused;
  for (size_t begin = 0; begin < batch.size(); begin += chunk) {
    bool over = giveUp_.first.Done();
    {
      base::MutexLock lk(lane.mu);
      over = over || (lane.stopping && std::chrono::steady_clock::now() >= lane.drainUntil);
      if (outbox_ && lane.spill && !over) {
        // The lane filled up behind this batch: what is left of both goes to
        // the outbox, in order.
        lane.spill = false;
        spill = true;
        for (Message& m : lane.queue) batch.push_back(std::move(m));
        lane.queue.clear();
        lane.urgent = false;
        lane.armedFor = kNever;
      }
    }
    if (over) {
      uint64_t lost = batch.size() - begin;
      if (outbox_) {
        // Points still queued at shutdown wait on disk for the next start.
        refused.clear();
        for (size_t i = begin; i < batch.size(); ++i)
          if (batch[i].durable) refused.push_back({batch[i].topic, batch[i].payload});
        if (!refused.empty() && outbox_->Store(refused)) lost -= refused.size();
      }
      dropped_.fetch_add(lost, std::memory_order_relaxed);
      return;
    }
    const size_t end = std::min(batch.size(), begin + chunk);
    out.clear();
    sent.clear();
    // The connectors do not bound a publish by its context; the earliest
    // deadline of the chunk goes along all the same.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const bool divert = outbox_ && (spill || outbox_->Holding());
    refused.clear();
    for (size_t i = begin; i < end; ++i) {
      const Message& m = batch[i];
      if (divert && m.durable) {
        // Behind points already stored: stored too, so as not to overtake them.
        if (spill) {
          refused.push_back({m.topic, m.payload});
          continue;
        }
        if (outbox_->StoreIfHolding({m.topic, m.payload})) continue;
      }
      out.push_back({m.topic, m.payload});
      sent.push_back(i);
      if (m.deadline && (!deadline || *m.deadline < *deadline)) deadline = m.deadline;
    }
    if (!refused.empty() && !outbox_->Store(refused)) {
      // The disk refused them: published after all rather than lost.
      for (size_t i = begin; i < end; ++i)
        if (batch[i].durable) {
          out.push_back({batch[i].topic, batch[i].payload});
          sent.push_back(i);
        }
    }
    if (out.empty()) continue;
    results.assign(out.size(), base::Ok());
    base::Context ctx = giveUp_.first;
    base::CancelFunc cancel;
    if (deadline) std::tie(ctx, cancel) = giveUp_.first.WithDeadline(*deadline);
    mq_->PublishBatch(ctx, out, results);
    cancel();
    const auto now = std::chrono::steady_clock::now();
    refused.clear();
    for (size_t k = 0; k < out.size(); ++k) {
      const Message& m = batch[sent[k]];
      const base::Result<void>& r = results[k];
      if (m.outcome) {
        if (r)
          m.outcome->Published();
        else
          m.outcome->Failed(r.error());
      }
      if (r) {
        published_.fetch_add(1, std::memory_order_relaxed);
        if (m.tick != std::chrono::steady_clock::time_point{}) lateness_.Observe(now - m.tick);
        continue;
      }
      failed_.fetch_add(1, std::memory_order_relaxed);
      if (outbox_ && m.durable) refused.push_back({m.topic, m.payload});
      if (m.quiet) continue;
      uint64_t since = failsSinceLog_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (failLog_.Allow()) {
        failsSinceLog_.store(0, std::memory_order_relaxed);
        logger::Errorf("发布消息失败: 主题={},失败次数={}. {}", mq::Join(m.topic, "/"), since, r.error());
      }
    }
    if (!refused.empty()) outbox_->Store(refused);
  }
}

}  // namespace driver
