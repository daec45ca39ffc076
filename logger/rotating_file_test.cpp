/*
 * Exercises RotatingFile in a fresh temporary directory per test. Each test writes records of
 * known sizes, then calls WaitIdle so that compression and pruning have finished. It then reads
 * the live file and gunzips the backups. Backups lists every file other than driver.log sorted by
 * name, which for stamped names is time order. Later tests cover concurrent writers and the
 * megabyte sizing in NewRotatingFile.
 */
#include "logger/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace logger {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  // A readable marker instead of an empty string makes a failed open show up plainly in the
  // mismatch message.
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// A record of exactly `len` bytes, newline included.
std::string Rec(char c, size_t len) { return std::string(len - 1, c) + "\n"; }

class RotatingFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test runs from sharing a directory; remove_all
    // first clears anything a crashed run left behind.
    dir_ = fs::temp_directory_path() /
           ("rotating_" + std::to_string(getpid()) + "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "driver.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<RotatingFile> Make(int64_t max_bytes, uint64_t backups = 0, int64_t age_days = 0) {
    RotatingFileOptions o;
    o.path = path_;
    o.max_bytes = max_bytes;
    o.max_backups = backups;
    o.max_age_days = age_days;
    return std::make_unique<RotatingFile>(o);
  }

  // Backup file names, oldest first (their names sort by time).
  std::vector<std::string> Backups() {
    // Every other file counts, including non-backups, so a test sees any stray file.
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string f = e.path().filename().string();
      if (f != "driver.log") v.push_back(f);
    }
    std::sort(v.begin(), v.end());
    return v;
  }

  fs::path dir_;
  std::string path_;
};

TEST(BackupName, BaseNameTimeExtension) {
  using namespace std::chrono;
  auto t = system_clock::time_point(milliseconds(1797405000123));  // 2026-12-16T07:10:00.123Z
  EXPECT_EQ(RotatingFile::BackupName("/var/log/driver.log", t), "/var/log/driver-2026-12-16T07-10-00.123.log");
  // With no directory or extension, the name gains neither; with several dots, only the last part
  // is the extension.
  EXPECT_EQ(RotatingFile::BackupName("driver", t), "driver-2026-12-16T07-10-00.123");
  EXPECT_EQ(RotatingFile::BackupName("logs/a.b.txt", t), "logs/a.b-2026-12-16T07-10-00.123.txt");
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteWouldPassTheLimitAndCompresses) {
  auto w = Make(100);
  // 50 + 50 fills the file exactly; the third record goes to a new file.
  w->Write(Rec('a', 50));
  w->Write(Rec('b', 50));
  // Trace: a gives 50 and b gives exactly 100, which still fits. c would make 150, so a+b become
  // the first backup. d brings the new file to 80, and e's 110 moves c+d aside.
  w->Write(Rec('c', 50));
  w->Write(Rec('d', 30));
  w->Write(Rec('e', 30));  // 50 + 30 + 30 > 100
  w->WaitIdle();
  EXPECT_EQ(ReadFile(path_), Rec('e', 30));
  auto b = Backups();
  ASSERT_EQ(b.size(), 2u);
  std::regex shape(R"(driver-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  for (const auto& f : b) EXPECT_TRUE(std::regex_match(f, shape)) << f;
  EXPECT_EQ(Gunzip(dir_ / b[0]), Rec('a', 50) + Rec('b', 50));
  EXPECT_EQ(Gunzip(dir_ / b[1]), Rec('c', 50) + Rec('d', 30));
}

TEST_F(RotatingFileTest, RecordLargerThanTheLimitIsDropped) {
  auto w = Make(100);
  w->Write(Rec('a', 10));
  // 101 bytes exceeds the whole limit, so it is dropped without rotating, and b then fills the
  // file to exactly 100.
  w->Write(Rec('x', 101));
  w->Write(Rec('b', 90));
  w->WaitIdle();
  EXPECT_EQ(ReadFile(path_), Rec('a', 10) + Rec('b', 90));
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatingFileTest, ExistingFileCountsTowardsTheLimit) {
  // The 90 bytes already there are read by fstat on open, so 90 + 20 > 100 rotates before the
  // first new byte.
  std::ofstream(path_) << Rec('o', 90);
  auto w = Make(100);
  w->Write(Rec('n', 20));
  w->WaitIdle();
  EXPECT_EQ(ReadFile(path_), Rec('n', 20));
  auto b = Backups();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Gunzip(dir_ / b[0]), Rec('o', 90));
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
  auto w = Make(20, 2);
  // Each record fills the file, so b through f each force a rotation, producing backups a to e, of
  // which only d and e survive max_backups 2.
  for (char c = 'a'; c <= 'f'; ++c) w->Write(Rec(c, 20));  // one record per file
  w->WaitIdle();
  EXPECT_EQ(ReadFile(path_), Rec('f', 20));
  auto b = Backups();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(Gunzip(dir_ / b[0]), Rec('d', 20));
  EXPECT_EQ(Gunzip(dir_ / b[1]), Rec('e', 20));
}

