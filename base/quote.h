// A text in double quotes for error messages, escaped so that it stays on one
// line and shows what the bytes were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// How Quote escapes what is not printable ASCII.
enum class QuoteForm : uint8_t {
  // By rune: \a \b \f \n \r \t \v by name, the other controls and bytes that
  // are not valid UTF-8 as \xNN, runes that do not print as \uNNNN or
  // \UNNNNNNNN, printable runes as they are ("温度" stays).
  Runes,
  // By byte: \n \r \t by name, the other ASCII controls and DEL as \xNN, every
  // byte from 0x80 up as it is (the bootstrap settings' error texts).
  Bytes,
};

// The text in double quotes; quotes and backslashes get a backslash.
std::string Quote(std::string_view s, QuoteForm form = QuoteForm::Runes);

}  // namespace base
