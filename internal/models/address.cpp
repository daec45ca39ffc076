/*
 * Formats the host and port of a settings record; an absent host becomes empty and an absent port
 * 0.
 */
#include "internal/models/address.h"

namespace models {

std::string AddressText(const Settings& s) {
  std::string host = s.Ip.value_or("");
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(s.Port.value_or(0));
}

}  // namespace models
