// LIED classification: affine tests of the simultaneous blocks of a plan.
#include "kivo_structure/lield.hpp"

#include <algorithm>

namespace kivo_structure::lield {

namespace rx = kivo_core::rexpr;
using rx::Kind;

// A derivative answers true whatever its symbol is, even one outside the set. The explicit stack
// keeps deep expressions off the call stack.
bool contains_any(const RExpr& e, const std::unordered_set<SymId>& set) {
  std::vector<const RExpr*> stack{&e};
  while (!stack.empty()) {
    const RExpr* n = stack.back();
    stack.pop_back();
    switch (n->kind()) {
      case Kind::Const:
      case Kind::Bool:
        break;
      case Kind::Sym:
        if (set.count(n->get_if<rx::Sym>()->sym)) return true;
        break;
      case Kind::Der:
        return true;
      default:
        for (std::size_t i = 0; i < n->arity(); ++i) stack.push_back(&rx::child_at(*n, i));
        break;
    }
  }
  return false;
}

namespace {
// What a subtree reports to its parent: whether it depends on the unknowns, and whether that
// dependence is affine. A subtree with contains == false is affine by definition.
struct Verdict {
  bool contains;
  bool affine;
};
}  // namespace

bool is_affine(const RExpr& e, const std::unordered_set<SymId>& set) {
  const Verdict v = rx::map_postorder<Verdict>(e, [&](const RExpr& n, std::span<Verdict> k) -> Verdict {
    switch (n.kind()) {
      case Kind::Const:
      case Kind::Bool:
        return {false, true};
      case Kind::Sym:
        return {set.count(n.get_if<rx::Sym>()->sym) != 0, true};
      case Kind::Der:
        return {true, false};
      case Kind::Neg:
        return k[0];
      case Kind::Add:
      case Kind::Sub:
        return {k[0].contains || k[1].contains, k[0].affine && k[1].affine};
      // One factor at most may hold unknowns, and the product is then as affine as that factor: p
      // * x passes, x * y fails when both are unknowns, and p * sin(x) fails through the verdict
      // of sin(x).
      case Kind::Mul: {
        if (k[0].contains && k[1].contains) return {true, false};
        if (k[0].contains) return {true, k[0].affine};
        if (k[1].contains) return {true, k[1].affine};
        return {false, true};
      }
      // An unknown in the divisor rules the quotient out, whatever the numerator is.
      case Kind::Div:
        if (k[1].contains) return {true, false};
        return {k[0].contains, k[0].affine};
      // Other kinds, such as powers, calls and conditionals, pass only when no operand holds an
      // unknown: sin(p) is affine in x, sin(x) is not.
      default: {
        bool c = false;
        for (const Verdict& x : k) c = c || x.contains;
        return {c, !c};
      }
    }
  });
  return v.affine;
}

// `set` decides what counts as an unknown and `unknowns` gives its coefficient slot, so both
// should name the same symbols; one that is in the set but not in the list makes the result none.
std::optional<AffineForm> affine(const RExpr& e, std::span<const SymId> unknowns,
                                 const std::unordered_set<SymId>& set) {
  const std::size_t n = unknowns.size();
  auto zeros = [&] { return std::vector<RExpr>(n, RExpr::constant(0.0)); };
  // Bottom-up on an explicit stack; a failed operand fails its parents.
  using Part = std::optional<AffineForm>;
  struct Acc {
    bool contains;
    Part form;
  };
  Acc root = rx::map_postorder<Acc>(e, [&](const RExpr& node, std::span<Acc> k) -> Acc {
    bool c = false;
    switch (node.kind()) {
      case Kind::Const:
      case Kind::Bool:
        break;
      case Kind::Sym:
        c = set.count(node.get_if<rx::Sym>()->sym) != 0;
        break;
      case Kind::Der:
        c = true;
        break;
      default:
        for (const Acc& a : k) c = c || a.contains;
    }
    // A subtree without unknowns becomes the remainder as a whole, whatever its kind. This is why
    // p ^ 2 or sin(p) is accepted here although the switch below refuses those kinds.
    if (!c) return {false, AffineForm{zeros(), node}};
    switch (node.kind()) {
      case Kind::Sym: {
        const SymId s = node.get_if<rx::Sym>()->sym;
        auto it = std::find(unknowns.begin(), unknowns.end(), s);
        if (it == unknowns.end()) return {true, std::nullopt};
        AffineForm f{zeros(), RExpr::constant(0.0)};
        f.coeffs[static_cast<std::size_t>(it - unknowns.begin())] = RExpr::constant(1.0);
        return {true, std::move(f)};
      }
      case Kind::Neg: {
        if (!k[0].form) return {true, std::nullopt};
        AffineForm f = std::move(*k[0].form);
        for (auto& x : f.coeffs) x = RExpr::neg(x);
        f.rest = RExpr::neg(f.rest);
        return {true, std::move(f)};
      }
      case Kind::Add:
      case Kind::Sub: {
        if (!k[0].form || !k[1].form) return {true, std::nullopt};
        const bool add = node.kind() == Kind::Add;
        auto comb = [&](RExpr a, RExpr b) { return add ? RExpr::add(std::move(a), std::move(b)) : RExpr::sub(std::move(a), std::move(b)); };
        // Sums combine slot by slot: for (2x + p y) - 3 the coefficients are those of the left
        // side minus 0, and the remainder is that of the left side minus 3.
        AffineForm f{zeros(), comb(k[0].form->rest, k[1].form->rest)};
        for (std::size_t i = 0; i < n; ++i) f.coeffs[i] = comb(k[0].form->coeffs[i], k[1].form->coeffs[i]);
        return {true, std::move(f)};
      }
      case Kind::Mul: {
        if (k[0].contains && k[1].contains) return {true, std::nullopt};
        const bool left = k[0].contains;
        const Part& inner = left ? k[0].form : k[1].form;
        if (!inner) return {true, std::nullopt};
        // The factor free of unknowns is taken from the node itself rather than from its form, and
        // `mul` keeps it on its original side.
        const RExpr& other = rx::child_at(node, left ? 1 : 0);
        auto mul = [&](const RExpr& c) { return left ? RExpr::mul(c, other) : RExpr::mul(other, c); };
        AffineForm f{zeros(), mul(inner->rest)};
        for (std::size_t i = 0; i < n; ++i) f.coeffs[i] = mul(inner->coeffs[i]);
        return {true, std::move(f)};
      }
      case Kind::Div: {
        if (k[1].contains || !k[0].form) return {true, std::nullopt};
        const RExpr& b = rx::child_at(node, 1);
        AffineForm f{zeros(), RExpr::div(k[0].form->rest, b)};
        for (std::size_t i = 0; i < n; ++i) f.coeffs[i] = RExpr::div(k[0].form->coeffs[i], b);
        return {true, std::move(f)};
      }
      default:
        return {true, std::nullopt};
    }
  });
  return std::move(root.form);
}

LieldReport classify(const Flat& flat, const causal::CausalPlan& plan) {
  LieldReport out;
  // A block is its torn residual rows and the assignments inside it, which
  // compute its other unknowns from the torn ones: all of its rows must be
  // affine in all of its unknowns. Only steps outside every block are
  // explicit steps.
  std::vector<std::vector<uint32_t>> eqs(plan.blocks.size());
  std::vector<std::vector<SymId>> unknowns(plan.blocks.size());
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    eqs[b] = plan.blocks[b].residual_eqs;
    unknowns[b] = plan.blocks[b].torn_vars;
  }
  for (const auto& s : plan.steps) {
    if (!s.block) {
      if (s.solution) ++out.explicit_steps;
      continue;
    }
    // A step without a solution adds no row here. Inner assignments are appended after the
    // residual rows and torn unknowns, which gives the order the report promises.
    if (*s.block >= plan.blocks.size() || !s.solution) continue;
    eqs[*s.block].push_back(s.eq);
    if (s.var) unknowns[*s.block].push_back(*s.var);
  }
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    const std::unordered_set<SymId> set(unknowns[b].begin(), unknowns[b].end());
    // Row numbers past the end of flat.eqs count as affine, and a block without rows is linear
    // because all_of is true on an empty range.
    const bool linear = std::all_of(eqs[b].begin(), eqs[b].end(), [&](uint32_t e) {
      return e >= flat.eqs.size() || is_affine(flat.eqs[e], set);
    });
    if (linear)
      ++out.linear_blocks;
    else
      out.nonlinear_blocks.push_back({std::move(eqs[b]), std::move(unknowns[b])});
  }
  return out;
}

kivo_core::Result<LieldReport, std::string> classify_flat(const Flat& flat) {
  auto plan = causal::causalize(flat);
  if (!plan) return kivo_core::err(std::move(plan).error());
  return classify(flat, plan.value());
}

}  // namespace kivo_structure::lield
