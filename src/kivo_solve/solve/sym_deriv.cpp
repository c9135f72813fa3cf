// The three rewrites share one post-order fold on an explicit stack. Each
// rewrite says which children of a node it descends into; a node's rule then
// sees the results of those children in child order (left operand first, a
// power's base before its exponent), which is the order of a plain recursive
// walk, so the first failure met is the one a recursive walk would meet.
#include "kivo_solve/solve/sym_deriv.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_flat/diff/time.hpp"

namespace kivo_solve::solve::pantelides {

using namespace kivo_core::rexpr;

// This looks at the node alone, not at the value of an expression, so 0 * x does not count as
// zero. The shortcuts in the time derivative work because its rules hand up a bare constant 0 when
// the derivatives of the operands are bare zeros.
bool is_zero(const RExpr& e) {
  const Const* c = e.get_if<Const>();
  return c != nullptr && c->value == 0.0;
}

namespace {

// Post-order fold over the children that `descend(node)` admits (all of
// them or none). `rule(node, kids)` gives the node's result, or nothing to
// end the fold at once (the rule keeps its own reason). Results of nodes
// with children are remembered by node identity, so a subtree shared within
// the tree is folded once.
template <class Descend, class Rule>
std::optional<RExpr> fold(const RExpr& root, Descend&& descend, Rule&& rule) {
  // One node under way. `arity` counts the admitted children, so it is 0 for a node that `descend`
  // refuses even if it has children. `node` points into the tree under `root`, which must outlive
  // the fold.
  struct Frame {
    const RExpr* node;
    std::size_t next;
    std::size_t arity;
  };
  std::unordered_map<const void*, RExpr> memo;
  std::vector<Frame> work;
  // Finished results that no parent has taken yet. Once a node's children are done, their results
  // are the last `arity` entries.
  std::vector<RExpr> results;
  // Either reuses a remembered result or pushes a frame. Both ways lead to exactly one entry in
  // `results` for the node, which the computation of `base` relies on.
  auto enter = [&](const RExpr& e) -> bool {
    const std::size_t n = descend(e) ? e.arity() : 0;
    if (n > 0) {
      auto it = memo.find(e.identity());
      if (it != memo.end()) {
        results.push_back(it->second);
        return true;
      }
    }
    work.push_back({&e, 0, n});
    return false;
  };
  enter(root);
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.arity) {
      // Entering may grow `work` and leave `top` dangling. The increment is done before the call,
      // and `continue` fetches `top` afresh.
      enter(child_at(*top.node, top.next++));
      continue;
    }
    // With 5 results and arity 2, `base` is 3 and the span covers entries 3 and 4. The span points
    // into `results`, so the rule has to run before the resize.
    const std::size_t base = results.size() - top.arity;
    std::optional<RExpr> r = rule(*top.node, std::span<RExpr>(results.data() + base, top.arity));
    if (!r) return std::nullopt;
    results.resize(base);
    // The memo takes its copy before the next line moves the value out. `top` is still read here,
    // so the pop comes last.
    if (top.arity > 0) memo.emplace(top.node->identity(), *r);
    results.push_back(std::move(*r));
    work.pop_back();
  }
  // Each node's result replaces those of its children, so only the root's is left.
  return std::move(results.back());
}

RExpr num(double v) { return RExpr::constant(v); }
RExpr call1(const char* name, RExpr u) { return RExpr::call(name, {std::move(u)}); }

// The outer derivative F of name(u) for the functions with a time rule.
std::optional<RExpr> outer_time(std::string_view name, const RExpr& u) {
  auto one_minus_sq = [&] { return call1("sqrt", RExpr::sub(num(1), RExpr::pow(u, num(2)))); };
  if (name == "ln" || name == "log") return RExpr::div(num(1), u);
  // The factor is ln 10, since log10(u) = ln(u) / ln 10.
  if (name == "log10") return RExpr::div(num(1), RExpr::mul(u, num(2.302585092994046)));
  if (name == "exp") return call1("exp", u);
  if (name == "sqrt") return RExpr::div(num(0.5), call1("sqrt", u));
  if (name == "sin") return call1("cos", u);
  if (name == "cos") return RExpr::neg(call1("sin", u));
  if (name == "tan") return RExpr::div(num(1), RExpr::pow(call1("cos", u), num(2)));
  if (name == "asin") return RExpr::div(num(1), one_minus_sq());
  if (name == "acos") return RExpr::div(num(-1), one_minus_sq());
  if (name == "atan") return RExpr::div(num(1), RExpr::add(num(1), RExpr::pow(u, num(2))));
  if (name == "sinh") return call1("cosh", u);
  if (name == "cosh") return call1("sinh", u);
  if (name == "tanh") return RExpr::div(num(1), RExpr::pow(call1("cosh", u), num(2)));
  // Names are matched exactly, so `Sin` ends here just as `abs` does, and the caller turns to the
  // general differentiation.
  return std::nullopt;
}

bool unary_call(const RExpr& e) {
  const Call* c = e.get_if<Call>();
  return c != nullptr && c->args.size() == 1;
}

