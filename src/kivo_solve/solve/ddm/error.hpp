// The one error of a domain-decomposition solve: a message, shown after the
// "ddm: " prefix.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/result.hpp"

namespace kivo_solve::solve::ddm {

struct DdmError {
  std::string message;

  std::string text() const { return "ddm: " + message; }
  friend bool operator==(const DdmError&, const DdmError&) = default;
};

// The failure of a domain-decomposition step with this message.
inline kivo_core::Err<DdmError> fail(std::string message) { return kivo_core::err(DdmError{std::move(message)}); }

}  // namespace kivo_solve::solve::ddm

template <>
struct fmt::formatter<kivo_solve::solve::ddm::DdmError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_solve::solve::ddm::DdmError& e, Ctx& ctx) const {
    const std::string text = e.text();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
