// Dim: a physical dimension as one exact exponent per SI base unit, plus the
// wild dimension that stands for any dimension.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_core/units/ratio.hpp"

namespace kivo_core::units::dim {

using ratio::Ratio;

// Number of base-unit slots: kg, m, s, A, K, mol, cd in this order.
inline constexpr size_t kSlots = 7;

// Invariant: a wild dimension has all exponents 0/1. Build dimensions through
// the functions below, which keep it.
struct Dim {
  std::array<Ratio, kSlots> exps{};
  bool wild = false;

  static constexpr Dim dimensionless() { return Dim{}; }
  static constexpr Dim wildcard() { return Dim{{}, true}; }
  // 1/1 in the slot of a base-unit symbol ("kg", "m", ...); nothing for any
  // other text (compared exactly).
  static std::optional<Dim> base(std::string_view symbol);

  // Not wild and every exponent zero.
  bool is_dimensionless() const;

  friend bool operator==(const Dim&, const Dim&) = default;
};

// True when either is wild, else when all exponents are equal.
bool consistent(const Dim& a, const Dim& b);

// Slot-wise sum / difference of exponents; wild when either is wild.
Dim mul(const Dim& a, const Dim& b);
Dim div(const Dim& a, const Dim& b);
// Each exponent times r. A zero r gives the dimensionless value even for a
// wild d; otherwise a wild d stays wild.
Dim pow(const Dim& d, Ratio r);
Dim powi(const Dim& d, int32_t n);

// The same operations reporting an exponent that does not fit in 32 bits as
// nothing (the plain ones throw std::logic_error there).
std::optional<Dim> checked_mul(const Dim& a, const Dim& b);
std::optional<Dim> checked_div(const Dim& a, const Dim& b);
std::optional<Dim> checked_pow(const Dim& d, Ratio r);
std::optional<Dim> checked_powi(const Dim& d, int32_t n);

// "*" for wild, "1" for dimensionless, else e.g. "kg*m^2/s^3/A", "m^(1/2)".
std::string to_text(const Dim& d);

}  // namespace kivo_core::units::dim

namespace kivo_core::units {
using dim::Dim;
}

template <>
struct fmt::formatter<kivo_core::units::dim::Dim> : fmt::formatter<std::string_view> {
  auto format(const kivo_core::units::dim::Dim& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(to_text(d), ctx);
  }
};
