// Messages kept on disk while the broker cannot take them: a directory of
// append-only segment files, read back oldest first.
//
// A segment is "<20-digit sequence>.seg": an 8-byte magic, then records of
// [body length u32][CRC-32 of the body u32][body], little-endian. A body is the
// topic's part count (u8), each part as [length u16][bytes], then the payload.
// A record is written by one write(2) together with the others of its Append,
// so a crash leaves at most a torn tail, which Open skips.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conn/mq/mq.h"

namespace outbox {

struct StoreOptions {
  std::filesystem::path dir;
  // Every segment together. Beyond it the oldest segment is dropped, whatever
  // it still holds.
  uint64_t maxBytes = uint64_t{1} << 30;
  // A segment is closed once it reaches this size; 0: a sixteenth of maxBytes,
  // between 64 KiB and 64 MiB.
  uint64_t segmentBytes = 0;
};

struct Record {
  std::vector<std::string> topic;
  std::string payload;
};

// Where reading stands: the next unacknowledged record is at `offset` of
// segment `seq`.
struct Position {
  uint64_t seq = 0;
  uint64_t offset = 0;
  uint64_t index = 0;  // records of the segment before it
};

class SegmentStore {
 public:
  // Opens `dir` (made when absent) and reads every segment in it. What was
  // acknowledged before (the cursor file of the last Sync) is not read again.
  // A segment that is torn or damaged keeps the records before the damage;
  // the rest of it is skipped with a log line. New records go to a new segment.
  static base::Result<std::unique_ptr<SegmentStore>> Open(StoreOptions o);
  ~SegmentStore();
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  // Appends the messages in order, in one write. Dropping the oldest segment
  // to stay within maxBytes is counted in Dropped() and logged.
  base::Result<void> Append(std::span<const mq::MQ::Outgoing> msgs);

  // The oldest `max` unacknowledged records (fewer when there are fewer),
  // appended to `out`; `ends[i]` is where reading stands after out[i]. Reading
  // again without Ack returns the same records.
  base::Result<void> Read(size_t max, std::vector<Record>& out, std::vector<Position>& ends);
  // Everything up to `p` (an end from Read) reached its destination. A segment
  // whose records are all acknowledged is deleted. Positions already passed
  // (their segment was dropped meanwhile) are ignored.
  void Ack(Position p);

  // Makes the records and the acknowledgements so far survive a power cut:
  // the open segment's data, the directory's entries and the cursor file.
  base::Result<void> Sync();

  uint64_t Records() const { return records_; }  // unacknowledged
  uint64_t Bytes() const { return bytes_; }      // every segment's size
  uint64_t Dropped() const { return dropped_; }  // records lost to the size bound

  static constexpr std::string_view kMagic{"MRTOBX1\n"};
  static constexpr size_t kHeader = 8;                  // per record
  static constexpr uint32_t kMaxBody = 64u << 20;       // larger is damage, not a record

 private:
  struct Segment {
    uint64_t seq = 0;
    uint64_t end = 0;      // bytes of valid data, magic included
    uint64_t size = 0;     // of the file, damage included
    uint64_t records = 0;  // valid records
    uint64_t acked = 0;
  };
  explicit SegmentStore(StoreOptions o);
  std::filesystem::path pathOf(uint64_t seq) const;
  // Reads the segment's valid records; `head` becomes where the cursor points
  // into it, when it does.
  base::Result<void> scan(Segment& s, const Position* cursor, uint64_t& head);
  base::Result<void> roll();
  void dropFront(bool counted);
  void closeWriter();
  base::Result<void> writeCursor();

  StoreOptions o_;
  std::deque<Segment> segs_;  // oldest first; the writer appends to the back when writeFd_ >= 0
  int writeFd_ = -1;
  int readFd_ = -1;  // of segs_.front(), opened when first read
  uint64_t readSeq_ = 0;
  uint64_t headOffset_ = 0;  // in segs_.front()
  uint64_t nextSeq_ = 1;
  uint64_t records_ = 0;
  uint64_t bytes_ = 0;
  uint64_t dropped_ = 0;
  bool dirDirty_ = false;     // entries made or removed since the last Sync
  bool cursorDirty_ = false;  // acknowledged since the last Sync
  std::string buf_;           // reused by Append and Read
};

// The body of a record for `m` appended to `out` (header included).
void EncodeRecord(std::string& out, const mq::MQ::Outgoing& m);

}  // namespace outbox
