// Register and coil decoding: the bytes of each tag cut out of a block answer
// and turned into one typed raw value by the tag's data type, or into one bit
// when the tag has an index. Owns the list of data type names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "driver/entity/point.h"
#include "internal/models/models.h"

namespace services {

// Every accepted "dataType" name. The "Swap" forms are the names ending in
// "-": 32-bit ones with the low-order register first, 64-bit ones with their
// four registers in reverse order, "Float16-" and "String-" byte-swapped.
enum class DataType : uint8_t {
  Int8, UInt8, Int8_16BE, Int8_16LE, UInt8_16BE, UInt8_16LE,
  Int16BE, Int16LE, UInt16BE, UInt16LE,
  Int32BE, Int32LE, Int32BESwap, Int32LESwap, UInt32BE, UInt32LE, UInt32BESwap, UInt32LESwap,
  Int64BE, Int64LE, Int64BESwap, Int64LESwap, UInt64BE, UInt64LE, UInt64BESwap, UInt64LESwap,
  FloatBE, FloatLE, FloatBESwap, FloatLESwap, DoubleBE, DoubleLE, DoubleBESwap, DoubleLESwap,
  Float16, Float16Swap, Boolean, BCD, HEX, String, StringSwap,
};
inline constexpr size_t kDataTypeCount = static_cast<size_t>(DataType::StringSwap) + 1;

// The data type of a name, matched exactly (letter case included).
std::optional<DataType> ParseDataType(std::string_view name);
// The name of a data type ("Int32BE-" for Int32BESwap).
std::string_view DataTypeName(DataType t);

// The register layout of the fixed-width numeric types, shared by decoding and
// encoding: `width` bytes, most significant first unless `little`, then the
// "-" reordering of the 16-bit words. Kind::None for the other types
// (Int8-16BE, UInt8-16BE, Float16, Boolean and the texts).
struct NumberLayout {
  enum class Kind : uint8_t { None, I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };
  enum class Reorder : uint8_t { None, Words32, Words64 };
  Kind kind = Kind::None;
  uint8_t width = 0;
  bool little = false;
  Reorder reorder = Reorder::None;
};
NumberLayout LayoutOf(DataType t);

// The bytes a data type decodes from: at least `bytes`, or exactly that many
// when `exact` (the 16-bit forms of 8-bit values, Float16, the reordered 64-bit
// types). Tags with an index ignore it: only their bit has to fit.
struct ByteNeed {
  size_t bytes = 0;
  bool exact = false;
};
ByteNeed NeedOf(DataType t);

// The bytes of one tag: a view into the answer for register areas, the coil
// states (one byte 0 or 1 per coil) for coil areas, held inline up to 64 coils.
class TagBuf {
 public:
  TagBuf() = default;
  explicit TagBuf(std::span<const uint8_t> view) : view_(view) {}

  std::span<const uint8_t> bytes() const;

 private:
  friend base::Result<TagBuf> bytes2TagBuf(std::span<const uint8_t>, int64_t, int64_t, const models::Tag&);
  // Owned storage for n bytes.
  std::span<uint8_t> Own(size_t n);

  static constexpr size_t kInline = 64;
  std::span<const uint8_t> view_;
  size_t owned_ = 0;  // count of owned bytes; 0 means the view is used
  std::array<uint8_t, kInline> inline_{};
  std::vector<uint8_t> heap_;
};

// Decodes the tags of one block read (same area and data type, ascending
// offsets) from the block's answer. The data type is the first tag's, the
// index each tag's own. The first failing tag fails the whole block: no field
// is returned then.
// Errors: "解析数据为空" (no bytes), "解析数据.数据点为空" (no tags), and those of
// bytes2TagBuf and buf2TypeValue.
base::Result<std::vector<entity::Field>> resultsConvert(std::span<const models::Tag* const> tags,
                                                        std::span<const uint8_t> bytes);
base::Result<std::vector<entity::Field>> resultsConvert(std::span<const models::Tag> tags,
                                                        std::span<const uint8_t> bytes);
// The same, appending to `fields` (left as it was on failure), so a poll
// gathers its blocks into one list.
base::Result<void> resultsConvert(std::span<const models::Tag* const> tags, std::span<const uint8_t> bytes,
                                  std::vector<entity::Field>& fields);
base::Result<void> resultsConvert(std::span<const models::Tag> tags, std::span<const uint8_t> bytes,
                                  std::vector<entity::Field>& fields);

// The tag's bytes at [begin, end): byte positions of the answer for register
// areas (3, 4 and any area other than 1 and 2), coil positions for coil areas
// (1, 2), each coil becoming one byte 0 or 1. A range that is reversed, starts
// before the answer or ends past it fails with "解析数据超过读到的数据长度".
base::Result<TagBuf> bytes2TagBuf(std::span<const uint8_t> bytes, int64_t begin, int64_t end,
                                  const models::Tag& tag);

// One value from a tag's bytes. With an index the data type is ignored and the
// value is bit `index` of the bytes read as one big-endian number, as uint8_t
// 0 or 1. Otherwise by data type: the integer types give exactly their C++
// type (Int16BE int16_t, UInt32LE uint32_t, ...), Float* float, Double* double,
// Float16 float, Boolean uint8_t 0/1, BCD int64_t, HEX, String and String-
// text. Short reads fail with base::Eof() / base::UnexpectedEof(), an unknown
// name with "无相应返回类型".
base::Result<base::Value> buf2TypeValue(std::string_view dataType, std::span<const uint8_t> buf,
                                        std::optional<int64_t> index);
base::Result<base::Value> buf2TypeValue(std::optional<DataType> dataType, std::span<const uint8_t> buf,
                                        std::optional<int64_t> index);

// Every complete group of four bytes b0 b1 b2 b3 as b2 b3 b0 b1; an incomplete
// last group is dropped. Empty input fails with "byteSwap,buffer为空".
base::Result<base::Bytes> byteSwap(std::span<const uint8_t> buf);
// Exactly eight bytes b0..b7 as b6 b7 b4 b5 b2 b3 b0 b1; any other length fails
// with "byteSwap64,buffer为空".
base::Result<std::array<uint8_t, 8>> byteSwap64(std::span<const uint8_t> buf);
// BCD (8421): the nibbles' values written in decimal one after another (a
// nibble 10..15 gives two digits) and read as an int64_t. Empty input fails
// with "解析数据,bytes转BCD(8421码)转十进制数,字节数组为空", too many digits
// with the integer parser's range error.
base::Result<int64_t> byte2Bcd2Int(std::span<const uint8_t> buf);

}  // namespace services
