// Write value encoding: a value to write and a data type name turned into the
// bytes for coils or registers, the inverse of decoding: a number written with
// a data type reads back with the same data type as the same number (within
// the type's precision).
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/value.h"

namespace services {

// The value is first written as text (texts as they are, numbers in plain
// notation with the shortest round-trip digits, bools "true"/"false"; other
// kinds fail with "写入命令,值转换,无相应的数据类型: <type>"), then parsed and laid
// out by the data type. Returns the bytes and their count. An unknown name,
// and "String-", which is only read, fail with
// "writeTypeConvertFromString无相应类型:<name>", a text that does not
// convert with "写入类型转换失败:<text>到<type>" (UInt16BE and UInt8-16BE, BCD and
// HEX append ":<reason>"); the type printed drops the "-" of the integer forms
// and names the 8-in-16 forms by their 16-bit type.
base::Result<std::pair<base::Bytes, int>> writeTypeConvertFromString(std::string_view dataType,
                                                                     const base::Value& value);

// Decimal digits as BCD, two per byte, a "0" put in front of an odd count
// ("123" gives 01 23). Empty text fails with "Str2Bcd2byte传入字符串为空", a
// character that is not a digit with the integer parser's syntax error.
base::Result<base::Bytes> Str2Bcd2byte(std::string_view s);

}  // namespace services
