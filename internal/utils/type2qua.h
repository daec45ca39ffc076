// Default length of a tag or op, in coils or registers, by data type name.
#pragma once

#include <cstdint>
#include <string_view>

namespace utils {

// 2 for the 32-bit types, 4 for the doubles, 1 for every other name (the 64-bit
// integers, texts, HEX and BCD included: those need an explicit length).
int64_t TypeToQua(std::string_view dataType);

}  // namespace utils
