/*
 * Attaches the driver's four identifiers, hex-encoded, to a context under a private key, and reads
 * them back from it.
 */
#include "base/format.h"
#include "driver/grpc/metadata.h"

namespace driver::rpc {

namespace {
const base::ContextKey<Metadata> kOutgoing("grpc-outgoing-metadata");
}  // namespace

base::Context GetGrpcContext(const base::Context& ctx, std::string_view serviceId, std::string_view projectId,
                             std::string_view driverId, std::string_view driverName) {
  Metadata md{
      {"serviceid", base::HexLower(serviceId)},
      {"projectid", base::HexLower(projectId)},
      {"driverid", base::HexLower(driverId)},
      {"drivername", base::HexLower(driverName)},
  };
  // As the test shows, the returned context keeps ctx's own values, and ctx itself gains no
  // metadata.
  return ctx.WithValue(kOutgoing, std::move(md));
}

Metadata OutgoingMetadata(const base::Context& ctx) {
  const Metadata* md = ctx.Value(kOutgoing);
  // A context without the key yields an empty list, not an error.
  return md != nullptr ? *md : Metadata{};
}

}  // namespace driver::rpc
