// The outbox's replay against a connector that can be switched off and on:
// what is stored comes out in order, once, after the broker is back.
#include "conn/outbox/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"

namespace outbox {
namespace {

using namespace std::chrono_literals;

// Takes messages while up; refuses them while down. `failFrom` makes the
// next batch fail from that index on (a connection lost in the middle).
class Switchable final : public mq::MQ {
 public:
  // Starts false, so every publish fails until a test switches the broker on.
  std::atomic<bool> up{false};
  std::atomic<int> failFrom{-1};

  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Result<void> Consume(const base::Context&, std::span<const std::string>, int, mq::Handler) override {
    return base::Ok();
  }
  base::Result<void> UnSubscription(const base::Context&, std::span<const std::string>) override {
    return base::Ok();
  }
  base::Result<void> Publish(const base::Context& ctx, std::span<const std::string> topic,
                             std::string_view payload) override {
    Outgoing m{topic, payload};
    base::Result<void> r;
    // Single sends go through PublishBatch so they obey the same up and failFrom rules.
    PublishBatch(ctx, std::span(&m, 1), std::span(&r, 1));
    return r;
  }
  void PublishBatch(const base::Context&, std::span<const Outgoing> msgs,
                    std::span<base::Result<void>> results) override {
    std::scoped_lock lk(mu_);
    // The exchange makes a cut hit one batch only: with failFrom 3 and ten messages, indices 3 to
    // 9 fail once and the retry succeeds.
    const int cut = failFrom.exchange(-1);
    for (size_t i = 0; i < msgs.size(); ++i) {
      // Refused messages are not recorded, so a resend after success would show as a duplicate in
      // Got().
      if (!up || (cut >= 0 && static_cast<int>(i) >= cut)) {
        results[i] = base::Fail("not connected");
        continue;
      }
      got_.push_back(std::string(msgs[i].payload));
    }
  }
  std::vector<std::string> Got() {
    std::scoped_lock lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// Range(0, 3) is {"0", "1", "2"}; `to` is excluded.
std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(std::to_string(i));
  return v;
}

class OutboxTest : public testing::Test {
 protected:
  std::unique_ptr<Outbox> Open(uint64_t rate = 100000) {
    mq::OutboxConfig c;
    c.Dir = (work_.path() / "outbox").string();
    c.ReplayRate = rate;
    auto o = Outbox::Open(c, broker_);
    EXPECT_TRUE(o) << (o ? "" : o.error().Text());
    // The failure is already reported above; callers test the result for null.
    return o ? std::move(*o) : nullptr;
  }
  void Store(Outbox& o, int from, int to) {
    std::vector<std::string> payloads = Range(from, to);
    std::vector<mq::MQ::Outgoing> out;
    for (const auto& p : payloads) out.push_back({topic_, p});
    ASSERT_TRUE(o.Store(out));
  }
  // Polls every 10 ms; false means the backlog had not drained within `limit`.
  bool WaitEmpty(Outbox& o, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!o.Holding()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testsupport::Workdir work_{"outbox"};
  // Shared so one broker, and its record of what it took, serves both Outbox instances of the
  // reopen test.
  std::shared_ptr<Switchable> broker_ = std::make_shared<Switchable>();
  std::vector<std::string> topic_ = {"data", "p1", "t1", "d1"};
};

TEST_F(OutboxTest, StoredPointsAndThoseJoiningReachTheBrokerInOrderOnce) {
  auto o = Open();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->StoreIfHolding({topic_, "x"}));  // empty: the caller publishes
  Store(*o, 0, 100);
  EXPECT_TRUE(o->Holding());
  std::this_thread::sleep_for(1200ms);  // tries while the broker is down
  // Live points join the backlog while it is there.
  for (int i = 100; i < 150; ++i) ASSERT_TRUE(o->StoreIfHolding({topic_, std::to_string(i)}));
  broker_->up = true;
  ASSERT_TRUE(WaitEmpty(*o));
  EXPECT_EQ(broker_->Got(), Range(0, 150));
  Stats s = o->Figures();
  EXPECT_EQ(s.stored, 150u);
  EXPECT_EQ(s.replayed, 150u);
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_FALSE(o->StoreIfHolding({topic_, "x"}));
}

TEST_F(OutboxTest, ABatchCutInTheMiddleIsSentAgainFromTheFirstFailure) {
  auto o = Open();
  ASSERT_TRUE(o);
  // Set before `up`, so the first replay batch is the one cut.
  broker_->failFrom = 3;
  broker_->up = true;
  Store(*o, 0, 10);
  ASSERT_TRUE(WaitEmpty(*o));
  EXPECT_EQ(broker_->Got(), Range(0, 10));
}

TEST_F(OutboxTest, WhatARunLeftBehindIsReplayedByTheNext) {
  {
    // Destroyed at the end of this scope while the broker is still down, leaving its 20 records in
    // the directory the second Open reads.
    auto o = Open();
    Store(*o, 0, 20);
  }
  broker_->up = true;
  auto o = Open();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Holding());
  ASSERT_TRUE(WaitEmpty(*o));
  EXPECT_EQ(broker_->Got(), Range(0, 20));
}

}  // namespace
}  // namespace outbox
