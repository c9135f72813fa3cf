// Affine split on an explicit work stack, the vanishing probe and solving for
// one unknown.
#include "kivo_structure/alg.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "kivo_eval/eval.hpp"

namespace kivo_structure::alg {
namespace {

namespace rx = kivo_core::rexpr;
using rx::Kind;
using Split = std::optional<AffineSplit>;

bool is_symbolic_zero(const RExpr& e) {
  const RExpr s = e.simplify();
  const auto* c = s.get_if<rx::Const>();
  return c != nullptr && c->value == 0.0;
}

// The probe point grows once per thread and is then reused: slot i holds
// i + 1 and every derivative is 0, so no call allocates vectors of its own.
struct ProbePoint {
  std::vector<double> values;
  std::vector<double> zeros;
  void ensure(std::size_t n) {
    if (values.size() >= n) return;
    std::size_t grown = std::max(n, values.size() * 2);
    values.reserve(grown);
    for (std::size_t i = values.size(); i < grown; ++i) values.push_back(static_cast<double>(i) + 1.0);
    zeros.assign(grown, 0.0);
  }
};

// Shared leaves of the splits: copies of one handle instead of new nodes.
const RExpr& zero() {
  static const RExpr z = RExpr::constant(0.0);
  return z;
}
const RExpr& one() {
  static const RExpr o = RExpr::constant(1.0);
  return o;
}

}  // namespace

bool contains_sym(const RExpr& e, SymId x) {
  bool found = false;
  e.for_each_sym([&](SymId s) {
    if (s == x) found = true;
  });
  return found;
}

std::optional<AffineSplit> linear_in(const RExpr& e, SymId x) {
  return rx::map_postorder<Split>(e, [&](const RExpr& node, std::span<Split> kids) -> Split {
    switch (node.kind()) {
      case Kind::Const:
      case Kind::Bool:
      case Kind::Der:
        return AffineSplit{zero(), node};
      case Kind::Sym:
        if (node.get_if<rx::Sym>()->sym == x) return AffineSplit{one(), zero()};
        return AffineSplit{zero(), node};
      case Kind::OpaqueDerivative:
        if (node.get_if<rx::OpaqueDerivative>()->sym == x) return std::nullopt;
        return AffineSplit{zero(), node};
      case Kind::Call:
      case Kind::IfElse:
        return std::nullopt;
      default:
        break;
    }
    for (const Split& k : kids)
      if (!k) return std::nullopt;
    switch (node.kind()) {
      case Kind::Neg:
        return AffineSplit{RExpr::neg(std::move(kids[0]->coeff)), RExpr::neg(std::move(kids[0]->rest))};
      case Kind::Add:
        return AffineSplit{RExpr::add(std::move(kids[0]->coeff), std::move(kids[1]->coeff)),
                           RExpr::add(std::move(kids[0]->rest), std::move(kids[1]->rest))};
      case Kind::Sub:
        return AffineSplit{RExpr::sub(std::move(kids[0]->coeff), std::move(kids[1]->coeff)),
                           RExpr::sub(std::move(kids[0]->rest), std::move(kids[1]->rest))};
      case Kind::Mul: {
        const RExpr& a = rx::child_at(node, 0);
        const RExpr& b = rx::child_at(node, 1);
        if (is_symbolic_zero(kids[0]->coeff))
          return AffineSplit{RExpr::mul(std::move(kids[1]->coeff), a), RExpr::mul(std::move(kids[1]->rest), a)};
        if (is_symbolic_zero(kids[1]->coeff))
          return AffineSplit{RExpr::mul(std::move(kids[0]->coeff), b), RExpr::mul(std::move(kids[0]->rest), b)};
        return std::nullopt;
      }
      case Kind::Div: {
        const RExpr& b = rx::child_at(node, 1);
        if (is_symbolic_zero(kids[1]->coeff))
          return AffineSplit{RExpr::div(std::move(kids[0]->coeff), b), RExpr::div(std::move(kids[0]->rest), b)};
        return std::nullopt;
      }
      case Kind::Pow: {
        const auto* exponent = rx::child_at(node, 1).get_if<rx::Const>();
        if (exponent != nullptr && exponent->value == 1.0 && is_symbolic_zero(kids[0]->coeff))
          return std::move(kids[0]);
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  });
}

namespace {

// The vanishing test on the once-simplified coefficient s1.
bool simplified_vanishes(const RExpr& s1) {
  const RExpr s2 = s1.simplify();
  if (const auto* k = s2.get_if<rx::Const>(); k != nullptr && k->value == 0.0) return true;
  // A constant evaluates to itself at every point.
  if (const auto* k = s1.get_if<rx::Const>()) return std::fabs(k->value) < 1e-9;
  thread_local ProbePoint probe;
  const std::size_t n = max_sym(s1) + 1;
  probe.ensure(n);
  const kivo_eval::Env env = kivo_eval::Env::bare(std::span<const double>(probe.values.data(), n),
                                                  std::span<const double>(probe.zeros.data(), n));
  const auto v = kivo_eval::eval(s1, env);
  return v.ok() && std::fabs(v.value()) < 1e-9;
}

}  // namespace

bool coefficient_vanishes(const RExpr& c) { return simplified_vanishes(c.simplify()); }

bool is_affine_in(const RExpr& e, SymId x) {
  const auto split = linear_in(e, x);
  return split && !coefficient_vanishes(split->coeff);
}

std::optional<RExpr> solve_split(const AffineSplit& split, SymId x) {
  if (contains_sym(split.coeff, x)) return std::nullopt;
  RExpr s1 = split.coeff.simplify();
  if (simplified_vanishes(s1)) return std::nullopt;
  return RExpr::div(RExpr::neg(split.rest), std::move(s1)).simplify();
}

std::optional<RExpr> solve_for(const RExpr& e, SymId x) {
  const auto split = linear_in(e, x);
  if (!split) return std::nullopt;
  return solve_split(*split, x);
}

std::size_t max_sym(const RExpr& e) {
  std::size_t m = 0;
  e.for_each_sym([&](SymId s) { m = std::max<std::size_t>(m, s.value); });
  e.for_each_deriv([&](SymId s, uint32_t) { m = std::max<std::size_t>(m, s.value); });
  return m;
}

}  // namespace kivo_structure::alg
