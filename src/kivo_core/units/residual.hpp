// Dimension inference of residual rows: the dimension of a resolved expression
// from its symbols' declared units, or the first place where dimensions clash.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/units/dim.hpp"
#include "kivo_core/units/registry.hpp"

namespace kivo_core::units::residual {

using ids::SymId;
using registry::Unit;
using registry::UnitError;
using rexpr::RExpr;

using SymbolUnits = std::unordered_map<SymId, Unit>;

// The dimension of e, or the first error in evaluation order (children
// before their node, left before right). A symbol without an entry, and the
// constant 0, are wild and fit any dimension. With strict_deriv off the
// derivative of a dimensionless symbol stays dimensionless instead of 1/time.
// Runs on an explicit stack: rows may be millions of nodes deep.
Result<Dim, UnitError> dim_of_impl(const RExpr& e, const SymbolUnits& units, Dim time,
                                   bool strict_deriv);

// A row is consistent when its dimension can be inferred, whatever it is.
Result<void, UnitError> check_residual(const RExpr& e, const SymbolUnits& units, Dim time);
Result<void, UnitError> check_residual_strict_deriv(const RExpr& e, const SymbolUnits& units,
                                                    Dim time);

// A dimension failure of one equation, by its index.
struct EquationDimError {
  uint64_t eq = 0;
  UnitError source;
};

// "equation {eq}: {source}".
std::string to_text(const EquationDimError& e);

}  // namespace kivo_core::units::residual

template <>
struct fmt::formatter<kivo_core::units::residual::EquationDimError>
    : fmt::formatter<std::string_view> {
  auto format(const kivo_core::units::residual::EquationDimError& e,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(to_text(e), ctx);
  }
};
