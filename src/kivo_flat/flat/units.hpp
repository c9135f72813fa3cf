// Unit services of flattening: the late dimension check of the residual rows
// and of connected ends, and the declared unit of a variable.
#pragma once

#include <optional>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_core/units/registry.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::units {

using kivo_core::units::registry::Unit;
using kivo_core::units::registry::Units;
using types::Flat;
using types::FlatError;

// Checks every row of eqs against the declared units of its symbols, and
// that the two ends of every connected pair declare equal units. Rows whose
// dimension cannot be established are skipped. When KIVO_UNIT_STRICT is
// present (any value; read on every call) and a problem was found, fails
// with FlatError::Dimensions and leaves dimension_problems alone; otherwise
// replaces dimension_problems by the problems found.
kivo_core::Result<void, FlatError> check_dimensions(Flat& flat);
// The same check with the strictness given by the caller instead of the
// environment: lenient runs only record dimension_problems.
kivo_core::Result<void, FlatError> check_dimensions_with(Flat& flat, bool strict);

// The unit of variable `var` of the first instance named `instance` of the
// system model, through its type's unit text in a registry built from the
// document's unit declarations; none when any step fails.
std::optional<Unit> declared_unit(const kivo_hir::Hir& hir, const kivo_hir::Model& system,
                                  std::string_view instance, std::string_view var);

// The unit of one variable through its type's unit text in `units`; none
// without a type, a unit text, or when the text does not resolve.
std::optional<Unit> unit_of_decl(const kivo_hir::Hir& hir, const Units& units,
                                 const kivo_hir::Var& var);

}  // namespace kivo_flat::flat::units
