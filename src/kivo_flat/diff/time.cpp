// Total time derivative: one post-order rewrite on an explicit stack that
// never drops zero terms.
#include "kivo_flat/diff/time.hpp"

#include <span>
#include <string_view>
#include <vector>

#include "kivo_eval/registry.hpp"
#include "kivo_flat/diff/external.hpp"

namespace kivo_flat::diff {

namespace reg = kivo_eval::registry;
using namespace kivo_core::rexpr;

namespace {

using Opt = std::optional<RExpr>;

// Recognises a literal Const node holding zero of either sign. A product such as cos(p) * 0 does
// not count, because nothing is folded here, so a term built from it stays in an external
// function's sum.
bool is_zero(const RExpr& e) {
  const Const* c = e.get_if<Const>();
  return c && c->value == 0.0;
}

// The outer derivative f'(x) of the one-argument functions whose total time
// derivative is formed; the same trees as their partial rules.
Opt unary_outer(std::string_view name, const RExpr& x) {
  auto call1 = [&](const char* f) { return RExpr::call(f, {x}); };
  if (name == "sin") return call1("cos");
  if (name == "cos") return RExpr::neg(call1("sin"));
  if (name == "exp") return call1("exp");
  if (name == "log" || name == "ln") return RExpr::div(RExpr::constant(1.0), x);
  if (name == "sqrt") return RExpr::div(RExpr::constant(0.5), call1("sqrt"));
  // ln(10) stays a call node in the tree, so the result reads 1 / (x * ln(10)) rather than
  // carrying a rounded constant.
  if (name == "log10")
    return RExpr::div(RExpr::constant(1.0),
                      RExpr::mul(x, RExpr::call("ln", {RExpr::constant(10.0)})));
  if (name == "water_hf") return call1("d_water_hf");
  if (name == "water_hfg") return call1("d_water_hfg");
  if (name == "water_tsat") return call1("d_water_tsat");
  if (name == "water_rho_l") return call1("d_water_rho_l");
  if (name == "water_rho_v") return call1("d_water_rho_v");
  // Names are matched exactly, so both tan and Sin end here, and the caller turns that into an
  // absent derivative.
  return std::nullopt;
}

// Chain rule over the arguments: the sum of partial i times kids[i], where kids[i] is the finished
// time derivative of argument i and is moved from. For ext2(x, y) with both symbols varying, two
// terms come out, added in argument order.
Opt extern_time_derivative(const Call& call, std::span<Opt> kids) {
  const std::optional<reg::ExternDeriv> info = reg::extern_deriv(call.name);
  if (!info || info->mode == 2) return std::nullopt;
  std::vector<RExpr> terms;
  for (size_t i = 0; i < kids.size(); ++i) {
    // An argument without a time derivative contributes nothing rather than
    // making the whole derivative absent.
    if (!kids[i] || is_zero(*kids[i])) continue;
    // The partial is requested after the zero test, so a function lacking a partial for a constant
    // argument can still be differentiated. Lacking one for a varying argument makes the whole
    // result absent.
    Opt g = external::extern_outer(*info, call.name, call.args, i);
    if (!g) return std::nullopt;
    if (is_zero(*g)) continue;
    terms.push_back(RExpr::mul(std::move(*g), std::move(*kids[i])));
  }
  // The sum below starts from terms[0], so an empty list has to leave here; a call whose arguments
  // are all constant gives a plain 0.
  if (terms.empty()) return RExpr::constant(0.0);
  RExpr acc = std::move(terms[0]);
  for (size_t i = 1; i < terms.size(); ++i) acc = RExpr::add(std::move(acc), std::move(terms[i]));
  return acc;
}

}  // namespace

Opt differentiate(const RExpr& expr, const std::unordered_set<SymId>& time_varying, std::optional<SymId> time) {
  const bool none_vary = time_varying.empty();
  auto varies = [&](SymId s) { return !none_vary && time_varying.count(s) != 0; };
  auto step = [&](const RExpr& node, std::span<Opt> kids) -> Opt {
    const RExpr& v = node;
    switch (node.kind()) {
      case Kind::Const:
      case Kind::Bool:
        return RExpr::constant(0.0);
      case Kind::Sym: {
        const SymId s = v.get<Sym>().sym;
        // Tested before the set, so the time symbol yields 1 even when time_varying also lists it.
        if (time && s == *time) return RExpr::constant(1.0);
        return varies(s) ? RExpr::der(s, 1) : RExpr::constant(0.0);
      }
      case Kind::Der: {
        const auto& d = v.get<Der>();
        return varies(d.sym) ? RExpr::der(d.sym, d.order + 1) : RExpr::constant(0.0);
      }
      case Kind::OpaqueDerivative: {
        const auto& o = v.get<OpaqueDerivative>();
        if (!varies(o.sym)) return RExpr::constant(0.0);
        return RExpr::opaque_derivative(o.name, o.args, o.sym, o.k + 1);
      }
      case Kind::Neg:
        if (!kids[0]) return std::nullopt;
        return RExpr::neg(std::move(*kids[0]));
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div: {
        // One absent operand makes this node absent too, and that spreads up to the root unless an
        // external call on the way leaves the argument out.
        if (!kids[0] || !kids[1]) return std::nullopt;
        RExpr da = std::move(*kids[0]);
        RExpr db = std::move(*kids[1]);
        const RExpr& a = child_at(node, 0);
        const RExpr& b = child_at(node, 1);
        switch (node.kind()) {
          case Kind::Add: return RExpr::add(std::move(da), std::move(db));
          case Kind::Sub: return RExpr::sub(std::move(da), std::move(db));
          case Kind::Mul:
            return RExpr::add(RExpr::mul(std::move(da), b), RExpr::mul(a, std::move(db)));
          default:
            return RExpr::div(RExpr::sub(RExpr::mul(std::move(da), b), RExpr::mul(a, std::move(db))),
                              RExpr::pow(b, RExpr::constant(2.0)));
        }
      }
      case Kind::Pow: {
        const auto& p = v.get<Pow>();
        // The exponent has to be a Const node itself: Neg(Const 1) is rejected although its value
        // is constant. With exponent 3 the result is 3 * (x^2 * Der(x)), and a constant base still
        // gives a full product ending in 0.
        const Const* n = p.right.get_if<Const>();
        if (!n || !kids[0]) return std::nullopt;
        return RExpr::mul(RExpr::constant(n->value),
                          RExpr::mul(RExpr::pow(p.left, RExpr::constant(n->value + (-1.0))),
                                     std::move(*kids[0])));
      }
      case Kind::IfElse:
        return std::nullopt;
      case Kind::Call: {
        const auto& c = v.get<Call>();
        // External functions come first because they accept several arguments and absent children,
        // both of which the one-argument rule below rejects.
        if (reg::extern_is_extern(c.name)) return extern_time_derivative(c, kids);
        if (reg::is_property_function(c.name)) return std::nullopt;
        if (c.args.size() != 1 || !kids[0]) return std::nullopt;
        Opt outer = unary_outer(c.name, c.args[0]);
        if (!outer) return std::nullopt;
        return RExpr::mul(std::move(*outer), std::move(*kids[0]));
      }
    }
    return std::nullopt;
  };
  return map_postorder<Opt>(expr, step);
}

}  // namespace kivo_flat::diff
