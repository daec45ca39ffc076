/*
 * Writes records to one file under mu_, and when a write would push the file past max_bytes,
 * renames the file to a time-stamped backup and reopens the path. The first open and each
 * successful rename add a request under clean_mu_. A background thread started by the constructor
 * waits for those requests, scans the directory for backup-shaped names, deletes those beyond the
 * newest max_backups or older than max_age_days, and gzips the rest. WaitIdle blocks until the
 * cleaner's done count catches up with the requests. The destructor lets pending passes finish
 * before joining the thread.
 */
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

namespace logger {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kGz = ".gz";
// ParseStamp and the name filter in CleanOnce both rely on every stamp being exactly this long.
constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

int64_t ToMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Uses UTC with '-' instead of ':' so the stamp can sit in a file name; fixed-width fields make
// same-length names sort in time order.
std::string Stamp(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  // Division truncates toward zero, so a negative value borrows one second: ms = -1 gives secs -1
  // and frac 999.
  if (frac < 0) frac += 1000, secs -= 1;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  return buf;
}

// The time in a backup stamp, or -1 when `s` is not one.
int64_t ParseStamp(std::string_view s) {
  if (s.size() != kStampLen) return -1;
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // A 'd' position demands a digit and every other position must match the shape's character, so
    // any other text returns -1 before parsing.
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return -1;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC, undoing the gmtime_r in Stamp; a stamp before the epoch comes
  // out negative and CleanOnce then skips it like a non-stamp.
  time_t secs = timegm(&tm);
  return static_cast<int64_t>(secs) * 1000 + num(20, 3);
}

struct NameParts {
  fs::path dir;
  std::string stem;
  std::string ext;
};

// Only the last dot of the file name starts the extension: "logs/a.b.txt" gives dir "logs", stem
// "a.b", ext ".txt", and a name without a dot has an empty ext.
NameParts Split(const std::string& path) {
  fs::path p(path);
  return NameParts{p.parent_path(), p.stem().string(), p.extension().string()};
}

std::string BackupNameMs(const std::string& path, int64_t ms) {
  NameParts n = Split(path);
  std::string file = n.stem + "-" + Stamp(ms) + n.ext;
  return n.dir.empty() ? file : (n.dir / file).string();
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// gzip `src` into `dst`, keeping the file mode. On failure nothing is left at `dst`.
bool Compress(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  // O_TRUNC overwrites a .gz left by an earlier interrupted compression.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // gzwrite returns the count of uncompressed bytes taken, so anything short of n counts as
    // failure.
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK) ok = false;  // closes `out` too
  ::close(in);
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions opts) : opts_(std::move(opts)) {
  // The thread captures this, so the destructor must join it before any member goes away.
  cleaner_ = std::thread([this] { CleanLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    std::scoped_lock lk(clean_mu_);
    stop_ = true;
  }
  clean_cv_.notify_all();
  // CleanLoop returns only once requested_ equals done_, so requested passes still pending run
  // before the join completes.
  cleaner_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  return BackupNameMs(path, ToMillis(t));
}

void RotatingFile::Write(std::string_view record) {
  std::scoped_lock lk(mu_);
  auto len = static_cast<int64_t>(record.size());
  if (len > opts_.max_bytes) return;  // could never fit, even in an empty file
  // A failed open leaves fd_ at -1; the record is dropped and the next Write tries to open again.
  if (fd_ < 0 && !OpenLocked()) return;
  // Rotating before writing keeps each record whole in one file. With max_bytes 100 and size_ 100,
  // a 50-byte record gives 150 > 100 and goes to a fresh file, while a write that lands exactly on
  // the limit is allowed.
  if (size_ + len > opts_.max_bytes) {
    RotateLocked();
    if (fd_ < 0) return;
  }
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
    // size_ counts only bytes actually written, so it stays exact across partial writes.
    size_ += n;
  }
}

bool RotatingFile::OpenLocked() {
  // opened_ is set before the open, so a failing open asks for the start-up clean once rather than
  // on every retry.
  bool first = !opened_;
  opened_ = true;
  fs::path parent = fs::path(opts_.path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  if (first) RequestClean();  // backups left by an earlier run
  fd_ = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st;
  // The file is opened for appending, so existing content stays and its size counts toward the
  // limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return true;
}

void RotatingFile::RotateLocked() {
  ::close(fd_);
  fd_ = -1;
  // Names must stay unique and in time order even when rotations come faster
  // than the clock ticks (or the clock steps back).
  int64_t ms = std::max(ToMillis(std::chrono::system_clock::now()), last_backup_ms_ + 1);
  // Probes upward one millisecond at a time until neither the name nor its .gz exists, because the
  // cleaner may already have compressed an earlier backup. Two rotations in the same millisecond T
  // get T and T+1.
  std::string name = BackupNameMs(opts_.path, ms);
  while (Exists(name) || Exists(name + std::string(kGz))) name = BackupNameMs(opts_.path, ++ms);
  last_backup_ms_ = ms;
  // When the move fails the file is kept and appended to: losing records is worse
  // than an oversized file.
  bool moved = ::rename(opts_.path.c_str(), name.c_str()) == 0;
  // After a rename this creates a fresh file; otherwise it reopens the unmoved file with its
  // current size.
  OpenLocked();
  if (moved) RequestClean();
}

void RotatingFile::RequestClean() {
  {
    std::scoped_lock lk(clean_mu_);
    // Requests are counted, not flagged, so WaitIdle can tell that the cleaner has finished a pass
    // covering its own request.
    ++requested_;
  }
  clean_cv_.notify_one();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lk(clean_mu_);
  idle_cv_.wait(lk, [&] { return done_ == requested_; });
}

void RotatingFile::CleanLoop() {
  std::unique_lock lk(clean_mu_);
  for (;;) {
    clean_cv_.wait(lk, [&] { return stop_ || requested_ > done_; });
    if (requested_ == done_) return;  // stopping with nothing left to do
    // One pass settles every request made so far; requests arriving during CleanOnce leave
    // requested_ above done_ and cause another pass.
    uint64_t target = requested_;
    // Scanning and compressing run without clean_mu_, so RequestClean from a writer holding mu_
    // does not wait on them.
    lk.unlock();
    CleanOnce();
    lk.lock();
    done_ = target;
    idle_cv_.notify_all();
  }
}

void RotatingFile::CleanOnce() {
  NameParts n = Split(opts_.path);
  fs::path dir = n.dir.empty() ? fs::path(".") : n.dir;
  std::string prefix = n.stem + "-";

  struct Backup {
    int64_t ms = 0;
    bool plain = false;
    bool gz = false;
  };
  std::map<std::string, Backup> found;  // by the uncompressed name
  std::error_code ec;
  // An error from opening or advancing the iterator ends the scan quietly, and the pass acts only
  // on what it saw.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string file = it->path().filename().string();
    bool gz = file.size() > kGz.size() && file.ends_with(kGz);
    std::string plain = gz ? file.substr(0, file.size() - kGz.size()) : file;
    // The exact length rejects names such as driver-notes.log that share the prefix and extension
    // but hold no stamp.
    if (!plain.starts_with(prefix) || !plain.ends_with(n.ext) || plain.size() != prefix.size() + kStampLen + n.ext.size())
      continue;
    int64_t ms = ParseStamp(std::string_view(plain).substr(prefix.size(), kStampLen));
    if (ms < 0) continue;
    // A plain file and its .gz with the same stamp merge into one entry with both flags set.
    Backup& b = found[(dir / plain).string()];
    b.ms = ms;
    (gz ? b.gz : b.plain) = true;
  }

  std::vector<std::pair<std::string, Backup>> list(found.begin(), found.end());
  // Newest first, ties broken by name, so i below is the backup's rank from the newest.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.second.ms != b.second.ms ? a.second.ms > b.second.ms : a.first > b.first;
  });

  int64_t cutoff = std::numeric_limits<int64_t>::min();
  if (opts_.max_age_days > 0) {
    constexpr int64_t kDayMs = 86'400'000;
    int64_t now = ToMillis(std::chrono::system_clock::now());
    // When max_age_days spans more than the time since the epoch, age is capped at now, which also
    // keeps the multiplication from overflowing. For example, max_age_days 1 gives cutoff = now -
    // 86,400,000.
    int64_t age = opts_.max_age_days > now / kDayMs ? now : opts_.max_age_days * kDayMs;
    cutoff = now - age;
  }

  // Kept backups still in plain form are gzipped and the plain file is removed. If Compress fails,
  // the plain file stays for the next pass.
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& plain = list[i].first;
    const Backup& b = list[i].second;
    // Ranks count every entry: with max_backups 2, ranks 0 and 1 stay and all older ones are
    // removed in both forms.
    bool too_many = opts_.max_backups > 0 && i >= opts_.max_backups;
    bool too_old = b.ms < cutoff;
    if (too_many || too_old) {
      if (b.plain) ::unlink(plain.c_str());
      if (b.gz) ::unlink((plain + std::string(kGz)).c_str());
      continue;
    }
    // A leftover pair (plain and .gz) means an interrupted compression: redo it.
    if (b.plain && Compress(plain, plain + std::string(kGz))) ::unlink(plain.c_str());
  }
}

std::shared_ptr<RotatingFile> NewRotatingFile(const Config& cfg) {
  constexpr int64_t kMiB = 1048576;
  int64_t mb = cfg.RotationSize > 0 ? cfg.RotationSize : 100;
  RotatingFileOptions o;
  o.path = cfg.OutputFile;
  // RotationSize 1 gives 1048576 bytes; a count that would overflow int64_t is clamped to its
  // maximum.
  o.max_bytes = mb > std::numeric_limits<int64_t>::max() / kMiB ? std::numeric_limits<int64_t>::max() : mb * kMiB;
  // A negative MaxAge is treated like 0, so no backup is removed by age.
  o.max_age_days = cfg.MaxAge > 0 ? cfg.MaxAge : 0;
  o.max_backups = cfg.RotationCount;
  return std::make_shared<RotatingFile>(std::move(o));
}

}  // namespace logger
