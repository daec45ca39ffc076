/*
 * Turns a value to write into coil or register bytes for a named data type. ValueText first
 * renders the value as text. ParseDataType resolves the name, and a switch picks the encoding. The
 * 8-in-16, half-float, bool, text, hex and BCD types have their own cases. Every other type is a
 * fixed-width number: LayoutOf describes it, ParseBits parses the text into raw bits, and LayOut
 * orders the bytes, reusing the decoder's byteSwap and byteSwap64 so a written layout matches the
 * one read back. Failures name the type through ErrorName and ConvertError.
 */
#include "internal/services/device/encode.h"

#include <bit>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "base/format.h"
#include "internal/services/device/decode.h"
#include "utils/numberx/float16.h"
#include "utils/numberx/parse.h"

namespace services {
namespace {

using Kind = NumberLayout::Kind;
using Reorder = NumberLayout::Reorder;

// The value as text, as a command or tag write carries it.
base::Result<std::string> ValueText(const base::Value& value) {
  // A float is printed in its own 32-bit shortest form, so 0.1f becomes "0.1" rather than the
  // digits of its widening to double.
  return std::visit(
      [&](const auto& x) -> base::Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, float>) {
          return base::PlainNumber32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return base::PlainNumber(x);
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else {
          // Any other kind fails, naming the value's TypeName; the tests cover null, bytes and
          // JSON trees.
          return base::Fail(base::Error(fmt::format("写入命令,值转换,无相应的数据类型: {}", value.TypeName())));
        }
      },
      value.variant());
}

// The type named in conversion errors.
std::string_view ErrorName(DataType t) {
  using D = DataType;
  // Error texts name the 8-in-16 forms by their 16-bit type and strip the trailing "-" from the
  // swapped integer forms. The Float and Double swap forms are not listed here, so they keep their
  // "-".
  switch (t) {
    case D::Int8_16BE: return "Int16BE";
    case D::Int8_16LE: return "Int16LE";
    case D::UInt8_16BE: return "UInt16BE";
    case D::UInt8_16LE: return "UInt16LE";
    case D::Int32BESwap: case D::Int32LESwap: case D::UInt32BESwap: case D::UInt32LESwap:
    case D::Int64BESwap: case D::Int64LESwap: case D::UInt64BESwap: case D::UInt64LESwap: {
      std::string_view n = DataTypeName(t);
      // Drops the final character, e.g. "UInt32LE-" becomes "UInt32LE".
      return n.substr(0, n.size() - 1);
    }
    default: return DataTypeName(t);
  }
}

base::Error ConvertError(std::string_view text, DataType t) {
  return base::Error(fmt::format("写入类型转换失败:{}到{}", text, ErrorName(t)));
}

base::Error ConvertError(std::string_view text, DataType t, const base::Error& reason) {
  // Wrap keeps the cause attached, so Is on the result can still match it, and its text is
  // appended after a colon.
  return base::Error::Wrap(fmt::format("写入类型转换失败:{}到{}:{}", text, ErrorName(t), reason.Text()), reason);
}

// The integer or float bits of a fixed-width type, parsed from the text.
base::Result<uint64_t> ParseBits(Kind kind, std::string_view text) {
  // The signed value is cast with its two's complement bits, so -2 becomes 0xFFFF…FE; LayOut then
  // keeps only the low bytes.
  auto fromInt = [](base::Result<int64_t> r) -> base::Result<uint64_t> {
    if (!r) return base::Fail(r.error());
    return static_cast<uint64_t>(*r);
  };
  switch (kind) {
    // The second argument is the bit size, so the parser itself rejects out-of-range texts such as
    // "128" for I8.
    case Kind::I8: return fromInt(numberx::ParseInt(text, 8));
    case Kind::I16: return fromInt(numberx::ParseInt(text, 16));
    case Kind::I32: return fromInt(numberx::ParseInt(text, 32));
    case Kind::I64: return fromInt(numberx::ParseInt(text, 64));
    case Kind::U8: return numberx::ParseUint(text, 8);
    case Kind::U16: return numberx::ParseUint(text, 16);
    case Kind::U32: return numberx::ParseUint(text, 32);
    case Kind::U64: return numberx::ParseUint(text, 64);
    case Kind::F32: {
      // Parsing at 32 bits makes "1e39" fail instead of becoming infinity. The double is then
      // rounded to float, so 0.1 becomes 0x3DCCCCCD.
      auto r = numberx::ParseFloat(text, 32);
      if (!r) return base::Fail(r.error());
      return std::bit_cast<uint32_t>(static_cast<float>(*r));
    }
    case Kind::F64: {
      auto r = numberx::ParseFloat(text, 64);
      if (!r) return base::Fail(r.error());
      return std::bit_cast<uint64_t>(*r);
    }
    // No numeric kind reaches the syntax error below.
    case Kind::None: break;
  }
  return base::Fail(numberx::ErrSyntax());
}

base::Bytes LayOut(const NumberLayout& l, uint64_t u) {
  // Byte i takes bits from shift 8·(width−1−i) for big-endian or 8·i for little-endian, and bits
  // above the width are dropped. For example, width 4 big-endian with u = 0x…FFFFFFFE gives FF FF
  // FF FE. Words32 then swaps the 16-bit halves to FF FE FF FF, the Int32BE- bytes the decoder
  // reads back as -2.
  base::Bytes b(l.width);
  for (size_t i = 0; i < l.width; ++i) {
    const size_t shift = 8 * (l.little ? i : l.width - 1 - i);
    b[i] = static_cast<uint8_t>(u >> shift);
  }
  if (l.reorder == Reorder::Words32) {
    b = *byteSwap(b);
  } else if (l.reorder == Reorder::Words64) {
    auto s = *byteSwap64(b);
    b.assign(s.begin(), s.end());
  }
  return b;
}

// Hex digits, two per byte, either letter case.
base::Result<base::Bytes> HexDecode(std::string_view s) {
  // Maps one hex digit of either case to 0–15, or -1 for anything else.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Reports the byte as a U+ code point. For printable ASCII, and for 0xA1 upward except 0xAD, it
  // also quotes the character, treating the byte as a Latin-1 code point and writing it as
  // two-byte UTF-8. For example, 'G' gives "invalid byte: U+0047 'G'".
  auto invalid = [](char c) {
    // The byte as a code point, with the character when it can be shown.
    const auto b = static_cast<uint8_t>(c);
    std::string text = fmt::format("invalid byte: U+{:04X}", b);
    if ((b >= 0x20 && b < 0x7F) || (b >= 0xA1 && b != 0xAD)) {
      text += " '";
      if (b < 0x80) {
        text += static_cast<char>(b);
      } else {
        text += static_cast<char>(0xC0 | (b >> 6));
        text += static_cast<char>(0x80 | (b & 0x3F));
      }
      text += "'";
    }
    return base::Error(std::move(text));
  };
  base::Bytes out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  // Each pair becomes one byte with the high digit first. The first digit of a pair is checked
  // before the second, so the leftmost bad character is the one reported.
  for (; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0) return base::Fail(invalid(s[i]));
    if (lo < 0) return base::Fail(invalid(s[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < s.size()) {
    // A lone last character is checked before the length, so "0AG" reports 'G' rather than an odd
    // length.
    if (nibble(s[i]) < 0) return base::Fail(invalid(s[i]));
    return base::Fail(base::Error("odd length hex string"));
  }
  return out;
}

// Byte length of the character starting at s[i]: its UTF-8 sequence, or 1
// for a byte that starts no valid sequence.
size_t CharLength(std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  // The lead byte's high bits give the sequence length. A continuation byte or an invalid lead
  // gives 0, which returns 1 below like plain ASCII.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n <= 1 || i + n > s.size()) return 1;
  // 0x7F >> n keeps the lead byte's payload bits: 0x1F for two-byte, 0x0F for three-byte and 0x07
  // for four-byte sequences. For "é" = C3 A9, this gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<uint8_t>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 1;
    r = (r << 6) | (cc & 0x3F);
  }
  // The smallest code point for each length, indexed by n. A smaller value, anything above
  // U+10FFFF or a surrogate counts as one invalid byte.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 1;
  return n;
}

}  // namespace

base::Result<base::Bytes> Str2Bcd2byte(std::string_view s) {
  if (s.empty()) return base::Fail(base::Error("Str2Bcd2byte传入字符串为空"));
  // The scan stops at the first character that is not an ASCII digit. CharLength makes the error
  // quote a whole UTF-8 character such as "é", and a stray 0xFF byte alone.
  for (size_t i = 0; i < s.size();) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++i;
      continue;
    }
    auto r = numberx::ParseInt(s.substr(i, CharLength(s, i)), 64);  // not a digit: its syntax error
    return base::Fail(r ? numberx::ErrSyntax() : r.error());
  }
  // Every character is an ASCII digit here, so characters and bytes coincide.
  const size_t pad = s.size() % 2;
  base::Bytes out((s.size() + pad) / 2);
  for (size_t k = 0; k < s.size(); ++k) {
    const size_t pos = k + pad;
    const auto d = static_cast<uint8_t>(s[k] - '0');
    // For "123", pad is 1 and out has two bytes. '1' lands at position 1, the low nibble of byte
    // 0; '2' and '3' land at positions 2 and 3, giving 01 23.
    out[pos / 2] |= pos % 2 == 0 ? static_cast<uint8_t>(d << 4) : d;
  }
  return out;
}

