/*
 * Keeps outgoing messages in a directory of numbered segment files and hands them back oldest
 * first. Open rebuilds the deque of segments by scanning each file against the cursor file and
 * deletes what was already acknowledged. Append encodes a batch into buf_, rolls to a new segment
 * when the open one would pass segmentBytes, and drops the oldest segments while the total would
 * pass maxBytes. Read decodes from the front without moving anything; Ack advances the front's
 * acked count and headOffset_ and deletes fully acknowledged segments; Sync makes data, cursor and
 * directory entries durable. records_, bytes_, headOffset_ and the dirty flags must move together
 * with segs_ in every one of these calls.
 */
#include "conn/outbox/segment_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "logger/logger.h"

namespace outbox {

namespace fs = std::filesystem;

namespace {

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Little-endian, the inverse of putU16 and putU32.
uint16_t getU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t getU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t crcOf(const unsigned char* p, size_t n) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// The body decoded into `r`; false when its parts do not add up.
bool decodeBody(const unsigned char* p, size_t n, Record* r) {
  // Example: body {2, 4,0,'d','a','t','a', 2,0,'p','1', 'h','i'} gives topic {"data","p1"} and
  // payload "hi"; with zero parts the payload is everything after the first byte.
  if (n < 1) return false;
  const size_t parts = p[0];
  size_t at = 1;
  // A null `r` only validates, as scan does.
  if (r) r->topic.resize(parts);
  for (size_t i = 0; i < parts; ++i) {
    if (at + 2 > n) return false;
    const size_t len = getU16(p + at);
    at += 2;
    if (at + len > n) return false;
    if (r) r->topic[i].assign(reinterpret_cast<const char*>(p + at), len);
    at += len;
  }
  // The payload runs to the end of the body, so it has no length of its own and may be empty.
  if (r) r->payload.assign(reinterpret_cast<const char*>(p + at), n - at);
  return true;
}

base::Error sysError(std::string_view what, const fs::path& path) {
  return base::Error(fmt::format("消息暂存: {} {}: {}", what, path.string(), std::strerror(errno)));
}

// Loops over short writes and retries EINTR; on false some bytes may already be written, which
// Append truncates away.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// pread leaves the file offset alone; a zero return (end of file before `n` bytes) is a failure.
bool readAll(int fd, char* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

// "<20 digits>.seg" -> its sequence.
bool segmentSeq(const std::string& name, uint64_t& seq) {
  // 20 digits plus ".seg" is 24 characters, the shape pathOf writes: "00000000000000000007.seg"
  // gives 7.
  if (name.size() != 24 || name.compare(20, 4, ".seg") != 0) return false;
  auto [p, ec] = std::from_chars(name.data(), name.data() + 20, seq);
  return ec == std::errc() && p == name.data() + 20;
}

}  // namespace

void EncodeRecord(std::string& out, const mq::MQ::Outgoing& m) {
  const size_t at = out.size();
  // Reserves kHeader zero bytes, replaced once the body length is known.
  out.append(SegmentStore::kHeader, '\0');
  // Truncated to a byte; Append refuses more than 255 parts before calling this.
  out.push_back(static_cast<char>(m.topicParams.size()));
  for (const std::string& part : m.topicParams) {
    putU16(out, static_cast<uint16_t>(part.size()));
    out.append(part);
  }
  out.append(m.payload);
  const size_t body = out.size() - at - SegmentStore::kHeader;
  std::string header;
  putU32(header, static_cast<uint32_t>(body));
  putU32(header, crcOf(reinterpret_cast<const unsigned char*>(out.data() + at + SegmentStore::kHeader), body));
  // The header holds the body length, then the CRC of the body only.
  out.replace(at, SegmentStore::kHeader, header);
}

SegmentStore::SegmentStore(StoreOptions o) : o_(std::move(o)) {
  // Examples: maxBytes 1 GiB gives 64 MiB segments; maxBytes 4096 gives 4096/16 = 256, raised to
  // 64 KiB.
  if (o_.segmentBytes == 0) o_.segmentBytes = std::clamp<uint64_t>(o_.maxBytes / 16, 64 << 10, 64 << 20);
}

SegmentStore::~SegmentStore() {
  (void)Sync();
  closeWriter();
  if (readFd_ >= 0) ::close(readFd_);
}

fs::path SegmentStore::pathOf(uint64_t seq) const { return o_.dir / fmt::format("{:020}.seg", seq); }

base::Result<std::unique_ptr<SegmentStore>> SegmentStore::Open(StoreOptions o) {
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) return base::Fail(fmt::format("消息暂存: 无法创建目录 {}: {}", o.dir.string(), ec.message()));
  std::unique_ptr<SegmentStore> s(new SegmentStore(std::move(o)));

