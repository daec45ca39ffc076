// Call metadata that identifies this driver instance on every stream it opens.
// Values travel as the lowercase hexadecimal form of their UTF-8 bytes, so that
// any text survives HTTP/2 header rules; keys are lower case because gRPC
// refuses (aborts on) anything else.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace driver::rpc {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// `ctx` with the outgoing metadata serviceid, projectid, driverid, drivername.
base::Context GetGrpcContext(const base::Context& ctx, std::string_view serviceId, std::string_view projectId,
                             std::string_view driverId, std::string_view driverName);

// The outgoing metadata attached by GetGrpcContext; empty when there is none.
Metadata OutgoingMetadata(const base::Context& ctx);

}  // namespace driver::rpc
