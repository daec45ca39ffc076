#include "driver/publish_queue.h"

#include "base/context.h"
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

PublishQueue::PublishQueue(std::shared_ptr<mq::MQ> mq, size_t capacity)
    : mq_(std::move(mq)), capacity_(capacity == 0 ? 1 : capacity), thread_([this] { run(); }) {}

bool PublishQueue::Push(Message&& m) {
  std::unique_lock lk(mu_);
  if (stopping_ || queue_.size() >= capacity_) {
    bool full = !stopping_;
    lk.unlock();
    uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (full && dropLog_.Allow())
      logger::Errorf("发布队列已满,丢弃消息: 主题={},已丢弃={}", mq::Join(m.topic, "/"), n);
    return false;
  }
  queue_.push_back(std::move(m));
  bool wake = waiting_;
  waiting_ = false;
  lk.unlock();
  if (wake) ready_.notify_one();
  return true;
}

void PublishQueue::Stop(std::chrono::milliseconds drain) {
  {
    std::scoped_lock lk(mu_);
    if (!stopping_) {
      stopping_ = true;
      drainUntil_ = std::chrono::steady_clock::now() + drain;
    }
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

PublishStats PublishQueue::Stats() const {
  PublishStats s;
  s.published = published_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  s.dropped = dropped_.load(std::memory_order_relaxed);
  std::scoped_lock lk(mu_);
  s.queued = queue_.size();
  return s;
}

void PublishQueue::run() {
  std::deque<Message> batch;
  for (;;) {
    bool stopping = false;
    std::chrono::steady_clock::time_point until;
    {
      std::unique_lock lk(mu_);
      while (queue_.empty() && !stopping_) {
        waiting_ = true;
        ready_.wait(lk);
      }
      waiting_ = false;
      batch.swap(queue_);
      stopping = stopping_;
      until = drainUntil_;
    }
    for (auto& m : batch) {
      if (stopping && std::chrono::steady_clock::now() >= until) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      publish(m);
    }
    batch.clear();
    if (stopping) {
      std::scoped_lock lk(mu_);
      if (queue_.empty()) return;
    }
  }
}

void PublishQueue::publish(Message& m) {
  base::Context ctx;
  base::CancelFunc cancel;
  if (m.deadline) std::tie(ctx, cancel) = base::Context().WithDeadline(*m.deadline);
  auto r = mq_->Publish(ctx, m.topic, m.payload);
  cancel();
  if (r) {
    published_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  failed_.fetch_add(1, std::memory_order_relaxed);
  if (m.quiet) return;
  uint64_t since = failsSinceLog_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (failLog_.Allow()) {
    failsSinceLog_.store(0, std::memory_order_relaxed);
    logger::Errorf("发布消息失败: 主题={},失败次数={}. {}", mq::Join(m.topic, "/"), since, r.error());
  }
}

}  // namespace driver

