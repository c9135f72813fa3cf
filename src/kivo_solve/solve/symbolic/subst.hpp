// Symbol substitution and node counting on expression trees of any depth.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "kivo_core/rexpr.hpp"

namespace kivo_solve::solve::symbolic::subst {

using kivo_core::RExpr;
using kivo_core::SymId;

using SubstMap = std::unordered_map<uint32_t, RExpr>;  // symbol index -> replacement

// The direct children of one node, in order.
class Children {
 public:
  explicit Children(const RExpr& node) : node_(&node), arity_(node.arity()) {}
  // The next child, or null when all were given.
  const RExpr* next() {
    if (pos_ >= arity_) return nullptr;
    return &kivo_core::rexpr::child_at(*node_, pos_++);
  }

 private:
  const RExpr* node_;
  size_t arity_;
  size_t pos_ = 0;
};

// Every Sym node whose symbol the map holds replaced by its expression (one
// level: replacements are not substituted again). Der nodes and the symbol
// of an OpaqueDerivative are kept.
RExpr substitute_syms(const RExpr& e, const SubstMap& map);
// The same, except that a negation whose rewritten operand is itself a
// negation gives that operand's operand: -(-x) is x for every value of x,
// NaN and signed zeros included. Substituting a chain of negated aliases
// (the flows of a row of connected two-pins) into itself then keeps each
// result as small as the chain's first link instead of growing one
// negation per link, which would make the rows' tree size quadratic in the
// chain's length.
RExpr substitute_syms_cancelling(const RExpr& e, const SubstMap& map);

// The number of nodes of the tree; a subtree met twice counts twice.
size_t count_nodes(const RExpr& e);

}  // namespace kivo_solve::solve::symbolic::subst
