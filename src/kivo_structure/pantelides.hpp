// Pantelides' structural index reduction: equations are matched to variable
// nodes (an unknown at one derivative order) by augmenting paths; the
// equations and nodes of a failed search are differentiated and the search
// repeats from the derivative of the equation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_structure::pantelides {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;

// (symbol, derivative order) of a variable node.
using NodeKey = std::pair<SymId, uint32_t>;

struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const noexcept {
    return std::hash<uint64_t>{}((uint64_t(k.first.value) << 32) | k.second);
  }
};

// The result of index reduction; every index refers to its own lists.
struct Pantelides {
  std::vector<RExpr> eqs;  // the input rows, then the appended derivative rows
  std::size_t n_original = 0;
  std::vector<std::vector<std::size_t>> incidence;  // per equation its nodes, ascending by key
  std::vector<SymId> var_sym;
  std::vector<uint32_t> var_order;
  std::vector<std::optional<std::size_t>> var_deriv;  // the node one order higher
  std::vector<NodeKey> derivative_nodes;              // keys of the nodes of order >= 1
  std::vector<std::optional<std::size_t>> assign;     // per node its matched equation
  // Differentiated equation -> its appended derivative; ordered, so every
  // walk over it is deterministic.
  std::map<std::size_t, std::size_t> diff;
  std::size_t index = 1;
  bool opaque_derivatives = false;  // some row names an opaque derivative
};

struct PantelidesError {
  enum class Kind : uint8_t { MaxIters, NotDifferentiable };
  Kind kind = Kind::MaxIters;
  std::size_t equation = 0;
  friend bool operator==(const PantelidesError&, const PantelidesError&) = default;
};

// "pantelides: maxiters exceeded on equation {}" or
// "pantelides: equation {} is not differentiable".
std::string to_text(const PantelidesError& e);

// The node table of one reduction. Every symbol with a node has them at
// orders 0..L, each linked to the next, so a node is found from the
// symbol's order-0 node (indexed by symbol) by following the links.
struct Nodes {
  std::vector<NodeKey> keys;
  std::vector<SymId> var_sym;
  std::vector<uint32_t> var_order;
  std::vector<std::optional<std::size_t>> var_deriv;
  std::vector<std::size_t> base;  // per symbol index its order-0 node, or SIZE_MAX
  bool saw_opaque = false;        // refs met an opaque derivative

  // The node (s, k), created with every missing lower order first.
  std::size_t node(SymId s, uint32_t k);
  // One node per unknown the equation mentions, at the highest order it
  // mentions it, sorted by symbol. `is_unknown` is indexed by symbol;
  // `seen` and `stack` are the caller's scratch.
  std::vector<std::size_t> refs(const RExpr& eq, std::span<const char> is_unknown, std::vector<NodeKey>& seen,
                                std::vector<const RExpr*>& stack);
  std::size_t size() const { return keys.size(); }
};

// Pushes the left, then the right operand of a binary node.
template <class Bin>
void push_pair(std::vector<const RExpr*>& stack, const Bin& b) {
  stack.push_back(&b.left);
  stack.push_back(&b.right);
}

// Calls f(kind, symbol, order) for every Sym (order 0), Der and
// OpaqueDerivative node of `e`, going into the arguments of calls and opaque
// derivatives, on the caller's `stack`; stops as soon as f returns true and
// then returns true.
template <class F>
bool find_mention(const RExpr& e, std::vector<const RExpr*>& stack, F&& f) {
  namespace rx = kivo_core::rexpr;
  stack.clear();
  stack.push_back(&e);
  while (!stack.empty()) {
    const RExpr* x = stack.back();
    stack.pop_back();
    switch (x->kind()) {
      case rx::Kind::Const:
      case rx::Kind::Bool:
        break;
      case rx::Kind::Sym:
        if (f(rx::Kind::Sym, x->get<rx::Sym>().sym, 0u)) return true;
        break;
      case rx::Kind::Der:
        if (f(rx::Kind::Der, x->get<rx::Der>().sym, x->get<rx::Der>().order)) return true;
        break;
      case rx::Kind::OpaqueDerivative: {
        const auto& o = x->get<rx::OpaqueDerivative>();
        if (f(rx::Kind::OpaqueDerivative, o.sym, o.k)) return true;
        for (const auto& a : o.args) stack.push_back(&a);
        break;
      }
      // The children are read in place (first to last, as before), without
      // the general child accessor: this walk runs over every row of a model
      // several times during lowering.
      case rx::Kind::Neg:
        stack.push_back(&x->get<rx::Neg>().operand);
        break;
      case rx::Kind::Add: push_pair(stack, x->get<rx::Add>()); break;
      case rx::Kind::Sub: push_pair(stack, x->get<rx::Sub>()); break;
      case rx::Kind::Mul: push_pair(stack, x->get<rx::Mul>()); break;
      case rx::Kind::Div: push_pair(stack, x->get<rx::Div>()); break;
      case rx::Kind::Pow: push_pair(stack, x->get<rx::Pow>()); break;
      case rx::Kind::Call:
        for (const auto& a : x->get<rx::Call>().args) stack.push_back(&a);
        break;
      case rx::Kind::IfElse: {
        const auto& c = x->get<rx::IfElse>();
        stack.push_back(&c.cond);
        stack.push_back(&c.then_value);
        stack.push_back(&c.else_value);
        break;
      }
    }
  }
  return false;
}

// 1 plus the number of times the derivative map can be followed from e.
std::size_t chain_length(const std::map<std::size_t, std::size_t>& diff, std::size_t e);

// Reduces the rows of `flat` over all its unknowns; `max_iters` bounds the
// augmentation attempts per original equation.
kivo_core::Result<Pantelides, PantelidesError> pantelides(const Flat& flat, std::size_t max_iters);

}  // namespace kivo_structure::pantelides
