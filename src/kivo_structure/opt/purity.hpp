// Small queries on expressions that the optimisation passes ask before they
// move, substitute, fold or drop an equation.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_set>

#include "kivo_core/ids.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_structure::opt::purity {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;

// Iteration order carries no meaning; nothing observable may depend on it.
using SymSet = std::unordered_set<SymId>;

// Adds the symbol of every Sym and Der node (call and opaque-derivative
// arguments included); the set is not cleared.
void syms_of(const RExpr& e, SymSet& out);
// Adds the symbol of every Der node and the symbol field of every
// OpaqueDerivative node; the set is not cleared.
void deriv_syms(const RExpr& e, SymSet& out);
// Number of nodes of the tree (a leaf counts 1).
std::size_t node_count(const RExpr& e);
// The symbols of the unknowns whose role is not Discrete.
SymSet unknowns(const Flat& flat);
// The tree holds a Call or an OpaqueDerivative node.
bool contains_any_call(const RExpr& e);
// The argument count fits the built-in arity table.
bool builtin_arity_ok(std::string_view name, std::size_t argc);
// A built-in the evaluator computes, called with an accepted count.
bool is_pure_builtin(std::string_view name, std::size_t argc);
// No symbol and no derivative, yet a call that is not a pure built-in.
bool const_binding_with_impure_call(const RExpr& e);

}  // namespace kivo_structure::opt::purity
