/*
 * Looks a data type name up in two fixed lists by exact, case-sensitive match. The 32-bit names
 * give 2 and the doubles give 4. Every other name, including the empty one, gives 1.
 */
#include "internal/utils/type2qua.h"

#include <array>

namespace utils {

int64_t TypeToQua(std::string_view dataType) {
  static constexpr std::array<std::string_view, 12> kTwo = {
      "FloatBE", "FloatLE", "FloatBE-", "FloatLE-", "Int32BE",  "Int32LE",
      "Int32BE-", "Int32LE-", "UInt32BE", "UInt32LE", "UInt32BE-", "UInt32LE-"};
  static constexpr std::array<std::string_view, 4> kFour = {"DoubleBE", "DoubleLE", "DoubleBE-", "DoubleLE-"};
  for (std::string_view n : kTwo)
    if (n == dataType) return 2;
  for (std::string_view n : kFour)
    if (n == dataType) return 4;
  return 1;
}

}  // namespace utils
