/*
 * Turns the answer to one block read into one typed value per tag. resultsConvert takes a block's
 * tags, which share the first tag's data type. For each tag it works out that tag's span relative
 * to the first tag's offset, then bytes2TagBuf cuts those bytes or coil bits out of the answer.
 * buf2TypeValue then decodes them: a bit when the tag has an index, otherwise by data type. The
 * fixed-width numbers go through LayoutOf and DecodeFixed, which the encoder can share. kNames
 * links each data type name to its enum value in both directions.
 */
#include "internal/services/device/decode.h"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "utils/numberx/float16.h"
#include "utils/numberx/parse.h"

namespace services {
namespace {

// DataTypeName indexes this table by the enum's value, so the rows must stay in the enum's
// declaration order.
constexpr std::pair<std::string_view, DataType> kNames[] = {
    {"Int8", DataType::Int8},
    {"UInt8", DataType::UInt8},
    {"Int8-16BE", DataType::Int8_16BE},
    {"Int8-16LE", DataType::Int8_16LE},
    {"UInt8-16BE", DataType::UInt8_16BE},
    {"UInt8-16LE", DataType::UInt8_16LE},
    {"Int16BE", DataType::Int16BE},
    {"Int16LE", DataType::Int16LE},
    {"UInt16BE", DataType::UInt16BE},
    {"UInt16LE", DataType::UInt16LE},
    {"Int32BE", DataType::Int32BE},
    {"Int32LE", DataType::Int32LE},
    {"Int32BE-", DataType::Int32BESwap},
    {"Int32LE-", DataType::Int32LESwap},
    {"UInt32BE", DataType::UInt32BE},
    {"UInt32LE", DataType::UInt32LE},
    {"UInt32BE-", DataType::UInt32BESwap},
    {"UInt32LE-", DataType::UInt32LESwap},
    {"Int64BE", DataType::Int64BE},
    {"Int64LE", DataType::Int64LE},
    {"Int64BE-", DataType::Int64BESwap},
    {"Int64LE-", DataType::Int64LESwap},
    {"UInt64BE", DataType::UInt64BE},
    {"UInt64LE", DataType::UInt64LE},
    {"UInt64BE-", DataType::UInt64BESwap},
    {"UInt64LE-", DataType::UInt64LESwap},
    {"FloatBE", DataType::FloatBE},
    {"FloatLE", DataType::FloatLE},
    {"FloatBE-", DataType::FloatBESwap},
    {"FloatLE-", DataType::FloatLESwap},
    {"DoubleBE", DataType::DoubleBE},
    {"DoubleLE", DataType::DoubleLE},
    {"DoubleBE-", DataType::DoubleBESwap},
    {"DoubleLE-", DataType::DoubleLESwap},
    {"Float16", DataType::Float16},
    {"Float16-", DataType::Float16Swap},
    {"Boolean", DataType::Boolean},
    {"BCD", DataType::BCD},
    {"HEX", DataType::HEX},
    {"String", DataType::String},
    {"String-", DataType::StringSwap},
};
// Checks only the count; a row out of order would still compile and give the wrong name.
static_assert(std::size(kNames) == kDataTypeCount);

// Fixed texts are made once; an Error is an immutable shared handle.
const base::Error& ErrNoBytes() { static const base::Error e("解析数据为空"); return e; }
const base::Error& ErrNoTags() { static const base::Error e("解析数据.数据点为空"); return e; }
const base::Error& ErrBeyond() { static const base::Error e("解析数据超过读到的数据长度"); return e; }
const base::Error& ErrUnknownType() { static const base::Error e("无相应返回类型"); return e; }
const base::Error& ErrFloat16Swap() { static const base::Error e("字节长度不正确"); return e; }
// Returned when an Int8-16BE or UInt8-16BE tag does not get exactly two bytes.
const base::Error& ErrInt8In16() { static const base::Error e("读取的寄存器字节长度不对"); return e; }
const base::Error& ErrSwap32() { static const base::Error e("byteSwap,buffer为空"); return e; }
const base::Error& ErrSwap64() { static const base::Error e("byteSwap64,buffer为空"); return e; }
const base::Error& ErrBcdEmpty() {
  static const base::Error e("解析数据,bytes转BCD(8421码)转十进制数,字节数组为空");
  return e;
}
const base::Error& ErrIndexHigh() { static const base::Error e("根据下标读取数据失败,下标格式不对"); return e; }
const base::Error& ErrIndexLow() {
  static const base::Error e("根据下标读取数据失败,读取数据长度不存在对应下标");
  return e;
}

// Coils and discrete inputs: one byte per coil. Every other area counts in
// registers of two bytes.
bool IsCoilArea(int64_t area) { return area == 1 || area == 2; }

// Names the stored alternative explicitly as T, so the exact C++ type the header promises depends
// only on the caller's cast.
template <typename T>
base::Value Make(T v) {
  return base::Value(std::in_place_type<T>, v);
}

// Copies `width` bytes (reordered for the "-" types) into w and packs them into u, most
// significant first, or from the last byte down when little. It then narrows u to the kind's type.
// For UInt16BE, 12 34 gives 0x1234; for UInt16LE, 34 12 gives the same.
base::Result<base::Value> DecodeFixed(const NumberLayout& l, std::span<const uint8_t> b) {
  using Kind = NumberLayout::Kind;
  using Reorder = NumberLayout::Reorder;
  uint8_t w[8];
  switch (l.reorder) {
    case Reorder::None:
      // An empty answer and a short one are told apart: Eof and UnexpectedEof.
      if (b.empty()) return base::Fail(base::Eof());
      if (b.size() < l.width) return base::Fail(base::UnexpectedEof());
      std::memcpy(w, b.data(), l.width);
      break;
    case Reorder::Words32:
      // Only the first complete group of four is read; fewer than four bytes
      // leave nothing to read at all.
      if (b.empty()) return base::Fail(ErrSwap32());
      if (b.size() < 4) return base::Fail(base::Eof());
      // Words32 example: b = 00 01 00 02 gives w = 00 02 00 01, so Int32BESwap reads 0x00020001;
      // the `little` flag is applied after the swap.
      w[0] = b[2], w[1] = b[3], w[2] = b[0], w[3] = b[1];
      break;
    case Reorder::Words64: {
      // Needs exactly eight bytes; any other length fails with byteSwap64's error.
      auto s = byteSwap64(b);
      if (!s) return base::Fail(s.error());
      std::memcpy(w, s->data(), 8);
      break;
    }
  }
  uint64_t u = 0;
  if (l.little) {
    // Little-endian: w[width-1] ends up most significant.
    for (int i = l.width - 1; i >= 0; --i) u = (u << 8) | w[i];
  } else {
    for (int i = 0; i < l.width; ++i) u = (u << 8) | w[i];
  }
  switch (l.kind) {
    // Narrowing keeps the low bits, and the signed casts read them as two's complement: U8 0xFF
    // becomes int8_t -1.
    case Kind::I8: return Make(static_cast<int8_t>(u));
    case Kind::U8: return Make(static_cast<uint8_t>(u));
    case Kind::I16: return Make(static_cast<int16_t>(u));
    case Kind::U16: return Make(static_cast<uint16_t>(u));
    case Kind::I32: return Make(static_cast<int32_t>(u));
    case Kind::U32: return Make(static_cast<uint32_t>(u));
    case Kind::I64: return Make(static_cast<int64_t>(u));
    case Kind::U64: return Make(u);
    // bit_cast reinterprets the low 32 bits as an IEEE float without converting the value.
    case Kind::F32: return Make(std::bit_cast<float>(static_cast<uint32_t>(u)));
    case Kind::F64: return Make(std::bit_cast<double>(u));
    case Kind::None: break;
  }
  // Reached by Kind::None, the types that have no fixed layout.
  return base::Fail(ErrUnknownType());
}

// Two lowercase digits per byte, high nibble first: {0xAB, 0x01} gives "ab01". An empty span gives
// empty text.
base::Value Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return base::Value(std::move(s));
}

base::Value SwappedText(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  // Swaps each pair, leaving an odd last byte in place. Bytes e H l l \0 o become "Hello\0", which
  // the trimming below cuts to "Hello".
  for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
  size_t end = s.find_last_not_of('\0');
  if (end != std::string::npos) s.resize(end + 1);  // all zero: kept whole
  return base::Value(std::move(s));
}

// Treats the bytes as one big-endian number, with bit 0 as the lowest bit of the last byte. For b
// = {0x01, 0x80}, index 7 reads b[1] bit 7, giving 1, and index 8 reads b[0] bit 0, giving 1.
base::Result<base::Value> Bit(std::span<const uint8_t> b, int64_t index) {
  const int64_t n = static_cast<int64_t>(b.size());
  // With no bytes, n is 0, so every index of 0 or more fails here.
  if (index >= 8 * n) return base::Fail(ErrIndexHigh());
  if (index <= -8) return base::Fail(ErrIndexLow());
  // Indexes -1 to -7 give 0 instead of failing.
  if (index < 0) return Make(uint8_t{0});
  const uint8_t byte = b[static_cast<size_t>(n - 1 - index / 8)];
  return Make(static_cast<uint8_t>((byte >> (index % 8)) & 1));
}

// Appends the block's fields to `fields`; on failure `fields` is left as it was.
template <typename TagAt>
base::Result<void> Convert(size_t count, TagAt tagAt, std::span<const uint8_t> bytes,
                           std::vector<entity::Field>& fields) {
  if (bytes.empty()) return base::Fail(ErrNoBytes());
  if (count == 0) return base::Fail(ErrNoTags());
  const models::Tag& first = tagAt(0);
  // Can be empty for an unknown name; then only tags with an index decode, and the rest fail in
  // buf2TypeValue.
  const std::optional<DataType> type = ParseDataType(first.DataType);  // one data type per block
  const size_t before = fields.size();
  // Cutting back to the old size drops only this block's fields, so the caller's earlier fields
  // stay.
  auto fail = [&](base::Error e) -> base::Result<void> {
    fields.resize(before);
    return base::Fail(std::move(e));
  };
  fields.reserve(before + count);
  for (size_t i = 0; i < count; ++i) {
    const models::Tag& tag = tagAt(i);
    // Positions are relative to the first tag's offset, counted in coils or registers. The checked
    // arithmetic turns extreme offsets into ErrBeyond instead of wrapped positions.
    int64_t begin = 0, end = 0;
    bool bad = __builtin_sub_overflow(tag.Offset, first.Offset, &begin) ||
               __builtin_add_overflow(begin, tag.Length, &end);
    if (!bad && !IsCoilArea(tag.Area)) {
      // Registers are two bytes each. Example: first offset 100, tag offset 102, length 2 gives
      // registers 2..4, so bytes 4..8.
      bad = __builtin_mul_overflow(begin, 2, &begin) || __builtin_mul_overflow(end, 2, &end);
    }
    if (bad) return fail(ErrBeyond());
    // buf may point into its own inline storage, so its bytes() span is only used while buf is
    // alive.
    auto buf = bytes2TagBuf(bytes, begin, end, tag);
    if (!buf) return fail(buf.error());
    auto value = buf2TypeValue(type, buf->bytes(), tag.Index);
    if (!value) return fail(value.error());
    fields.push_back(entity::Field{&tag, std::move(*value)});
  }
  return base::Ok();
}

}  // namespace

