#include "conn/outbox/segment_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "logger/sink.h"
#include "tests/support/daemon.h"
#include "logger/memory_destination.h"

namespace outbox {
namespace {

namespace fs = std::filesystem;


class SegmentStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    logger::Config lc;
    lc.Level = 5;
    logger::InitLoggerWith(lc, log_);
  }
  void TearDown() override { logger::ResetToProvisional(); }

  // A point of `device` whose payload is its sequence number.
  static std::vector<std::string> Topic(const std::string& device) { return {"data", "p1", "t1", device}; }

  std::unique_ptr<SegmentStore> Open(uint64_t maxBytes = uint64_t{1} << 30, uint64_t segmentBytes = 0) {
    StoreOptions o;
    o.dir = work_.path() / "outbox";
    o.maxBytes = maxBytes;
    o.segmentBytes = segmentBytes;
    auto s = SegmentStore::Open(o);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }
  // Appends points "from".."to"-1 of device d, `per` to an Append.
  static void Fill(SegmentStore& s, int from, int to, int per = 1, const std::string& d = "d1") {
    const auto topic = Topic(d);
    std::vector<std::string> payloads;
    for (int i = from; i < to; i += per) {
      payloads.clear();
      for (int k = i; k < std::min(to, i + per); ++k) payloads.push_back(std::to_string(k));
      std::vector<mq::MQ::Outgoing> out;
      for (const auto& p : payloads) out.push_back({topic, p});
      ASSERT_TRUE(s.Append(out));
    }
  }
  // Everything still stored, oldest first, as payloads; acknowledged when `ack`.
  static std::vector<std::string> Drain(SegmentStore& s, bool ack = true, size_t chunk = 7) {
    std::vector<std::string> got;
    for (;;) {
      std::vector<Record> recs;
      std::vector<Position> ends;
      EXPECT_TRUE(s.Read(chunk, recs, ends));
      if (recs.empty()) break;
      for (const auto& r : recs) got.push_back(r.payload);
      if (!ack) break;
      s.Ack(ends.back());
    }
    return got;
  }
  static std::vector<std::string> Range(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(std::to_string(i));
    return v;
  }
  std::vector<fs::path> Segments() {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(work_.path() / "outbox"))
      if (e.path().extension() == ".seg") v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
  }

  testsupport::Workdir work_{"outbox"};
  std::shared_ptr<logger::MemoryDestination> log_ = std::make_shared<logger::MemoryDestination>();
};

TEST_F(SegmentStoreTest, RecordsComeBackInOrderAcrossSegmentsWithTheirTopics) {
  auto s = Open(1 << 20, 200);  // a few records a segment
  ASSERT_TRUE(s);
  std::string binary("a\0b\xff", 4);
  const std::vector<std::string> topic = {"data", "", "t/1", std::string(300, 'x')};
  std::vector<mq::MQ::Outgoing> odd = {{topic, binary}, {topic, ""}};
  ASSERT_TRUE(s->Append(odd));
  Fill(*s, 0, 50, 3);
  EXPECT_GT(Segments().size(), 5u);
  EXPECT_EQ(s->Records(), 52u);

  std::vector<Record> recs;
  std::vector<Position> ends;
  ASSERT_TRUE(s->Read(2, recs, ends));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].topic, topic);
  EXPECT_EQ(recs[0].payload, binary);
  EXPECT_EQ(recs[1].payload, "");
  s->Ack(ends.back());
  // Reading without acknowledging returns the same records again.
  EXPECT_EQ(Drain(*s, false, 4), Range(0, 4));
  EXPECT_EQ(Drain(*s), Range(0, 50));
  EXPECT_EQ(s->Records(), 0u);
  // A segment goes once all its records are acknowledged, the open one too.
  EXPECT_TRUE(Segments().empty());
  Fill(*s, 50, 52);
  EXPECT_EQ(Drain(*s), Range(50, 52));
}

TEST_F(SegmentStoreTest, ReopenReplaysWhatWasNotAcknowledgedAtTheLastSync) {
  {
    auto s = Open(1 << 20, 300);
    Fill(*s, 0, 40);
    std::vector<Record> recs;
    std::vector<Position> ends;
    ASSERT_TRUE(s->Read(15, recs, ends));
    s->Ack(ends[9]);  // 0..9 reached the broker
    ASSERT_TRUE(s->Sync());
    s->Ack(ends[14]);  // 10..14 too, but the process dies before the next sync
    // A crash: nothing of the store's own shutdown runs.
    for (const auto& p : Segments()) fs::copy_file(p, work_.path() / p.filename());
    fs::copy_file(work_.path() / "outbox" / "cursor", work_.path() / "cursor");
  }
  fs::remove_all(work_.path() / "outbox");
  fs::create_directories(work_.path() / "outbox");
  for (const auto& e : fs::directory_iterator(work_.path()))
    if (e.is_regular_file()) fs::rename(e.path(), work_.path() / "outbox" / e.path().filename());

  auto s = Open(1 << 20, 300);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Records(), 30u);
  Fill(*s, 40, 45);  // new records follow the old ones
  EXPECT_EQ(Drain(*s), Range(10, 45));
}

