// Partial derivatives: one post-order rewrite on an explicit stack, with the
// three-way dispatch of calls (external, property, built-in chain rule).
#include "kivo_flat/diff/partial.hpp"

#include <memory>
#include <span>
#include <vector>

#include "kivo_eval/registry.hpp"
#include "kivo_flat/diff/external.hpp"

namespace kivo_flat::diff::partial {

namespace reg = kivo_eval::registry;
using namespace kivo_core::rexpr;

namespace {

// An absent partial is not a zero one, so nullopt gives false. Only a literal Const node counts:
// -0.0 compares equal and passes, while an unsimplified product such as (0 * x) does not.
bool is_zero(const std::optional<RExpr>& e) {
  if (!e) return false;
  const Const* c = e->get_if<Const>();
  return c && c->value == 0.0;
}

RExpr zero() { return RExpr::constant(0.0); }

// What each node hands to its parent: its partial, and whether it mentions
// wrt (the presence test, carried bottom-up so that calls need not walk their
// arguments again).
struct Step {
  // Empty when no partial can be formed. A partial known to be zero is Const(0.0), never empty.
  std::optional<RExpr> d;
  bool mentions = false;
};

// Tries external functions first, then property functions, then the built-in chain rule. kids[i]
// belongs to call.args[i], and partials are moved out of kids, so the caller must not read them
// afterwards.
std::optional<RExpr> call_partial(const Call& call, std::span<Step> kids, SymId wrt) {
  const std::span<const RExpr> args(call.args);
  if (reg::extern_is_extern(call.name)) {
    // std::vector<bool> is not contiguous, so the flags go into a plain array.
    std::unique_ptr<bool[]> mentioned(new bool[kids.size() + 1]);
    for (size_t i = 0; i < kids.size(); ++i) mentioned[i] = kids[i].mentions;
    std::vector<char> handed(kids.size(), 0);
    // Partials are moved out rather than copied, so handed marks those already given. A second
    // request for the same index, or one past the end, gets nullopt instead of a moved-from
    // expression.
    const external::ArgPartial arg_partial = [&](size_t i) -> std::optional<RExpr> {
      if (i >= kids.size() || handed[i]) return std::nullopt;
      handed[i] = 1;
      return std::move(kids[i].d);
    };
    return external::extern_partial(call.name, args, wrt, arg_partial,
                                    std::span<const bool>(mentioned.get(), kids.size()));
  }
  // One dependent argument is enough to wrap the whole call in a first-order opaque derivative.
  // The arguments' own partials are not read, so prop(foo(x)) has a partial even when foo has no
  // rule.
  if (reg::is_property_function(call.name)) {
    for (const Step& k : kids)
      if (k.mentions) return RExpr::opaque_derivative(call.name, call.args, wrt, 1);
    return zero();
  }
  std::vector<RExpr> terms;
  for (size_t i = 0; i < kids.size(); ++i) {
    // Skipped before any rule is looked up, so foo(y) by x is zero although foo has no rule.
    if (!kids[i].mentions) continue;
    std::optional<RExpr>& di = kids[i].d;
    if (!di) return std::nullopt;
    // An argument can mention wrt and still have a zero partial, as Der(x, 2) does; then the outer
    // rule is not asked for either.
    if (is_zero(di)) continue;
    std::optional<RExpr> fi = external::builtin_partial(call.name, args, i);
    if (!fi) return std::nullopt;
    terms.push_back(RExpr::mul(std::move(*fi), std::move(*di)));
  }
  if (terms.empty()) return zero();
  RExpr acc = std::move(terms[0]);
  // Sums nest to the left in argument order: ((t0 + t1) + t2).
  for (size_t i = 1; i < terms.size(); ++i) acc = RExpr::add(std::move(acc), std::move(terms[i]));
  return acc;
}

}  // namespace

// map_postorder calls step on a node once its children are done, with kids[i] holding the result
// of child i. The mentions flag serves only inside the walk; the caller gets the root's d.
std::optional<RExpr> partial_in(const RExpr& expr, SymId wrt, double der_coeff) {
  auto step = [&](const RExpr& node, std::span<Step> kids) -> Step {
    bool any = false;
    for (const Step& k : kids) any = any || k.mentions;
    const RExpr& v = node;
    switch (node.kind()) {
      case Kind::Const:
      case Kind::Bool:
        return {zero(), false};
      case Kind::Sym: {
        const bool is = v.get<Sym>().sym == wrt;
        return {RExpr::constant(is ? 1.0 : 0.0), is};
      }
      case Kind::Der: {
        const auto& d = v.get<Der>();
        // Any order counts as a mention, but only order 1 takes der_coeff.
        const bool is = d.sym == wrt;
        return {RExpr::constant(is && d.order == 1 ? der_coeff : 0.0), is};
      }
      case Kind::OpaqueDerivative: {
        const auto& o = v.get<OpaqueDerivative>();
        // Only the node's own symbol decides the partial: f(y) / Der(x) by y gives zero, while
        // `any` still reports that y occurs.
        if (o.sym != wrt) return {zero(), any};
        return {RExpr::opaque_derivative(o.name, o.args, wrt, o.k + 1), true};
      }
      case Kind::Neg: {
        auto& da = kids[0].d;
        if (!da) return {std::nullopt, any};
        if (is_zero(da)) return {zero(), any};
        return {RExpr::neg(std::move(*da)), any};
      }
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div: {
        auto& da = kids[0].d;
        auto& db = kids[1].d;
        // Checked before the zero tests: foo(x) + y is absent by x even though the partial of y is
        // zero.
        if (!da || !db) return {std::nullopt, any};
        const bool za = is_zero(da);
        const bool zb = is_zero(db);
        if (za && zb) return {zero(), any};
        const RExpr& a = child_at(node, 0);
        const RExpr& b = child_at(node, 1);
        switch (node.kind()) {
          case Kind::Add:
            if (za) return {std::move(*db), any};
            if (zb) return {std::move(*da), any};
            return {RExpr::add(std::move(*da), std::move(*db)), any};
          case Kind::Sub:
            if (za) return {RExpr::neg(std::move(*db)), any};
            if (zb) return {std::move(*da), any};
            return {RExpr::sub(std::move(*da), std::move(*db)), any};
          case Kind::Mul:
            if (zb) return {RExpr::mul(std::move(*da), b), any};
            if (za) return {RExpr::mul(a, std::move(*db)), any};
            return {RExpr::add(RExpr::mul(std::move(*da), b), RExpr::mul(a, std::move(*db))), any};
          default:  // Div
            if (zb) return {RExpr::div(std::move(*da), b), any};
            // With a constant numerator only the second half of the quotient rule remains: 2 / x
            // by x becomes (-(2 * 1) / (x^2)).
            if (za)
              return {RExpr::div(RExpr::neg(RExpr::mul(a, std::move(*db))),
                                 RExpr::pow(b, RExpr::constant(2.0))),
                      any};
            return {RExpr::div(RExpr::sub(RExpr::mul(std::move(*da), b),
                                          RExpr::mul(a, std::move(*db))),
                               RExpr::pow(b, RExpr::constant(2.0))),
                    any};
        }
      }
      case Kind::Pow: {
        const auto& p = v.get<Pow>();
        auto& da = kids[0].d;
        // Applies to a literal Const exponent only: x^3 gives (3 * ((x^2) * 1)). An exponent
        // written as Neg(Const) falls through to the general rule below.
        if (const Const* n = p.right.get_if<Const>()) {
          if (!da) return {std::nullopt, any};
          if (is_zero(da)) return {zero(), any};
          return {RExpr::mul(RExpr::constant(n->value),
                             RExpr::mul(RExpr::pow(p.left, RExpr::constant(n->value - 1.0)),
                                        std::move(*da))),
                  any};
        }
        auto& db = kids[1].d;
        if (!da || !db) return {std::nullopt, any};
        const RExpr& a = p.left;
        const RExpr& b = p.right;
        // A zero exponent partial leaves out the ln(a) term. A zero da is not dropped here: x^y by
        // z gives ((x^y) * (y * (0 / x))).
        if (is_zero(db))
          return {RExpr::mul(node, RExpr::mul(b, RExpr::div(std::move(*da), a))), any};
        return {RExpr::mul(node, RExpr::add(RExpr::mul(std::move(*db), RExpr::call("ln", {a})),
                                            RExpr::mul(b, RExpr::div(std::move(*da), a)))),
                any};
      }
      case Kind::Call:
        return {call_partial(v.get<Call>(), kids, wrt), any};
      // The condition is carried over as it is and its partial, absent or not, is not consulted.
      // Zero branches stay, so the result can be ifelse(c, 0, 0).
      case Kind::IfElse: {
        auto& dt = kids[1].d;
        auto& de = kids[2].d;
        if (!dt || !de) return {std::nullopt, any};
        return {RExpr::if_else(child_at(node, 0), std::move(*dt), std::move(*de)), any};
      }
    }
    return {std::nullopt, any};
  };
  return map_postorder<Step>(expr, step).d;
}

std::optional<RExpr> partial(const RExpr& expr, SymId wrt, double der_coeff) {
  return partial_in(expr, wrt, der_coeff);
}

}  // namespace kivo_flat::diff::partial
