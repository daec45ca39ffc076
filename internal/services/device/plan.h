// Read planning: a device's tags grouped into block reads, each one Modbus read
// request over neighbouring tags of one data type in one area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/models/models.h"

namespace services {

// A tag whose last address lies more than this past the block's end starts a new block.
inline constexpr int64_t kGapLimit = 10;
// A tag whose last address lies more than this past the block's anchor (the last
// address of its first tag) starts a new block.
inline constexpr int64_t kSpanLimit = 100;
// The most one read request may ask for: registers (areas 3, 4) and coils or
// inputs (areas 1, 2). A tag that would take a block past it starts a new block.
inline constexpr int64_t kMaxReadRegisters = 125;
inline constexpr int64_t kMaxReadBits = 2000;

// The read-size cap of an area; 0 for an area that is not readable (its reads
// fail anyway).
int64_t maxReadQuantity(int64_t area);

// One block read. The tags point into the device record that was planned; they
// are valid while that record lives and stays unchanged.
struct ReadBlock {
  int64_t Area = 0;
  std::string_view DataType;  // shared by all the block's tags
  int64_t Start = 0;          // offset of the first tag
  int64_t Quantity = 0;       // coils or registers from Start to the highest last address
  std::span<const models::Tag* const> Tags;  // ascending offset; never empty
};

// The blocks of one poll, in the order they were closed. Movable, not copyable
// (the blocks look into its own storage).
class ReadPlan {
 public:
  ReadPlan() = default;
  ReadPlan(ReadPlan&&) noexcept = default;
  ReadPlan& operator=(ReadPlan&&) noexcept = default;
  ReadPlan(const ReadPlan&) = delete;
  ReadPlan& operator=(const ReadPlan&) = delete;

  std::span<const ReadBlock> Blocks() const { return blocks_; }
  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  const ReadBlock& operator[](size_t i) const { return blocks_[i]; }
  auto begin() const { return blocks_.cbegin(); }
  auto end() const { return blocks_.cend(); }

 private:
  friend void tagsTrim(std::span<const models::Tag> tags, ReadPlan& plan);
  struct SortKey {
    uint32_t group;
    uint32_t pos;
    int64_t offset;
  };
  std::vector<const models::Tag*> tags_;
  std::vector<ReadBlock> blocks_;
  // Working storage kept for reuse.
  std::vector<SortKey> keys_;
  std::vector<const models::Tag*> groups_;
};

// Plans the device's tags (its effective record). Groups are keyed by data type
// and area; the tags of each group are taken in ascending offset order.
ReadPlan tagsTrim(const models::Device& device);
// The same, reusing the storage of `plan` (whatever it held is dropped).
void tagsTrim(const models::Device& device, ReadPlan& plan);
// Plans a tag list directly; the plan looks into `tags`, which must outlive it.
void tagsTrim(std::span<const models::Tag> tags, ReadPlan& plan);
// A plan looks into the record it was made from: planning a temporary would
// leave it dangling.
ReadPlan tagsTrim(const models::Device&& device) = delete;
void tagsTrim(const models::Device&& device, ReadPlan& plan) = delete;

}  // namespace services