// The nodes whose rule combines the results of its children: the
// arithmetic operators and one-argument calls.
bool operator_or_unary_call(const RExpr& n) {
  // A node refused here still reaches its rule, but with an empty span, so a rule must know that
  // its node was admitted before it reads a child result.
  switch (n.kind()) {
    case Kind::Neg:
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div:
    case Kind::Pow:
      return true;
    case Kind::Call:
      return unary_call(n);
    default:
      return false;
  }
}

// Derivative of a^b from the operands and their derivatives. A fixed exponent gives the power
// rule, with exponents 0, 1 and 2 written in short form: x^3 becomes 3 * (x^2 * x'), x^2 becomes 2
// * (x * x').
RExpr time_pow(const RExpr& a, const RExpr& b, const RExpr& da, const RExpr& db) {
  const bool za = is_zero(da), zb = is_zero(db);
  if (za && zb) return num(0);
  if (zb) {
    if (const Const* c = b.get_if<Const>()) {
      if (c->value == 0.0) return num(0);
      if (c->value == 1.0) return da;
      if (c->value == 2.0) return RExpr::mul(num(2), RExpr::mul(a, da));
      return RExpr::mul(num(c->value), RExpr::mul(RExpr::pow(a, num(c->value + -1.0)), da));
    }
    // The exponent is constant in time but is not a Const node, such as a parameter p: x^p gives p
    // * (x^(p - 1) * x').
    return RExpr::mul(b, RExpr::mul(RExpr::pow(a, RExpr::sub(b, num(1))), da));
  }
  // The general form is a^b * (b * a' / a + b' * ln a). A constant base leaves a 0 in place of the
  // quotient: 2^x gives 2^x * (0 + x' * ln 2).
  RExpr t = za ? num(0) : RExpr::div(RExpr::mul(b, da), a);
  return RExpr::mul(RExpr::pow(a, b), RExpr::add(std::move(t), RExpr::mul(db, call1("ln", a))));
}

}  // namespace

kivo_core::Result<RExpr, PantelidesError> diff_time_inner(const RExpr& e, const UnknownSet& unknowns,
                                                         std::optional<SymId> time) {
  // The fold reports only that it stopped, so a rule must set this before it returns nothing.
  std::string failure;
  auto varies = [&](SymId s) { return unknowns.count(s) != 0; };
  auto descend = [](const RExpr& n) { return operator_or_unary_call(n); };
  // Differentiates the call as a whole, so its result is not multiplied by the argument's
  // derivative. It reads the call's name on failure and so must be given a Call node.
  auto fallback = [&](const RExpr& n) -> std::optional<RExpr> {
    if (std::optional<RExpr> d = kivo_flat::diff::differentiate(n, unknowns)) return d;
    failure = fmt::format("unsupported function call `{}` in time differentiation", n.get_if<Call>()->name);
    return std::nullopt;
  };
  auto rule = [&](const RExpr& n, std::span<RExpr> k) -> std::optional<RExpr> {
    const RExpr& v = n;
    switch (n.kind()) {
      case Kind::Const:
      case Kind::Bool:
        return num(0);
      case Kind::Sym: {
        const SymId s = v.get<Sym>().sym;
        // Tested before the unknown set, so time has derivative 1 even if it is also listed as an
        // unknown.
        if (time && s == *time) return num(1);
        return varies(s) ? RExpr::der(s, 1) : num(0);
      }
      case Kind::Der: {
        const Der& d = v.get<Der>();
        return varies(d.sym) ? RExpr::der(d.sym, d.order + 1) : num(0);
      }
      case Kind::OpaqueDerivative: {
        const OpaqueDerivative& o = v.get<OpaqueDerivative>();
        // Only `sym` decides here; unknowns among the arguments do not matter.
        if (!varies(o.sym)) return num(0);
        return RExpr::opaque_derivative(o.name, o.args, o.sym, o.k + 1);
      }
      case Kind::Neg:
        return is_zero(k[0]) ? num(0) : RExpr::neg(k[0]);
      case Kind::Add:
      case Kind::Sub: {
        const bool za = is_zero(k[0]), zb = is_zero(k[1]);
        const bool add = n.kind() == Kind::Add;
        if (za && zb) return num(0);
        if (za) return add ? k[1] : RExpr::neg(k[1]);
        if (zb) return k[0];
        return add ? RExpr::add(k[0], k[1]) : RExpr::sub(k[0], k[1]);
      }
      case Kind::Mul: {
        // `k` holds derivatives, so the factors themselves come from the input node. For p * x,
        // `k` is {0, x'} and the result is p * x', with no zero term.
        const RExpr& a = child_at(n, 0);
        const RExpr& b = child_at(n, 1);
        const bool za = is_zero(k[0]), zb = is_zero(k[1]);
        if (za && zb) return num(0);
        if (za) return RExpr::mul(a, k[1]);
        if (zb) return RExpr::mul(k[0], b);
        return RExpr::add(RExpr::mul(k[0], b), RExpr::mul(a, k[1]));
      }
      case Kind::Div: {
        const RExpr& a = child_at(n, 0);
        const RExpr& b = child_at(n, 1);
        const bool za = is_zero(k[0]), zb = is_zero(k[1]);
        if (za && zb) return num(0);
        if (za) return RExpr::div(RExpr::neg(RExpr::mul(a, k[1])), RExpr::pow(b, num(2)));
        if (zb) return RExpr::div(k[0], b);
        return RExpr::div(RExpr::sub(RExpr::mul(k[0], b), RExpr::mul(a, k[1])), RExpr::pow(b, num(2)));
      }
      case Kind::Pow:
        return time_pow(child_at(n, 0), child_at(n, 1), k[0], k[1]);
      case Kind::Call: {
        const Call& c = v.get<Call>();
        // Such a call was not descended into, so `k` is empty and this check must come before
        // `k[0]` is read.
        if (c.args.size() != 1) return fallback(n);
        // Comes before the name is looked up, so a call on a constant argument needs no rule:
        // abs(p) gives 0.
        if (is_zero(k[0])) return num(0);
        if (std::optional<RExpr> f = outer_time(c.name, c.args[0])) return RExpr::mul(std::move(*f), k[0]);
        return fallback(n);
      }
      case Kind::IfElse:
        // The branches are not looked at, so this fails even when both are constants.
        failure = "conditional `ifelse` expression cannot be time-differentiated";
        return std::nullopt;
    }
    return num(0);
  };
  std::optional<RExpr> d = fold(e, descend, rule);
  if (!d) return kivo_core::err(PantelidesError{PantelidesError::NotDifferentiable{std::move(failure), 0}});
  return std::move(*d);
}