  std::optional<Position> cursor;
  // The cursor is "seq offset index"; a missing or unparsable file leaves it empty, so every
  // segment is replayed from its start.
  if (std::ifstream in(s->o_.dir / "cursor"); in) {
    Position p;
    if (in >> p.seq >> p.offset >> p.index) cursor = p;
  }
  std::vector<uint64_t> seqs;
  for (const auto& e : fs::directory_iterator(s->o_.dir, ec)) {
    uint64_t seq = 0;
    if (e.is_regular_file() && segmentSeq(e.path().filename().string(), seq)) seqs.push_back(seq);
  }
  if (ec) return base::Fail(fmt::format("消息暂存: 无法读取目录 {}: {}", s->o_.dir.string(), ec.message()));
  std::sort(seqs.begin(), seqs.end());
  for (uint64_t seq : seqs) {
    // Set for removed segments too, so roll never reuses a name, which its O_EXCL open would
    // refuse.
    s->nextSeq_ = seq + 1;
    if (cursor && seq < cursor->seq) {  // acknowledged in full before
      fs::remove(s->pathOf(seq), ec);
      s->dirDirty_ = true;
      continue;
    }
    Segment seg{.seq = seq};
    uint64_t head = kMagic.size();
    // `head` stays after the magic unless scan finds the cursor in this segment.
    MRT_TRY(s->scan(seg, cursor && cursor->seq == seq ? &*cursor : nullptr, head));
    // Covers both fully acknowledged segments and those with no valid record, such as a bad magic.
    if (seg.records == seg.acked) {
      fs::remove(s->pathOf(seq), ec);
      s->dirDirty_ = true;
      continue;
    }
    // Only the first kept segment has a head offset; Read starts later segments after their magic.
    if (s->segs_.empty()) s->headOffset_ = head;
    s->records_ += seg.records - seg.acked;
    // The file size, damaged tail included, so damage counts against maxBytes until the segment
    // goes.
    s->bytes_ += seg.size;
    s->segs_.push_back(seg);
  }
  if (!s->segs_.empty())
    logger::Infof("消息暂存: 目录={},待重放记录={},字节={}", s->o_.dir.string(), s->records_, s->bytes_);
  return s;
}

base::Result<void> SegmentStore::scan(Segment& s, const Position* cursor, uint64_t& head) {
  const fs::path path = pathOf(s.seq);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("无法打开段文件", path));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return base::Fail(sysError("无法读取段文件", path));
  }
  // mmap of length zero fails, hence the size check before mapping.
  s.size = static_cast<uint64_t>(st.st_size);
  const unsigned char* p = nullptr;
  void* map = MAP_FAILED;
  if (s.size > 0) {
    map = ::mmap(nullptr, s.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      ::close(fd);
      return base::Fail(sysError("无法读取段文件", path));
    }
    p = static_cast<const unsigned char*>(map);
  }
  ::close(fd);
  if (s.size < kMagic.size() || std::memcmp(p, kMagic.data(), kMagic.size()) != 0) {
    logger::Errorf("消息暂存: 段文件={}. 文件头不对,整个文件跳过", path.string());
    // records stays 0, so Open deletes the file.
    s.end = s.size;  // read nothing from it; deleted with its (zero) records
  } else {
    uint64_t off = kMagic.size();
    while (off < s.size) {
      // Checked before each record: when the cursor points here, the records so far are the
      // acknowledged ones.
      if (cursor && cursor->offset == off) {
        s.acked = s.records;
        head = off;
      }
      bool ok = off + kHeader <= s.size;
      uint32_t len = 0;
      if (ok) {
        len = getU32(p + off);
        // A valid body has at least its part-count byte, so a zero length stops the scan; zeros
        // appended by a power cut end it there with every earlier record kept.
        ok = len > 0 && len <= kMaxBody && off + kHeader + len <= s.size &&
             getU32(p + off + 4) == crcOf(p + off + kHeader, len) && decodeBody(p + off + kHeader, len, nullptr);
      }
      if (!ok) {
        logger::Errorf("消息暂存: 段文件={},偏移={}. 记录不完整或校验不符,跳过其后{}字节", path.string(), off,
                       s.size - off);
        // Everything after the first bad record is skipped, valid records after it included; `end`
        // is where Read stops.
        break;
      }
      off += kHeader + len;
      ++s.records;
    }
    s.end = off;
    // A cursor at the end of the valid data means every record was acknowledged.
    if (cursor && cursor->offset == off) {
      s.acked = s.records;
      head = off;
    }
    if (cursor && s.acked != cursor->index)
      logger::Warnf("消息暂存: 段文件={}. 重放位置{}不在记录边界上,从头重放", path.string(), cursor->offset);
    // No boundary matched the cursor, or its count differs: the whole segment is replayed, giving
    // duplicates rather than losses.
    if (cursor && s.acked != cursor->index) {
      s.acked = 0;
      head = kMagic.size();
    }
  }
  if (map != MAP_FAILED) ::munmap(map, s.size);
  return base::Ok();
}