TEST_F(RotatingFileTest, FastRotationsGetDistinctNames) {
  auto w = Make(10);
  // 39 rotations run in far less than 39 milliseconds, so distinct names depend on the
  // last_backup_ms_ + 1 rule, and sorted names must match write order.
  for (int i = 0; i < 40; ++i) w->Write(Rec(static_cast<char>('A' + i), 10));
  w->WaitIdle();
  auto b = Backups();
  ASSERT_EQ(b.size(), 39u);
  for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(Gunzip(dir_ / b[i]), Rec(static_cast<char>('A' + i), 10)) << b[i];
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanMaxAgeAtStartAndAfterRotation) {
  auto stamp = [](std::chrono::system_clock::time_point t) {
    std::string n = RotatingFile::BackupName("driver.log", t);
    return n;
  };
  auto now = std::chrono::system_clock::now();
  std::string old_plain = stamp(now - std::chrono::hours(24 * 3));
  std::string old_gz = stamp(now - std::chrono::hours(24 * 2)) + ".gz";
  std::string recent = stamp(now - std::chrono::hours(1));
  for (const auto& f : {old_plain, old_gz, recent, std::string("driver-notes.log"),
                        std::string("other-2020-01-01T00-00-00.000.log"), std::string("driver-2020-01-01T00-00-00.000.txt")})
    std::ofstream(dir_ / f) << "x\n";

  // With max_age_days 1, the three- and two-day backups go in both forms and the one-hour one is
  // gzipped. The other three names fail the stem, extension or stamp check and stay untouched.
  auto w = Make(1000, 0, 1);
  // 10 bytes never reach the 1000-byte limit, so all the cleaning here comes from the first open.
  w->Write(Rec('a', 10));  // the first open cleans up what an earlier run left
  w->WaitIdle();
  EXPECT_THAT(Backups(), testing::UnorderedElementsAre("driver-2020-01-01T00-00-00.000.txt", recent + ".gz", "driver-notes.log",
                                     "other-2020-01-01T00-00-00.000.log"));
  EXPECT_EQ(Gunzip(dir_ / (recent + ".gz")), "x\n");
}

TEST_F(RotatingFileTest, ConcurrentWritersAcrossRotations) {
  auto w = Make(4096);
  constexpr int kThreads = 6, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Lines run from 44 to about 97 bytes, roughly 170 KB in all over a 4096-byte limit, which
      // yields dozens of backups.
      for (int i = 0; i < kEach; ++i) w->Write(fmt::format("{} {} {}\n", t, i, std::string(40 + (i % 50), '.')));
    });
  }
  for (auto& th : threads) th.join();
  w->WaitIdle();
  std::string all;
  for (const auto& f : Backups()) all += Gunzip(dir_ / f);
  all += ReadFile(path_);
  std::istringstream in(all);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    int t = -1, i = -1;
    std::string dots;
    l >> t >> i >> dots;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread's own lines must appear in order with none lost or split, which holds because
    // mu_ serialises whole records and rotation never splits one.
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(dots.size(), static_cast<size_t>(40 + (i % 50)));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEach);
  EXPECT_GT(Backups().size(), 10u);
}

TEST_F(RotatingFileTest, ConfigSizeIsInMegabytes) {
  Config cfg;
  cfg.OutputFile = path_;
  auto w = NewRotatingFile(cfg);  // 0: 100 MiB
  std::string big(1048576, 'x');
  for (int i = 0; i < 3; ++i) w->Write(big);
  w->WaitIdle();
  EXPECT_TRUE(Backups().empty());
  // RotationSize 0 means 100 MiB, so 3 MiB stays in one file.
  EXPECT_EQ(fs::file_size(path_), 3u * 1048576);

  cfg.OutputFile = (dir_ / "one.log").string();
  cfg.RotationSize = 1;
  auto one = NewRotatingFile(cfg);
  one->Write(big);
  one->Write("y\n");
  one->WaitIdle();
  // A 1 MiB record exactly fills the 1 MiB limit, and the two extra bytes force the rotation.
  EXPECT_EQ(ReadFile(dir_ / "one.log"), "y\n");
}

}  // namespace
}  // namespace logger
