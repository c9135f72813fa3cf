// Bottom-up dimension inference over resolved expressions.
#include "kivo_core/units/residual.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kivo_core::units::residual {
namespace {

using rexpr::Kind;

Dim d1() { return Dim::dimensionless(); }

// Exponents too large for 32 bits leave the dimension unestablished, reported
// with the dimension that was being raised.
UnitError exponent_overflow(const Dim& d) { return UnitError::NonIntegerPower{dim::to_text(d)}; }

int32_t clamp_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

bool is_transcendental(std::string_view name) {
  return name == "sin" || name == "cos" || name == "tan" || name == "exp" || name == "ln" ||
         name == "log" || name == "log10";
}

Result<Dim, UnitError> infer_call(const rexpr::Call& c, std::span<const Dim> args) {
  const std::string_view name = c.name;
  if (is_transcendental(name)) {
    bool any_wild = false;
    for (const Dim& a : args) {
      if (a.wild) {
        any_wild = true;
      } else if (!a.is_dimensionless()) {
        return err(UnitError::Mismatch{a, d1()});
      }
    }
    return any_wild ? Dim::wildcard() : d1();
  }
  if (name == "sqrt") {
    if (args.empty()) return Dim::wildcard();
    auto d = dim::checked_pow(args[0], Ratio::create(1, 2));
    if (!d) return err(exponent_overflow(args[0]));
    return *d;
  }
  if (name == "abs") return args.empty() ? d1() : args[0];
  if (name == "min" || name == "max") {
    // The running result stays open while it is the dimensionless default,
    // so min(1, x) takes x's dimension; min(x, 1) with a dimensional x does
    // not fit.
    Dim run = d1();
    for (const Dim& a : args) {
      if (a.wild) {
        run = Dim::wildcard();
      } else if (run.is_dimensionless() && !a.is_dimensionless()) {
        run = a;
      } else if (!dim::consistent(run, a)) {
        return err(UnitError::Mismatch{run, a});
      }
    }
    return run;
  }
  if (name == "atan2") {
    // The arity is checked upstream; a short call here is refused rather
    // than read past its arguments.
    if (args.size() < 2) return err(UnitError::UnsupportedCall{c.name});
    if (!dim::consistent(args[0], args[1])) return err(UnitError::Mismatch{args[0], args[1]});
    return args[0].wild || args[1].wild ? Dim::wildcard() : d1();
  }
  return err(UnitError::UnsupportedCall{c.name});
}

// What a row's constants may carry besides being numbers.
struct ConstDims {
  const ConstLengths* lengths = nullptr;
  Dim metre;
};

// One node, its children's dimensions already inferred in child order.
Result<Dim, UnitError> infer_node(const RExpr& e, std::span<const Dim> kids,
                                  const SymbolUnits& units, const Dim& time, bool strict_deriv,
                                  const ConstDims& consts) {
  switch (e.kind()) {
    case Kind::Const: {
      // Exactly zero fits anything: x - 0 and 0 = f(x) are fine for any x.
      if (e.get_if<rexpr::Const>()->value == 0.0) return Dim::wildcard();
      const int32_t power = consts.lengths ? consts.lengths->power_of(e) : 0;
      if (power == 0) return d1();
      auto r = dim::checked_powi(consts.metre, power);
      if (!r) return err(exponent_overflow(consts.metre));
      return *r;
    }
    case Kind::Bool:
      return d1();
    case Kind::Sym: {
      auto it = units.find(e.get_if<rexpr::Sym>()->sym);
      return it == units.end() ? Dim::wildcard() : it->second.dim;
    }
    case Kind::Der: {
      const auto& d = *e.get_if<rexpr::Der>();
      auto it = units.find(d.sym);
      if (it == units.end() || it->second.dim.wild) return Dim::wildcard();
      const Dim& x = it->second.dim;
      // A dimensionless state's derivative is not given 1/time unless asked.
      if (!strict_deriv && x.is_dimensionless()) return x;
      const int32_t order = d.order > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                                ? std::numeric_limits<int32_t>::max()
                                : static_cast<int32_t>(d.order);
      auto t = dim::checked_powi(time, order);
      std::optional<Dim> r = t ? dim::checked_div(x, *t) : std::nullopt;
      if (!r) return err(exponent_overflow(x));
      return *r;
    }
    case Kind::OpaqueDerivative:
      return err(UnitError::OpaqueDerivative{e.get_if<rexpr::OpaqueDerivative>()->name});
    case Kind::Neg:
      return kids[0];
    case Kind::Add:
    case Kind::Sub: {
      const Dim& l = kids[0];
      const Dim& r = kids[1];
      if (l.wild) return r;
      if (r.wild) return l;
      if (l.exps != r.exps) return err(UnitError::Mismatch{l, r});
      return l;
    }
    case Kind::Mul:
    case Kind::Div: {
      auto r = e.kind() == Kind::Mul ? dim::checked_mul(kids[0], kids[1])
                                     : dim::checked_div(kids[0], kids[1]);
      if (!r) return err(exponent_overflow(kids[0]));
      return *r;
    }
    case Kind::Pow: {
      const Dim& base = kids[0];
      // An integer constant exponent, also when written negated (x^(-2)).
      const std::optional<double> c = rexpr::const_value(e.get_if<rexpr::Pow>()->right);
      if (c && std::isfinite(*c) && std::trunc(*c) == *c) {
        auto r = dim::checked_powi(base, clamp_i32(*c));
        if (!r) return err(exponent_overflow(base));
        return *r;
      }
      if (base.wild || base.is_dimensionless()) return base;
      return err(UnitError::NonIntegerPower{dim::to_text(base)});
    }
    case Kind::Call:
      return infer_call(*e.get_if<rexpr::Call>(), kids);
    case Kind::IfElse: {
      const Dim& a = kids[1];
      const Dim& b = kids[2];
      if (!dim::consistent(a, b)) return err(UnitError::Mismatch{a, b});
      return a.wild ? b : a;
    }
  }
  return d1();
}

}  // namespace