void SegmentStore::closeWriter() {
  if (writeFd_ < 0) return;
  ::close(writeFd_);
  writeFd_ = -1;
}

base::Result<void> SegmentStore::roll() {
  if (writeFd_ >= 0) {
    // What the closed segment holds is synced now: Sync only sees the open one.
    ::fdatasync(writeFd_);
    closeWriter();
  }
  const uint64_t seq = nextSeq_++;
  const fs::path path = pathOf(seq);
  // O_EXCL refuses an existing name; O_APPEND puts every write at the end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(sysError("无法创建段文件", path));
  // The file is removed so the next Open finds no segment without its magic.
  if (!writeAll(fd, kMagic.data(), kMagic.size())) {
    auto e = sysError("无法写段文件", path);
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(e);
  }
  writeFd_ = fd;
  dirDirty_ = true;
  // A new front segment is read from just after its magic.
  if (segs_.empty()) headOffset_ = kMagic.size();
  segs_.push_back(Segment{.seq = seq, .end = kMagic.size(), .size = kMagic.size()});
  bytes_ += kMagic.size();
  return base::Ok();
}

void SegmentStore::dropFront(bool counted) {
  Segment& f = segs_.front();
  // The writer is the front only when it is the sole segment; once it is closed, the next Append
  // rolls.
  if (writeFd_ >= 0 && segs_.size() == 1) closeWriter();
  if (readFd_ >= 0 && readSeq_ == f.seq) {
    ::close(readFd_);
    readFd_ = -1;
  }
  // The unacknowledged records; added to dropped_ only when the size bound forced the drop.
  const uint64_t lost = f.records - f.acked;
  records_ -= lost;
  bytes_ -= f.size;
  ::unlink(pathOf(f.seq).c_str());
  dirDirty_ = cursorDirty_ = true;
  if (counted) {
    dropped_ += lost;
    logger::Errorf("消息暂存已满,丢弃最旧的段: 段文件={},丢弃记录={},已丢弃={}", pathOf(f.seq).string(), lost,
                   dropped_);
  }
  segs_.pop_front();
  // Only the front is ever acknowledged into, so the next segment has acked 0 and starts after its
  // magic.
  headOffset_ = kMagic.size();
}

base::Result<void> SegmentStore::Append(std::span<const mq::MQ::Outgoing> msgs) {
  if (msgs.empty()) return base::Ok();
  buf_.clear();
  for (const auto& m : msgs) {
    if (m.topicParams.size() > 255) return base::Fail("消息暂存: 主题段数超过255");
    for (const std::string& part : m.topicParams)
      if (part.size() > 0xffff) return base::Fail("消息暂存: 主题段超过65535字节");
    EncodeRecord(buf_, m);
  }
  // The whole batch must fit the bound, so the test's 5000-byte payload against maxBytes 4096 is
  // refused before anything is written.
  if (buf_.size() > o_.maxBytes) return base::Fail("消息暂存: 记录大于mq.outbox.maxBytes");
  // An empty segment takes a batch of any size, so a batch larger than segmentBytes still goes
  // into one segment.
  if (writeFd_ < 0 || (segs_.back().records > 0 && segs_.back().end + buf_.size() > o_.segmentBytes)) MRT_TRY(roll());
  // The oldest go first; the open segment last, and only when it is all
  // that is left (it is then closed and a new one begun).
  while (bytes_ + buf_.size() > o_.maxBytes && !segs_.empty()) {
    const bool onlyWriter = segs_.size() == 1;
    // Dropping a lone empty writer would free only its magic.
    if (onlyWriter && segs_.front().records == 0) break;
    dropFront(true);
    // The lone writer was dropped, so a fresh segment is begun as the target of the write.
    if (onlyWriter) MRT_TRY(roll());
  }
  Segment& w = segs_.back();
  if (!writeAll(writeFd_, buf_.data(), buf_.size())) {
    auto e = sysError("无法写段文件", pathOf(w.seq));
    // No half record stays behind for the next append to follow.
    if (::ftruncate(writeFd_, static_cast<off_t>(w.end)) != 0) closeWriter();
    return base::Fail(e);
  }
  w.end += buf_.size();
  w.size += buf_.size();
  w.records += msgs.size();
  records_ += msgs.size();
  bytes_ += buf_.size();
  return base::Ok();
}

