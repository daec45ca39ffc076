/*
 * Tests identity through wrapping, payload lookup along the chain, and MRT_TRY propagation.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapKeepsIdentityAndText) {
  Error inner = Eof();
  Error outer = Error::Wrap("read: " + inner.Text(), inner);
  EXPECT_EQ(outer.Text(), "read: EOF");
  EXPECT_TRUE(outer.Is(Eof()));
  EXPECT_FALSE(outer.Is(UnexpectedEof()));
  // Same text, different identity.
  EXPECT_FALSE(Error("EOF").Is(Eof()));
  ASSERT_TRUE(outer.Unwrap().has_value());
  // Unwrap hands back the very same node, so SameAs holds, not just Is.
  EXPECT_TRUE(outer.Unwrap()->SameAs(Eof()));
}

TEST(Error, PayloadsAlongTheChain) {
  Error m = Error::WithModbus("modbus: exception", {0x83, 2});
  Error w = Error::Wrap("x", m);
  ASSERT_NE(w.AsModbus(), nullptr);
  EXPECT_EQ(w.AsModbus()->exception_code, 2);

  Error l = Error::WithLogError({"check it", 1}, Error("boom"));
  EXPECT_EQ(l.Text(), "boom");
  ASSERT_NE(l.AsLogErrorDirect(), nullptr);
  EXPECT_EQ(l.AsLogErrorDirect()->suggest, "check it");
  // Only the error itself counts, not one that wraps it.
  EXPECT_EQ(Error::Annotate(l).AsLogErrorDirect(), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Fail("odd");
  return v / 2;
}
// Quarter(6): Half(6) gives 3, then Half(3) fails with "odd"; Quarter(8) halves 8 to 4 and 4 to 2.
// Had the first Half failed, MRT_TRY would return its error before the second call.
Result<int> Quarter(int v) {
  auto h = Half(v);
  MRT_TRY(h);
  return Half(*h);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "odd");
}

}  // namespace
}  // namespace base