RExpr substitute_derivs(const RExpr& e, const DerivMap& map) {
  if (map.empty()) return e;
  auto descend = [](const RExpr& n) { return n.kind() != Kind::OpaqueDerivative; };
  auto rule = [&](const RExpr& n, std::span<RExpr> k) -> std::optional<RExpr> {
    if (const Der* d = n.get_if<Der>()) {
      auto it = map.find({d->sym, d->order});
      // The mapped expression goes out as a finished result and never becomes a frame, so
      // derivatives inside it stay as they are.
      return it == map.end() ? n : it->second;
    }
    if (k.empty()) return n;
    return with_children(n, k);
  };
  // The rule has no failing return, so the fold's result is present.
  return *fold(e, descend, rule);
}

RExpr partial_wrt_deriv1(const RExpr& e, SymId sym) {
  // A power counts only with a constant exponent.
  auto descend = [](const RExpr& n) {
    if (n.kind() == Kind::Pow) return child_at(n, 1).kind() == Kind::Const;
    return operator_or_unary_call(n);
  };
  auto rule = [&](const RExpr& n, std::span<RExpr> k) -> std::optional<RExpr> {
    switch (n.kind()) {
      case Kind::Der: {
        const Der* d = n.get_if<Der>();
        return num(d->order == 1 && d->sym == sym ? 1 : 0);
      }
      case Kind::Neg:
        return RExpr::neg(k[0]);
      case Kind::Add:
        return RExpr::add(k[0], k[1]);
      case Kind::Sub:
        return RExpr::sub(k[0], k[1]);
      case Kind::Mul:
        // Unlike in the time derivative, zero operands are kept: for x' * y the result is 1 * y +
        // x' * 0.
        return RExpr::add(RExpr::mul(k[0], child_at(n, 1)), RExpr::mul(child_at(n, 0), k[1]));
      case Kind::Div: {
        const RExpr& a = child_at(n, 0);
        const RExpr& b = child_at(n, 1);
        return RExpr::div(RExpr::sub(RExpr::mul(k[0], b), RExpr::mul(a, k[1])), RExpr::pow(b, num(2)));
      }
      case Kind::Pow: {
        // An empty span means that the exponent is not a Const node; past this line, reading its
        // value is valid.
        if (k.empty()) return num(0);
        const double c = child_at(n, 1).get_if<Const>()->value;
        return RExpr::mul(num(c), RExpr::mul(RExpr::pow(child_at(n, 0), num(c + -1.0)), k[0]));
      }
      case Kind::Call: {
        // The empty check covers calls with other than one argument and must come before `k[0]`.
        if (k.empty() || is_zero(k[0])) return num(0);
        const Call* c = n.get_if<Call>();
        const RExpr& u = c->args[0];
        if (c->name == "sin") return RExpr::mul(call1("cos", u), k[0]);
        if (c->name == "cos") return RExpr::mul(RExpr::neg(call1("sin", u)), k[0]);
        if (c->name == "exp") return RExpr::mul(call1("exp", u), k[0]);
        // The chain rule is applied for the three names above; another call gives 0 whatever its
        // argument holds.
        return num(0);
      }
      default:
        return num(0);
    }
  };
  return *fold(e, descend, rule);
}

}  // namespace kivo_solve::solve::pantelides
