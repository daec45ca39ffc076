#include <gtest/gtest.h>

#include "driver/grpc/metadata.h"
#include "logger/logger.h"

namespace driver::rpc {
namespace {

TEST(GetGrpcContext, HexOfUtf8BytesUnderLowerCaseKeys) {
  auto base = logger::NewModuleContext(base::Context(), "m");
  auto ctx = GetGrpcContext(base, "s1", "", "驱动", "A b/%");
  Metadata want{
      {"serviceid", "7331"},
      {"projectid", ""},             // an empty value stays an empty entry
      {"driverid", "e9a9b1e58aa8"},  // three bytes, six digits per Chinese character
      {"drivername", "4120622f25"},
  };
  EXPECT_EQ(OutgoingMetadata(ctx), want);
  EXPECT_EQ(logger::FromModuleContext(ctx), "m");  // the context's own values are kept
  EXPECT_TRUE(OutgoingMetadata(base).empty());
}

}  // namespace
}  // namespace driver::rpc