base::Result<void> SegmentStore::Read(size_t max, std::vector<Record>& out, std::vector<Position>& ends) {
  size_t got = 0;
  for (size_t i = 0; i < segs_.size() && got < max; ++i) {
    Segment& s = segs_[i];
    int fd = -1;
    // The front segment's descriptor is kept in readFd_ across calls; later segments are opened
    // and closed in each call.
    if (i == 0) {
      if (readFd_ < 0 || readSeq_ != s.seq) {
        if (readFd_ >= 0) ::close(readFd_);
        readFd_ = ::open(pathOf(s.seq).c_str(), O_RDONLY | O_CLOEXEC);
        readSeq_ = s.seq;
        if (readFd_ < 0) return base::Fail(sysError("无法打开段文件", pathOf(s.seq)));
      }
      fd = readFd_;
    } else {
      fd = ::open(pathOf(s.seq).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::Fail(sysError("无法打开段文件", pathOf(s.seq)));
    }
    // The front resumes at headOffset_ with `acked` records behind it; later segments start after
    // their magic at index 0.
    uint64_t off = i == 0 ? headOffset_ : kMagic.size();
    uint64_t index = i == 0 ? s.acked : 0;
    size_t need = 0;  // a record larger than the usual read
    base::Result<void> r = base::Ok();
    while (got < max && off < s.end) {
      // Chunks of 256 KiB, capped at s.end; a 300 KiB record that does not fit at the chunk's
      // start sets `need` to its full size, and the next pass reads that much.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(s.end - off, std::max<size_t>(256 << 10, need)));
      buf_.resize(want);
      if (!readAll(fd, buf_.data(), want, off)) {
        r = base::Fail(sysError("无法读段文件", pathOf(s.seq)));
        break;
      }
      const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
      size_t at = 0;
      // A record cut off by the chunk's end is read again by the next pass, since `off` advances
      // only over whole records.
      while (got < max && at + kHeader <= want) {
        const uint32_t len = getU32(p + at);
        if (at + kHeader + len > want) {
          if (at == 0) need = kHeader + len;
          break;
        }
        Record& rec = out.emplace_back();
        decodeBody(p + at + kHeader, len, &rec);
        at += kHeader + len;
        // Offset after this record and the count of records so far, so Ack(ends[i]) acknowledges
        // through out[i].
        ends.push_back({s.seq, off + at, ++index});
        ++got;
      }
      off += at;
    }
    if (i != 0) ::close(fd);
    if (!r) return r;
  }
  return base::Ok();
}

void SegmentStore::Ack(Position p) {
  // A position in a later segment means every earlier one was delivered; these drops are not
  // counted as losses.
  while (!segs_.empty() && segs_.front().seq < p.seq) {
    dropFront(false);
  }
  if (segs_.empty() || segs_.front().seq != p.seq) return;
  Segment& f = segs_.front();
  // Stale or repeated acknowledgements change nothing.
  if (p.index <= f.acked) return;
  records_ -= p.index - f.acked;
  f.acked = p.index;
  headOffset_ = p.offset;
  cursorDirty_ = true;
  // Deletes the open writer too when it is the only segment.
  if (f.acked == f.records) dropFront(false);
}

base::Result<void> SegmentStore::Sync() {
  if (writeFd_ >= 0 && ::fdatasync(writeFd_) != 0) return base::Fail(sysError("无法同步段文件", o_.dir));
  if (cursorDirty_) {
    MRT_TRY(writeCursor());
    cursorDirty_ = false;
    // Set so the rename of the cursor file is made durable by the directory fsync below.
    dirDirty_ = true;
  }
  if (dirDirty_) {
    int d = ::open(o_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
    dirDirty_ = false;
  }
  return base::Ok();
}

base::Result<void> SegmentStore::writeCursor() {
  const fs::path tmp = o_.dir / "cursor.tmp";
  const std::string text =
      segs_.empty() ? std::string("0 0 0\n")
                    : fmt::format("{} {} {}\n", segs_.front().seq, headOffset_, segs_.front().acked);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(sysError("无法写重放位置", tmp));
  const bool ok = writeAll(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
  ::close(fd);
  // Written to a temporary file, synced, then renamed over "cursor", so a crash leaves either the
  // old file or the new one whole.
  if (!ok || ::rename(tmp.c_str(), (o_.dir / "cursor").c_str()) != 0) return base::Fail(sysError("无法写重放位置", tmp));
  return base::Ok();
}

}  // namespace outbox
