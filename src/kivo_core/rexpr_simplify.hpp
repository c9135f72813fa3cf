// The node rule of RExpr::simplify, for folds that rewrite leaves and
// simplify in the same pass.
#pragma once

#include <span>

#include "kivo_core/rexpr.hpp"

namespace kivo_core::rexpr {

// One node of simplify: the clean-up rules for `node` over its children's
// already simplified trees (one per child, in child order; they may be moved
// out). A leaf comes back as it is. A bottom-up fold that rewrites some
// leaves into simplified trees and otherwise calls this gives the same tree
// as the rewrite followed by simplify(), in one pass.
RExpr simplify_node(const RExpr& node, std::span<RExpr> kids);

}  // namespace kivo_core::rexpr
