/*
 * Table test of Quote: each input carries its expected Runes and Bytes results, so the cases where
 * the two forms differ (\a \v, invalid UTF-8, a C1 control) sit side by side.
 */
#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesWhatCannotBeShown) {
  struct Case {
    std::string in;
    const char* runes;
    const char* bytes;
  };
  // The NUL case is built with an explicit length of 4, because a plain literal would stop at the
  // NUL.
  const Case cases[] = {
      {"abc", R"("abc")", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {std::string("\n\t\0\x7f", 4), R"("\n\t\x00\x7f")", R"("\n\t\x00\x7f")"},
      {"\a\v", R"("\a\v")", R"("\x07\x0b")"},
      {"温度", "\"温度\"", "\"温度\""},
      {"\xff\xc3", R"("\xff\xc3")", "\"\xff\xc3\""},  // not UTF-8
      {"\xc2\x85", R"("\u0085")", "\"\xc2\x85\""},    // a C1 control
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.runes) << c.in;
    EXPECT_EQ(Quote(c.in, QuoteForm::Bytes), c.bytes) << c.in;
  }
}

}  // namespace
}  // namespace base
