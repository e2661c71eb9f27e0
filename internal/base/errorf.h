// Formatted error texts, kept apart from error.h so that a header can declare Error values without
// pulling in fmt. Only fmt's core is included: its implementation is compiled once (format.cpp).
#pragma once

#include <utility>

#include <fmt/core.h>

#include "internal/base/error.h"

namespace tavrel {

// fmt-style prefix then wrap: Wrapf(cause, "stage {} into slot {}", v, s).
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tavrel
