// The gateway address a device's settings name, as logs, pools and reports
// key it.
#pragma once

#include <string>

#include "internal/models/models.h"

namespace models {

// "ip:port", with an IPv6 host in brackets.
std::string AddressText(const Settings& s);

}  // namespace models
