// The rule families of the resolution checks that have no file of their
// own: units, enumeration defaults, library uses, external functions and
// inline lookup tables. Each only adds findings.
#pragma once

#include "kivo_core/diag.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_hir::check {

// Unit declarations that fail, type units that do not resolve, and the count
// of declarations without a unit (I8 warnings).
void check_units(const Hir& hir, kivo_core::diag::Findings& findings);

// Enumeration defaults that name no value, of types and then of each
// model's declarations (I9).
void check_enum_defaults(const Hir& hir, kivo_core::diag::Findings& findings);

// Empty and repeated library uses (I10).
void check_library_uses(const Hir& hir, kivo_core::diag::Findings& findings);

// External functions without a usable binding (I11).
void check_external_functions(const Hir& hir, kivo_core::diag::Findings& findings);

// Breakpoints and sizes of inline piecewise-linear lookup tables written as
// numbered parameters (I-B4-1 to I-B4-3).
void check_lookup_tables(const Hir& hir, kivo_core::diag::Findings& findings);

}  // namespace kivo_hir::check
