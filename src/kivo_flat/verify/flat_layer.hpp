// Flat-layer findings (pass "verify_flat"): bookkeeping tables of a flat model
// that name symbols it does not declare, and states without initial values.
#pragma once

#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_flat/verify/struct_info.hpp"

namespace kivo_flat::verify::flat_layer {

std::vector<kivo_core::diag::VerifyError> flat_findings(const kivo_flat::flat::Flat& flat,
                                                        const StructInfo& info);

}  // namespace kivo_flat::verify::flat_layer