void ConstLengths::add(const RExpr& constant, int32_t power) {
  if (power == 0) return;
  if (power_.emplace(constant.identity(), power).second) held_.push_back(constant);
}

int32_t ConstLengths::power_of(const RExpr& constant) const {
  auto it = power_.find(constant.identity());
  return it == power_.end() ? 0 : it->second;
}

Result<Dim, UnitError> dim_of_impl(const RExpr& e, const SymbolUnits& units, Dim time,
                                   bool strict_deriv, const ConstLengths* lengths) {
  const ConstDims consts{lengths && !lengths->empty() ? lengths : nullptr,
                         lengths && !lengths->empty() ? *Dim::base("m") : Dim{}};
  // Post-order walk on an explicit stack: children in order before their
  // node, which is the order in which errors are reported. The condition of a
  // conditional and the exponent of a power are not examined (a condition is
  // a comparison, whose call has no dimension rule), so the walk does not
  // descend into them; their slot holds a placeholder.
  struct Frame {
    const RExpr* node;
    size_t next;
    size_t arity;
  };
  auto skipped = [](const RExpr& node, size_t i) {
    return (node.kind() == Kind::IfElse && i == 0) || (node.kind() == Kind::Pow && i == 1);
  };
  // The stacks are kept per thread: a check walks every row of a model, and
  // nothing inside the walk starts another one.
  thread_local std::vector<Frame> work;
  thread_local std::vector<Dim> results;
  work.clear();
  results.clear();
  work.push_back({&e, 0, e.arity()});
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.arity) {
      const size_t i = top.next++;
      if (skipped(*top.node, i)) {
        results.push_back(Dim{});
        continue;
      }
      const RExpr* child = &rexpr::child_at(*top.node, i);
      work.push_back({child, 0, child->arity()});
      continue;
    }
    const size_t base = results.size() - top.arity;
    auto r = infer_node(*top.node, std::span<const Dim>(results.data() + base, top.arity), units,
                        time, strict_deriv, consts);
    if (!r.ok()) return err(std::move(r).error());
    results.resize(base);
    results.push_back(*r);
    work.pop_back();
  }
  return results.back();
}

std::optional<UnitError> row_dim_failure(const RExpr& e, const SymbolUnits& units, Dim time,
                                         bool strict_deriv, const ConstLengths* lengths) {
  auto r = dim_of_impl(e, units, time, strict_deriv, lengths);
  if (r.ok()) return std::nullopt;
  if (!strict_deriv && dim_of_impl(e, units, time, true, lengths).ok()) return std::nullopt;
  return std::move(r).error();
}

Result<void, UnitError> check_residual(const RExpr& e, const SymbolUnits& units, Dim time) {
  auto r = dim_of_impl(e, units, time, false);
  if (!r.ok()) return err(std::move(r).error());
  return Ok{};
}

Result<void, UnitError> check_residual_strict_deriv(const RExpr& e, const SymbolUnits& units,
                                                    Dim time) {
  auto r = dim_of_impl(e, units, time, true);
  if (!r.ok()) return err(std::move(r).error());
  return Ok{};
}

std::string to_text(const EquationDimError& e) {
  return fmt::format("equation {}: {}", e.eq, e.source);
}

}  // namespace kivo_core::units::residual
