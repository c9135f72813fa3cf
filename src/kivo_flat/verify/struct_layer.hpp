// Structural-layer findings of a finished flat model (pass "verify_struct"):
// unknown/row balance, duplicate unknowns and stale declared initial values.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/ids.hpp"
#include "kivo_core/sym.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_flat/verify/struct_info.hpp"

namespace kivo_flat::verify::struct_layer {

using kivo_core::SymId;
using kivo_core::diag::VerifyError;
using kivo_flat::flat::Flat;

StructInfo struct_info(const Flat& flat);

// Symbols of `vars` (any role), keys of `params`, the time symbol and the
// port-parameter symbols.
std::unordered_set<SymId> declared_syms(const Flat& flat);

// The dotted name, or "#<id>" for an identifier outside the table.
std::string safe_name(const kivo_core::sym::Symbols& symbols, SymId id);

std::vector<VerifyError> struct_findings(const Flat& flat, const StructInfo& info);

}  // namespace kivo_flat::verify::struct_layer