// A linear scan with an exact, case-sensitive comparison; any name not in kNames gives nullopt.
std::optional<DataType> ParseDataType(std::string_view name) {
  for (const auto& [n, t] : kNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

std::string_view DataTypeName(DataType t) { return kNames[static_cast<size_t>(t)].first; }

// The 16LE forms of the 8-bit types read the first byte, the low byte of a little-endian register.
// The 16BE forms have no layout, since buf2TypeValue takes their second byte itself.
NumberLayout LayoutOf(DataType t) {
  using D = DataType;
  using Kind = NumberLayout::Kind;
  using Reorder = NumberLayout::Reorder;
  switch (t) {
    // Fields left out keep their defaults: little false, Reorder::None.
    case D::Int8: case D::Int8_16LE: return {Kind::I8, 1};
    case D::UInt8: case D::UInt8_16LE: return {Kind::U8, 1};
    case D::Int16BE: return {Kind::I16, 2};
    case D::Int16LE: return {Kind::I16, 2, true};
    case D::UInt16BE: return {Kind::U16, 2};
    case D::UInt16LE: return {Kind::U16, 2, true};
    case D::Int32BE: return {Kind::I32, 4};
    case D::Int32LE: return {Kind::I32, 4, true};
    case D::Int32BESwap: return {Kind::I32, 4, false, Reorder::Words32};
    case D::Int32LESwap: return {Kind::I32, 4, true, Reorder::Words32};
    case D::UInt32BE: return {Kind::U32, 4};
    case D::UInt32LE: return {Kind::U32, 4, true};
    case D::UInt32BESwap: return {Kind::U32, 4, false, Reorder::Words32};
    case D::UInt32LESwap: return {Kind::U32, 4, true, Reorder::Words32};
    case D::Int64BE: return {Kind::I64, 8};
    case D::Int64LE: return {Kind::I64, 8, true};
    case D::Int64BESwap: return {Kind::I64, 8, false, Reorder::Words64};
    case D::Int64LESwap: return {Kind::I64, 8, true, Reorder::Words64};
    case D::UInt64BE: return {Kind::U64, 8};
    case D::UInt64LE: return {Kind::U64, 8, true};
    case D::UInt64BESwap: return {Kind::U64, 8, false, Reorder::Words64};
    case D::UInt64LESwap: return {Kind::U64, 8, true, Reorder::Words64};
    case D::FloatBE: return {Kind::F32, 4};
    case D::FloatLE: return {Kind::F32, 4, true};
    case D::FloatBESwap: return {Kind::F32, 4, false, Reorder::Words32};
    case D::FloatLESwap: return {Kind::F32, 4, true, Reorder::Words32};
    case D::DoubleBE: return {Kind::F64, 8};
    case D::DoubleLE: return {Kind::F64, 8, true};
    case D::DoubleBESwap: return {Kind::F64, 8, false, Reorder::Words64};
    case D::DoubleLESwap: return {Kind::F64, 8, true, Reorder::Words64};
    // Kind::None with width 0, for every type not listed.
    default: return {};
  }
}

// Examples: Int32BESwap gives {4, false}, DoubleLESwap gives {8, true} because byteSwap64 demands
// eight bytes, and Boolean gives {1, false}.
ByteNeed NeedOf(DataType t) {
  using D = DataType;
  switch (t) {
    case D::Int8_16BE: case D::UInt8_16BE: case D::Float16: case D::Float16Swap: return {2, true};
    case D::Boolean: case D::BCD: case D::HEX: case D::String: case D::StringSwap: return {1, false};
    default: {
      // byteSwap64 takes exactly eight bytes; the other layouts read their
      // first `width` bytes and ignore the rest.
      NumberLayout l = LayoutOf(t);
      return {l.width, l.reorder == NumberLayout::Reorder::Words64};
    }
  }
}


// owned_ selects the storage: 0 means the view, up to kInline means the inline array, and anything
// larger means the heap vector.
std::span<const uint8_t> TagBuf::bytes() const {
  if (owned_ == 0) return view_;
  if (owned_ <= kInline) return {inline_.data(), owned_};
  return heap_;
}

// Also sets owned_, so bytes() returns the storage filled through the returned span.
std::span<uint8_t> TagBuf::Own(size_t n) {
  owned_ = n;
  if (n <= kInline) return {inline_.data(), n};
  heap_.resize(n);
  return heap_;
}

base::Result<TagBuf> bytes2TagBuf(std::span<const uint8_t> bytes, int64_t begin, int64_t end,
                                  const models::Tag& tag) {
  // A negative length (end before begin) or a tag before the block's first one
  // cannot be cut out of the answer.
  if (begin < 0 || end < begin) return base::Fail(ErrBeyond());
  // Casting is safe for the range only after the sign check above.
  const uint64_t ub = static_cast<uint64_t>(begin), ue = static_cast<uint64_t>(end);
  if (!IsCoilArea(tag.Area)) {
    if (ue > bytes.size()) return base::Fail(ErrBeyond());
    // Register areas borrow the answer: the TagBuf must not outlive `bytes`.
    return TagBuf(bytes.subspan(ub, ue - ub));
  }
  if (ue > uint64_t{bytes.size()} * 8) return base::Fail(ErrBeyond());
  TagBuf buf;
  std::span<uint8_t> out = buf.Own(ue - ub);
  // Within each byte, coils run from the lowest bit up. With bytes {0x05}, the range [0, 3) gives
  // 1, 0, 1.
  for (uint64_t bit = ub; bit < ue; ++bit) out[bit - ub] = (bytes[bit / 8] >> (bit % 8)) & 1;
  return buf;
}

base::Result<base::Value> buf2TypeValue(std::string_view dataType, std::span<const uint8_t> buf,
                                        std::optional<int64_t> index) {
  return buf2TypeValue(ParseDataType(dataType), buf, index);
}

base::Result<base::Value> buf2TypeValue(std::optional<DataType> dataType, std::span<const uint8_t> buf,
                                        std::optional<int64_t> index) {
  // An index takes priority over the data type, even over an unknown one.
  if (index) return Bit(buf, *index);
  if (!dataType) return base::Fail(ErrUnknownType());
  switch (*dataType) {
    case DataType::Int8_16BE:
    case DataType::UInt8_16BE:
      // Only the second byte counts, the low-order byte of a big-endian register.
      if (buf.size() != 2) return base::Fail(ErrInt8In16());
      if (*dataType == DataType::Int8_16BE) return Make(static_cast<int8_t>(buf[1]));
      return Make(buf[1]);
    case DataType::Float16: {
      auto f = numberx::BytesToFloat16(buf);
      if (!f) return base::Fail(f.error());
      return Make(*f);
    }
    case DataType::Float16Swap: {
      if (buf.size() != 2) return base::Fail(ErrFloat16Swap());
      // The pair is swapped back before the same Float16 decoding as the unswapped type.
      const uint8_t swapped[2] = {buf[1], buf[0]};
      return Make(*numberx::BytesToFloat16(swapped));
    }
    case DataType::Boolean:
      if (buf.empty()) return base::Fail(base::Eof());
      // Only the first byte is tested; any nonzero value gives 1.
      return Make(static_cast<uint8_t>(buf[0] != 0 ? 1 : 0));
    case DataType::BCD: {
      auto v = byte2Bcd2Int(buf);
      if (!v) return base::Fail(v.error());
      return Make(*v);
    }
    case DataType::HEX:
      return Hex(buf);
    case DataType::String:
      // The bytes are kept as they are, NULs included; only the "-" form trims them.
      return base::Value(std::string(buf.begin(), buf.end()));
    case DataType::StringSwap:
      return SwappedText(buf);
    default:
      // The integer, float and double types, through their layouts.
      return DecodeFixed(LayoutOf(*dataType), buf);
  }
}

base::Result<void> resultsConvert(std::span<const models::Tag* const> tags, std::span<const uint8_t> bytes,
                                  std::vector<entity::Field>& fields) {
  // The tag-pointer and tag-value spans share Convert through an accessor.
  return Convert(tags.size(), [&](size_t i) -> const models::Tag& { return *tags[i]; }, bytes, fields);
}

base::Result<void> resultsConvert(std::span<const models::Tag> tags, std::span<const uint8_t> bytes,
                                  std::vector<entity::Field>& fields) {
  return Convert(tags.size(), [&](size_t i) -> const models::Tag& { return tags[i]; }, bytes, fields);
}

base::Result<std::vector<entity::Field>> resultsConvert(std::span<const models::Tag* const> tags,
                                                        std::span<const uint8_t> bytes) {
  // Starting from an empty list, a failure leaves no partial fields behind.
  std::vector<entity::Field> fields;
  MRT_TRY(resultsConvert(tags, bytes, fields));
  return fields;
}

base::Result<std::vector<entity::Field>> resultsConvert(std::span<const models::Tag> tags,
                                                        std::span<const uint8_t> bytes) {
  std::vector<entity::Field> fields;
  MRT_TRY(resultsConvert(tags, bytes, fields));
  return fields;
}

base::Result<base::Bytes> byteSwap(std::span<const uint8_t> buf) {
  if (buf.empty()) return base::Fail(ErrSwap32());
  // Rounds down to whole groups: 6 bytes give a 4-byte result, and 3 bytes give an empty one.
  base::Bytes out(buf.size() / 4 * 4);
  for (size_t i = 0; i < out.size(); i += 4) {
    out[i] = buf[i + 2], out[i + 1] = buf[i + 3], out[i + 2] = buf[i], out[i + 3] = buf[i + 1];
  }
  return out;
}

base::Result<std::array<uint8_t, 8>> byteSwap64(std::span<const uint8_t> buf) {
  if (buf.size() != 8) return base::Fail(ErrSwap64());
  // Example: 0..7 becomes 6 7 4 5 2 3 0 1, the four 16-bit words in reverse order.
  return std::array<uint8_t, 8>{buf[6], buf[7], buf[4], buf[5], buf[2], buf[3], buf[0], buf[1]};
}

// Example: {0x12, 0x34} gives 1234; {0x1A} gives digits 1, 1, 0, so 110.
base::Result<int64_t> byte2Bcd2Int(std::span<const uint8_t> buf) {
  if (buf.empty()) return base::Fail(ErrBcdEmpty());
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  uint64_t n = 0;
  bool overflow = false;
  auto digit = [&](unsigned d) {
    // The test n <= (max - d) / 10 is the same as n * 10 + d <= max, checked before the step so
    // that n cannot pass INT64_MAX unnoticed.
    if (n > (kMax - d) / 10) overflow = true;
    n = n * 10 + d;
  };
  // The outer loop stops at the first byte during which the overflow appeared; n is not used after
  // that.
  for (size_t i = 0; i < buf.size() && !overflow; ++i) {
    for (unsigned nibble : {unsigned{buf[i]} >> 4, unsigned{buf[i]} & 15u}) {
      if (nibble >= 10) {  // not a BCD digit: written as two digits
        digit(1);
        nibble -= 10;
      }
      digit(nibble);
    }
  }
  if (!overflow) return static_cast<int64_t>(n);
  // Too many digits: the parser gives the error text, which quotes them all.
  std::string text;
  for (uint8_t b : buf) {
    text += std::to_string(b >> 4);
    text += std::to_string(b & 15);
  }
  return numberx::ParseInt(text, 64);
}

}  // namespace services
