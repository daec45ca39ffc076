// fmt formatters for the base types, so that "{}" prints an error's text (%v)
// and a dynamic value in its default form.
#pragma once

#include <fmt/format.h>

#include "base/error.h"
#include "base/value.h"

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

template <>
struct fmt::formatter<base::Value> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Value& v, Ctx& ctx) const {
    std::string s = base::FormatValue(v);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
