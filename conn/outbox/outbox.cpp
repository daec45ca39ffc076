/*
 * Keeps refused data points on disk and replays them through the broker client. Open checks the
 * settings and opens a SegmentStore. The constructor marks the outbox as holding when records
 * remain from an earlier run, then starts the thread running run(). Store and StoreIfHolding
 * append under mu_ through storeLocked, which flips holding_ and wakes the thread on the first
 * record. run paces reads with a token bucket, publishes without the lock, acks the successful
 * prefix and backs off on failure. Stop cancels giveUp_, joins and syncs.
 */
#include "conn/outbox/outbox.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "conn/outbox/segment_store.h"
#include "logger/logger.h"

namespace outbox {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A broker that refused a replayed record is tried again after this, doubling
// up to kRetryMax: the connector reconnects by itself meanwhile.
constexpr auto kRetryMin = 500ms;
// Also the wait after a failed or empty store read.
constexpr auto kRetryMax = 5s;
// Records handed to the broker client at once, at most.
constexpr size_t kChunk = 1000;

}  // namespace

base::Result<std::unique_ptr<Outbox>> Outbox::Open(const mq::OutboxConfig& cfg, std::shared_ptr<mq::MQ> mq) {
  if (cfg.Dir.empty()) return base::Fail("消息暂存: mq.outbox.dir 为空");
  if (!mq) return base::Fail("消息暂存: 没有消息队列");
  StoreOptions o;
  o.dir = cfg.Dir;
  o.maxBytes = cfg.MaxBytes;
  auto store = SegmentStore::Open(std::move(o));
  if (!store) return base::Fail(store.error());
  return std::unique_ptr<Outbox>(new Outbox(cfg, std::move(mq), std::move(*store)));
}

Outbox::Outbox(const mq::OutboxConfig& cfg, std::shared_ptr<mq::MQ> mq, std::unique_ptr<SegmentStore> store)
    : cfg_(cfg), mq_(std::move(mq)), store_(std::move(store)), lastSync_(Clock::now()) {
  // Leftover records make new points queue behind them from the start.
  holding_ = store_->Records() > 0;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "mrt-outbox");
    run();
  });
}

Outbox::~Outbox() { Stop(); }