TEST_F(SegmentStoreTest, TheSizeBoundDropsTheOldestSegmentFirstAndCountsIt) {
  auto s = Open(4096, 1024);
  Fill(*s, 0, 400);
  EXPECT_LE(s->Bytes(), 4096u);
  EXPECT_GT(s->Dropped(), 0u);
  EXPECT_EQ(s->Dropped() + s->Records(), 400u);
  EXPECT_GE(log_->Count("消息暂存已满,丢弃最旧的段"), 1u);
  // What is left is the newest records, in order, without a gap.
  auto left = Drain(*s);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left, Range(400 - static_cast<int>(left.size()), 400));
}

TEST_F(SegmentStoreTest, AnAppendLargerThanTheBoundIsRefused) {
  auto s = Open(4096, 1024);
  std::vector<std::string> topic = Topic("d1");
  std::string big(5000, 'x');
  std::vector<mq::MQ::Outgoing> out = {{topic, big}};
  EXPECT_FALSE(s->Append(out));
  Fill(*s, 0, 3);
  EXPECT_EQ(Drain(*s), Range(0, 3));
}

// Damage done to the first of two segments (each of ten records) while the
// daemon was down: the records before it are kept, the rest of that segment
// is skipped with a log line, and the second segment is read in full.
struct Damage {
  const char* name;
  void (*apply)(const fs::path& seg, uint64_t recordBytes);
  int keptOfFirst;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class SegmentDamage : public SegmentStoreTest, public testing::WithParamInterface<Damage> {};

TEST_P(SegmentDamage, IsSkippedWithALogLine) {
  const Damage& d = GetParam();
  uint64_t recordBytes = 0;
  {
    auto s = Open(1 << 20, 0);
    Fill(*s, 0, 10);
    recordBytes = (s->Bytes() - SegmentStore::kMagic.size()) / 10;
  }
  {
    // A second run appends to a segment of its own.
    auto s = Open(1 << 20, 0);
    Fill(*s, 10, 20);
  }
  auto segs = Segments();
  ASSERT_EQ(segs.size(), 2u);
  d.apply(segs[0], recordBytes);

  auto s = Open(1 << 20, 0);
  ASSERT_TRUE(s);
  std::vector<std::string> want = Range(0, d.keptOfFirst);
  for (auto& x : Range(10, 20)) want.push_back(x);
  EXPECT_EQ(Drain(*s), want);
  EXPECT_EQ(log_->Count(segs[0].filename().string()), 1u);
}

void resize(const fs::path& p, uint64_t n) { fs::resize_file(p, n); }
void flip(const fs::path& p, uint64_t at) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x40);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(&c, 1);
}
constexpr uint64_t kMagicSize = SegmentStore::kMagic.size();

INSTANTIATE_TEST_SUITE_P(
    Damages, SegmentDamage,
    testing::Values(
        Damage{"torn_tail_mid_record", [](const fs::path& p, uint64_t r) { resize(p, kMagicSize + 7 * r + r / 2); }, 7},
        Damage{"torn_tail_mid_header", [](const fs::path& p, uint64_t r) { resize(p, kMagicSize + 7 * r + 3); }, 7},
        Damage{"payload_byte_flipped", [](const fs::path& p, uint64_t r) { flip(p, kMagicSize + 4 * r + r - 1); }, 4},
        Damage{"length_flipped", [](const fs::path& p, uint64_t r) { flip(p, kMagicSize + 2 * r + 3); }, 2},
        Damage{"magic_damaged", [](const fs::path& p, uint64_t) { flip(p, 0); }, 0},
        Damage{"emptied", [](const fs::path& p, uint64_t) { resize(p, 0); }, 0},
        Damage{"zeros_at_tail", [](const fs::path& p, uint64_t r) {
                 // A power cut after the size grew but before the data was written.
                 std::ofstream(p, std::ios::app | std::ios::binary) << std::string(r, '\0');
               }, 10}),
    [](const testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace outbox
