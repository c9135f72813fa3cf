// The constant evaluators of surface expressions, on one explicit-stack walk.
#include "kivo_flat/flat/dof.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "kivo_eval/eval.hpp"
#include "kivo_flat/flat/elements.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_syntax/expr.hpp"

namespace kivo_flat::flat::dof {

namespace sx = kivo_core::surface_expr;
using kivo_core::SymId;

namespace {

// Post-order evaluation on an explicit stack. `leaf` answers the variants
// that are not arithmetic (Num, Bool, Ref, ...); calls are evaluated only
// when `with_calls` is set, through the built-in table. Any operand that
// declines makes the whole expression decline; nothing has side effects, so
// the walk stops there.
template <class Leaf>
std::optional<double> evaluate(const Expr& root, bool with_calls, Leaf&& leaf) {
  // A bare number or truth value (most set values) needs no stacks.
  if (const auto* n = root.get_if<sx::Num>()) return n->value;
  if (const auto* b = root.get_if<sx::Bool>()) return b->value ? 1.0 : 0.0;
  // One node in progress. next counts the operands already pushed, so a node stays on the stack
  // and is looked at again until its last operand has left a value.
  struct Frame {
    const Expr* e;
    size_t next;
  };
  std::vector<Frame> work;
  std::vector<double> values;
  work.push_back({&root, 0});
  while (!work.empty()) {
    // f refers into work and dangles after a push or pop; next is therefore advanced before the
    // push, and the loop starts over right after it. e refers to the expression tree itself and
    // stays valid.
    Frame& f = work.back();
    const Expr& e = *f.e;
    const Expr* kids[2] = {nullptr, nullptr};
    size_t arity = 0;
    switch (e.kind()) {
      case sx::Kind::Num:
        values.push_back(e.get<sx::Num>().value);
        work.pop_back();
        continue;
      case sx::Kind::Bool:
        values.push_back(e.get<sx::Bool>().value ? 1.0 : 0.0);
        work.pop_back();
        continue;
      case sx::Kind::Neg:
        kids[0] = &e.get<sx::Neg>().operand;
        arity = 1;
        break;
      case sx::Kind::Add: kids[0] = &e.get<sx::Add>().left, kids[1] = &e.get<sx::Add>().right, arity = 2; break;
      case sx::Kind::Sub: kids[0] = &e.get<sx::Sub>().left, kids[1] = &e.get<sx::Sub>().right, arity = 2; break;
      case sx::Kind::Mul: kids[0] = &e.get<sx::Mul>().left, kids[1] = &e.get<sx::Mul>().right, arity = 2; break;
      case sx::Kind::Div: kids[0] = &e.get<sx::Div>().left, kids[1] = &e.get<sx::Div>().right, arity = 2; break;
      case sx::Kind::Pow: kids[0] = &e.get<sx::Pow>().left, kids[1] = &e.get<sx::Pow>().right, arity = 2; break;
      case sx::Kind::Call: {
        if (!with_calls) return std::nullopt;
        const auto& c = e.get<sx::Call>();
        if (f.next < c.args.size()) {
          const Expr* a = &c.args[f.next++];
          work.push_back({a, 0});
          continue;
        }
        // The arguments were pushed in order and each left one value, so they are the top of the
        // stack. For max(2, p) with p = 1 the span is {2, 1}; the result 2 then takes the place of
        // both.
        const size_t base = values.size() - c.args.size();
        std::optional<double> r = kivo_eval::builtin(
            c.name, std::span<const double>(values.data() + base, c.args.size()));
        if (!r) return std::nullopt;
        values.resize(base);
        values.push_back(*r);
        work.pop_back();
        continue;
      }
      default: {
        std::optional<double> r = leaf(e);
        if (!r) return std::nullopt;
        values.push_back(*r);
        work.pop_back();
        continue;
      }
    }
    // Left goes first and is fully evaluated before right is pushed, which puts the right value on
    // top.
    if (f.next < arity) {
      const Expr* k = kids[f.next++];
      work.push_back({k, 0});
      continue;
    }
    const sx::Kind kind = e.kind();
    work.pop_back();
    if (arity == 1) {
      values.back() = -values.back();
      continue;
    }
    // For 7 - 2 this pops 2 and overwrites 7 with 5. Taking the operands the other way round would
    // break Sub, Div and Pow.
    const double b = values.back();
    values.pop_back();
    double& a = values.back();
    switch (kind) {
      case sx::Kind::Add: a = a + b; break;
      case sx::Kind::Sub: a = a - b; break;
      case sx::Kind::Mul: a = a * b; break;
      case sx::Kind::Div: a = a / b; break;
      // Only Pow gets here; the other two-operand kinds are listed above.
      default: a = std::pow(a, b); break;
    }
  }
  // Every finished node has replaced its operands' values by one of its own, so just the root's is
  // left.
  return values.back();
}

// The name of a one-part reference, else null. The pointer leads into e and must not outlive it.
const std::string* single_segment(const Expr& e) {
  const auto* r = e.get_if<sx::Ref>();
  return (r && r->segments.size() == 1) ? &r->segments[0] : nullptr;
}

uint64_t saturating_u64(double x) {
  // Written as a negation so that NaN, for which x > 0.0 is false, gives 0 along with zero and the
  // negatives.
  if (!(x > 0.0)) return 0;
  // The bound is 2^64; the largest uint64_t has no exact double, and casting a value from 2^64 on
  // would be undefined.
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace

std::optional<double> const_eval(const Expr& expr) {
  return evaluate(expr, false, [](const Expr&) -> std::optional<double> { return std::nullopt; });
}

std::optional<double> eval_shell(const kivo_hir::Model& model, std::span<const std::string> scope,
                                 const Expr& expr, const Flat& flat) {
  auto leaf = [&](const Expr& e) -> std::optional<double> {
    const auto* ref = e.get_if<sx::Ref>();
    if (!ref) return std::nullopt;
    if (ref->segments.size() == 1) {
      // Labels come before parameters, so a label hides a parameter of the same one-part name.
      // With N = {a, b, c, d}, c gives 3.
      if (auto ord = elements::label_ordinal_in(flat.sets, ref->segments[0])) {
        return static_cast<double>(*ord);
      }
    }
    const paths::PathRef path = paths::resolve_path_ref(ref->segments, scope, model);
    const std::optional<SymId> sym = flat.symbols.lookup(std::span<const std::string_view>(path));
    if (!sym) return std::nullopt;
    if (const double* value = flat.params.get(*sym)) return *value;
    return std::nullopt;
  };
  return evaluate(expr, true, leaf);
}

Truth eval_cond(const kivo_hir::Model& model, std::span<const std::string> scope, const Expr& expr,
                const Flat& flat) {
  if (const auto* b = expr.get_if<sx::Bool>()) return b->value ? Truth::True : Truth::False;
  // A two-argument call is read as a comparison and nothing else: max(1, 2) has a value in
  // eval_shell but is Undecidable here, because its name is no comparison operator.
  if (const auto* c = expr.get_if<sx::Call>(); c && c->args.size() == 2) {
    const std::optional<double> a = eval_shell(model, scope, c->args[0], flat);
    if (!a) return Truth::Undecidable;
    const std::optional<double> b = eval_shell(model, scope, c->args[1], flat);
    if (!b) return Truth::Undecidable;
    bool r = false;
    if (c->name == "<") r = *a < *b;
    else if (c->name == "<=") r = *a <= *b;
    else if (c->name == ">") r = *a > *b;
    else if (c->name == ">=") r = *a >= *b;
    else if (c->name == "==") r = *a == *b;
    else if (c->name == "!=") r = *a != *b;
    else return Truth::Undecidable;
    return r ? Truth::True : Truth::False;
  }
  const std::optional<double> v = eval_shell(model, scope, expr, flat);
  if (!v) return Truth::Undecidable;
  // NaN differs from 0, so 0/0 counts as True.
  return *v != 0.0 ? Truth::True : Truth::False;
}

std::optional<uint64_t> const_index(const Expr& expr, const SetTable& sets) {
  if (const auto* n = expr.get_if<sx::Num>()) return saturating_u64(n->value);
  if (const std::string* label = single_segment(expr)) return elements::label_ordinal_in(sets, *label);
  return std::nullopt;
}

std::optional<uint64_t> known_count(std::string_view text, const kivo_hir::Model& model,
                                    std::span<const std::string> scope, const Flat& flat) {
  // A set name wins over reading the text as an expression.
  if (const auto* members = flat.sets.get(std::string(text))) return members->size();
  auto parsed = kivo_syntax::expr::parse(text);
  if (!parsed) return std::nullopt;
  const std::optional<double> v = eval_shell(model, scope, *parsed, flat);
  // The sign is tested before rounding: -0.4 declines although it would round to 0, while -0.0 is
  // not below 0 and counts as 0.
  if (!v || !std::isfinite(*v) || *v < 0.0) return std::nullopt;
  // std::round takes halves away from zero: 2.5 gives 3, 0.4 gives 0.
  return saturating_u64(std::round(*v));
}

uint64_t dim_count(std::string_view text, const kivo_hir::Model& model,
                   std::span<const std::string> scope, const Flat& flat) {
  return known_count(text, model, scope, flat).value_or(1);
}

uint64_t member_count(const kivo_hir::Model& model, std::span<const std::string> scope,
                      const kivo_hir::Var& decl, const Flat& flat) {
  uint64_t n = 1;
  for (const std::string& d : decl.dims()) {
    const uint64_t k = dim_count(d, model, scope, flat);
    // Tests by division whether n * k would overflow, since the product itself would wrap
    // silently. The k != 0 test comes first to keep the division defined.
    if (k != 0 && n > std::numeric_limits<uint64_t>::max() / k) return std::numeric_limits<uint64_t>::max();
    n *= k;
  }
  return n;
}

}  // namespace kivo_flat::flat::dof