base::Result<std::pair<base::Bytes, int>> writeTypeConvertFromString(std::string_view dataType,
                                                                     const base::Value& value) {
  // The value is rendered before the name is parsed, so a bad value kind is reported even for an
  // unknown type name.
  auto textR = ValueText(value);
  if (!textR) return base::Fail(textR.error());
  const std::string& text = *textR;
  const std::optional<DataType> type = ParseDataType(dataType);
  // "String-" is a read-only layout: nothing writes texts pair-swapped.
  if (!type || *type == DataType::StringSwap) {
    return base::Fail(base::Error(fmt::format("writeTypeConvertFromString无相应类型:{}", dataType)));
  }

  // The returned count is always the length of the bytes.
  auto done = [](base::Bytes b) -> base::Result<std::pair<base::Bytes, int>> {
    const int n = static_cast<int>(b.size());
    return std::pair<base::Bytes, int>{std::move(b), n};
  };
  const DataType t = *type;
  switch (t) {
    case DataType::Int8_16BE:
    case DataType::Int8_16LE: {
      // The 8-bit range allows -128 to 127. The uint16 cast sign-extends, so -1 gives FF FF, while
      // 5 gives 00 05 for BE and 05 00 for LE.
      auto v = numberx::ParseInt(text, 8);
      if (!v) return base::Fail(ConvertError(text, t));
      const auto u = static_cast<uint16_t>(*v);
      if (t == DataType::Int8_16BE) return done({static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)});
      return done({static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)});
    }
    case DataType::UInt8_16BE:
    case DataType::UInt8_16LE: {
      auto v = numberx::ParseUint(text, 8);
      if (!v) {
        // Only the BE form appends the parser's reason to its error.
        if (t == DataType::UInt8_16BE) return base::Fail(ConvertError(text, t, v.error()));
        return base::Fail(ConvertError(text, t));
      }
      const auto u = static_cast<uint8_t>(*v);
      if (t == DataType::UInt8_16BE) return done({0, u});
      return done({u, 0});
    }
    case DataType::Float16:
    case DataType::Float16Swap: {
      // Parsed as a 32-bit float, then narrowed to half precision; 1.0 gives 3C 00, and the
      // swapped form gives 00 3C.
      auto v = numberx::ParseFloat(text, 32);
      if (!v) return base::Fail(ConvertError(text, t));
      auto b = numberx::Float16ToBytes(static_cast<float>(*v));
      if (t == DataType::Float16Swap) std::swap(b[0], b[1]);
      return done({b[0], b[1]});
    }
    case DataType::Boolean: {
      // The value's text is parsed here, so 1.0 arrives as "1" and counts as true.
      auto v = numberx::ParseBool(text);
      if (!v) return base::Fail(ConvertError(text, t));
      return done({static_cast<uint8_t>(*v ? 1 : 0)});
    }
    case DataType::String:
      // The text's bytes as they are, with nothing added; an empty text gives zero bytes.
      return done(base::Bytes(text.begin(), text.end()));
    case DataType::HEX: {
      auto b = HexDecode(text);
      if (!b) return base::Fail(ConvertError(text, t, b.error()));
      return done(std::move(*b));
    }
    case DataType::BCD: {
      auto b = Str2Bcd2byte(text);
      if (!b) return base::Fail(ConvertError(text, t, b.error()));
      return done(std::move(*b));
    }
    default: {
      // The remaining types are fixed-width numbers; the layout supplies their kind, width, byte
      // order and word reordering.
      const NumberLayout l = LayoutOf(t);
      auto bits = ParseBits(l.kind, text);
      if (!bits) {
        // Only UInt16BE appends the parser's reason; every other numeric type reports the bare
        // conversion error.
        if (t == DataType::UInt16BE) return base::Fail(ConvertError(text, t, bits.error()));
        return base::Fail(ConvertError(text, t));
      }
      return done(LayOut(l, *bits));
    }
  }
}

}  // namespace services
