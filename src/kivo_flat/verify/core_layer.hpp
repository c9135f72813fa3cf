// Core-layer checks of residual rows (pass "verify_core"): pure document
// functions left un-inlined, non-idempotent simplification, over-deep rows.
#pragma once

#include <cstddef>
#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_hir {
struct Hir;
}

namespace kivo_flat::verify::core_layer {

// Rows deeper than this are refused; the measure stops one node past it.
inline constexpr std::size_t kDepthGuard = 1000000;
// Only the first this many rows go through the simplification check.
inline constexpr std::size_t kSimplifySample = 256;

// Nodes on the longest root-to-leaf path (a leaf alone is 1), on an explicit
// stack; returns the first depth above kDepthGuard as soon as one is met, so
// the result never exceeds kDepthGuard + 1.
std::size_t expr_depth(const kivo_core::RExpr& e);

std::vector<kivo_core::diag::VerifyError> check_core(const kivo_hir::Hir& hir,
                                                     const kivo_flat::flat::Flat& flat);

}  // namespace kivo_flat::verify::core_layer
