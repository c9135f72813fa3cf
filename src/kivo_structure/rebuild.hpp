// Rebuilding a node of the same kind over new children, shared by the
// substitution and the folding rewrites.
#pragma once

#include <span>

#include "kivo_core/rexpr.hpp"

namespace kivo_structure::rebuild {

using kivo_core::rexpr::RExpr;

// The node itself when every child is the same shared node; otherwise a new
// node of its kind (name, symbol and index of calls and opaque derivatives
// kept) over the children, which are moved out. Leaves come back unchanged.
RExpr with_children(const RExpr& node, std::span<RExpr> kids);

}  // namespace kivo_structure::rebuild