void Outbox::Stop() {
  {
    std::scoped_lock lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Cancelling makes a PublishBatch under way return, so the join below does not wait on the
  // broker.
  giveUp_.second();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::scoped_lock lk(mu_);
  // The thread is gone by now, so this is the final sync.
  syncLocked();
}

bool Outbox::storeLocked(std::span<const mq::MQ::Outgoing> msgs) {
  // Detects the change from empty to non-empty, which starts holding.
  const bool was = store_->Records() > 0;
  if (auto r = store_->Append(msgs); !r) {
    // n is the running total of refused records, shown in the log.
    const uint64_t n = refused_.fetch_add(msgs.size(), std::memory_order_relaxed) + msgs.size();
    if (refuseLog_.Allow()) logger::Errorf("消息暂存: 无法保存数据点,已丢弃={}. {}", n, r.error());
    return false;
  }
  stored_.fetch_add(msgs.size(), std::memory_order_relaxed);
  if (!was) {
    logger::Warnf("消息暂存: 消息队列未接收数据点,开始存入 {}", cfg_.Dir);
    // The broker just refused: the replay's first try waits a little.
    retryAt_ = Clock::now() + kRetryMin;
    holding_.store(true, std::memory_order_release);
    wake_.notify_one();
  }
  // A SyncInterval of zero or less syncs on every append.
  if (cfg_.SyncInterval.count() <= 0) syncLocked();
  return true;
}

bool Outbox::StoreIfHolding(const mq::MQ::Outgoing& m) {
  if (!holding_.load(std::memory_order_acquire)) return false;
  std::scoped_lock lk(mu_);
  // Checked again under the lock, because the replay may have drained the store after the
  // lock-free check.
  if (store_->Records() == 0) return false;  // replayed in full meanwhile
  if (!storeLocked(std::span(&m, 1))) return false;  // published rather than lost
  // Each joined point adds one token to the replay's budget.
  joined_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool Outbox::Store(std::span<const mq::MQ::Outgoing> msgs) {
  std::scoped_lock lk(mu_);
  return storeLocked(msgs);
}

void Outbox::syncLocked() {
  lastSync_ = Clock::now();
  if (auto r = store_->Sync(); !r && syncLog_.Allow()) logger::Errorf("消息暂存: 同步失败. {}", r.error());
}

Stats Outbox::Figures() const {
  Stats s;
  {
    std::scoped_lock lk(mu_);
    s.bytes = store_->Bytes();
    s.records = store_->Records();
    s.dropped = store_->Dropped();
  }
  s.stored = stored_.load(std::memory_order_relaxed);
  s.replayed = replayed_.load(std::memory_order_relaxed);
  // Records evicted by the store and records refused by the disk both count as dropped.
  s.dropped += refused_.load(std::memory_order_relaxed);
  return s;
}

void Outbox::run() {
  const auto syncEvery = std::chrono::duration_cast<Clock::duration>(cfg_.SyncInterval);
  // The rate is at least 1 per second, which also keeps the divisions below finite.
  const double rate = static_cast<double>(std::max<uint64_t>(1, cfg_.ReplayRate));
  // A tenth of a second of the rate at once: small batches, evenly spread.
  const double burst = std::max(1.0, rate / 10);
  // The chunk is at least 1, and at most both kChunk and what the client takes at once.
  const size_t chunk = std::min(kChunk, std::max<size_t>(1, mq_->PublishChunk()));
  double tokens = 0;
  auto last = Clock::now();
  Clock::duration backoff = kRetryMin;
  bool failing = false;
  std::vector<Record> recs;
  std::vector<Position> ends;
  std::vector<mq::MQ::Outgoing> out;
  std::vector<base::Result<void>> results;

  std::unique_lock lk(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    if (syncEvery.count() > 0 && now >= lastSync_ + syncEvery) syncLocked();
    // With syncing disabled, the wait has no sync deadline.
    const auto nextSync = syncEvery.count() > 0 ? lastSync_ + syncEvery : Clock::time_point::max();
    if (store_->Records() == 0) {
      holding_.store(false, std::memory_order_release);
      // An empty outbox banks no budget, and `last` restarts after the wait.
      tokens = 0;
      wake_.wait_until(lk, nextSync);
      last = Clock::now();
      continue;
    }
    if (now < retryAt_) {
      wake_.wait_until(lk, std::min(nextSync, retryAt_));
      continue;
    }
    const double joined = static_cast<double>(joined_.exchange(0, std::memory_order_relaxed));
    const double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    // Points that joined meanwhile pass on as they came, on top of the rate.
    tokens = std::min(burst + joined, tokens + rate * elapsed + joined);
    if (tokens < 1) {
      // For example, tokens 0.4 at rate 100 waits 6 ms.
      const auto wait = std::chrono::duration<double>((1 - tokens) / rate);
      wake_.wait_until(lk, std::min(nextSync, now + std::chrono::duration_cast<Clock::duration>(wait)));
      continue;
    }
    // n is the whole tokens, capped by the chunk.
    const size_t n = std::min(chunk, static_cast<size_t>(tokens));
    recs.clear();
    ends.clear();
    if (auto r = store_->Read(n, recs, ends); !r || recs.empty()) {
      if (!r) logger::Errorf("消息暂存: 读取失败,稍后重试. {}", r.error());
      retryAt_ = now + kRetryMax;
      continue;
    }
    // The lock is released for the publish, so Store and StoreIfHolding keep working.
    lk.unlock();
    out.clear();
    for (const Record& rec : recs) out.push_back({rec.topic, rec.payload});
    results.assign(out.size(), base::Ok());
    mq_->PublishBatch(giveUp_.first, out, results);
    size_t k = 0;
    while (k < results.size() && results[k]) ++k;
    lk.lock();
    if (k > 0) {
      // Everything from the first failure on is sent again: a record that got
      // through after it arrives twice.
      store_->Ack(ends[k - 1]);
      replayed_.fetch_add(k, std::memory_order_relaxed);
      // Only the records that went through spend tokens.
      tokens -= static_cast<double>(k);
    }
    if (k < results.size()) {
      if (!failing) logger::Warnf("消息暂存: 重放失败,稍后重试. {}", results[k].error());
      failing = true;
      retryAt_ = Clock::now() + backoff;
      // The backoff goes 500 ms, 1 s, 2 s, 4 s, then stays at 5 s.
      backoff = std::min<Clock::duration>(backoff * 2, kRetryMax);
    } else {
      if (failing) logger::Infof("消息暂存: 消息队列恢复,继续重放,待重放记录={}", store_->Records());
      failing = false;
      backoff = kRetryMin;
    }
    // When the backlog is gone, new points go straight to the broker again.
    if (store_->Records() == 0) {
      holding_.store(false, std::memory_order_release);
      logger::Infof("消息暂存: 已全部重放,共重放={}", replayed_.load(std::memory_order_relaxed));
    }
  }
}

}  // namespace outbox
