// Dimension inference of residual rows: the dimension of a resolved expression
// from its symbols' declared units, or the first place where dimensions clash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

// The power of length carried by constants of a model's rows that are no
// plain numbers: the grid spacings of a discretised domain (length, its
// square for a second difference) and the coordinates of its nodes, listed
// by node. Each listed node is held, so its identity is never reused while
// the table lives.
class ConstLengths {
 public:
  void add(const RExpr& constant, int32_t power);
  // 0 for a node that is not listed.
  int32_t power_of(const RExpr& constant) const;
  bool empty() const { return power_.empty(); }

 private:
  std::unordered_map<const void*, int32_t> power_;
  std::vector<RExpr> held_;
};

// The dimension of e, or the first error in evaluation order (children
// before their node, left before right). A symbol without an entry, and the
// constant 0, are wild and fit any dimension. With strict_deriv off the
// derivative of a dimensionless symbol stays dimensionless instead of 1/time.
// A constant listed in `lengths` carries its power of the metre.
// Runs on an explicit stack: rows may be millions of nodes deep.
Result<Dim, UnitError> dim_of_impl(const RExpr& e, const SymbolUnits& units, Dim time,
                                   bool strict_deriv, const ConstLengths* lengths = nullptr);

// The failure of a row's dimension inference, or none when the row fits.
// Without the strict rule the rate of a dimensionless state may be read
// either way (dimensionless, or per second): a row that fits with 1/s has
// no failure, so Der(u) = (u_set - u) / tau is consistent.
std::optional<UnitError> row_dim_failure(const RExpr& e, const SymbolUnits& units, Dim time,
                                         bool strict_deriv, const ConstLengths* lengths);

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
