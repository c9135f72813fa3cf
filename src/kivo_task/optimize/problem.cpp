/*
 * Evaluates expression trees over named decision values and uses the results to score a candidate
 * vector or test its feasibility. The candidate is first paired with the decision names in a
 * ValueMap. eval walks the objective with that map, while constraint_residual splits a constraint
 * text at its operator, parses both sides and hands them to eval. penalised folds the objective
 * and the weighted squared violations into one number to minimise; is_feasible holds the same
 * residuals against a tolerance. Constraint texts are parsed again on each evaluation, as no
 * parsed form is kept.
 */
#include "kivo_task/optimize/problem.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_task/text.hpp"
#include "kivo_task/overload.hpp"

namespace kivo_task::optimize {

namespace {

namespace se = kivo_core::surface_expr;
using kivo_core::err;
using E = OptimizeEvalError;

constexpr double kInf = std::numeric_limits<double>::infinity();

bool finite(double v) { return std::isfinite(v); }

// The smaller (larger) value; when exactly one is NaN the other.
double min_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b < a ? b : a); }
// The strict comparison makes a tie return a in both helpers; two NaNs return b, which is itself
// NaN.
double max_of(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b > a ? b : a); }

// One pending step of the evaluation: a node still to be entered, or a node
// whose operands are on the value stack and that now combines them.
struct Frame {
  // Points into the tree given to eval and owns nothing, so that tree must outlive the walk.
  const Expr* e;
  bool combine;
};

// A single segment is tried as a constant and then as a decision. A longer path is joined with
// dots and must equal a whole decision name: segments `a` and `b` look up `a.b`.
kivo_core::Result<double, E> reference(const se::Ref& r, const ValueMap& values) {
  if (r.segments.size() == 1) {
    const std::string& s = r.segments.front();
    // The constants come before the map, so a decision named `e` or `pi` is not reachable through
    // a reference.
    if (s == "e") return 2.718281828459045;
    if (s == "pi") return 3.141592653589793;
    if (auto v = values.find(s)) return *v;
    return err(E::UndeclaredVariable{s});
  }
  std::string joined;
  for (size_t i = 0; i < r.segments.size(); ++i) {
    if (i > 0) joined += '.';
    joined += r.segments[i];
  }
  if (auto v = values.find(joined)) return *v;
  std::vector<std::string> known;
  // Collects suggestions for the message: names whose part before the first dot equals the path's
  // first segment. For `pin.x`, both `pin.v` and a plain `pin` qualify, because without a dot
  // substr keeps the whole name.
  for (const auto& [name, value] : values.entries()) {
    const size_t dot = name.find('.');
    if (std::string_view(name).substr(0, dot) == r.segments.front()) known.push_back(name);
  }
  return err(E::UndeclaredPath{r.segments.to_vector(), std::move(joined), std::move(known)});
}

// The call's value from its evaluated arguments (at most three).
kivo_core::Result<double, E> call_value(const se::Call& c, std::span<const double> a) {
  // Relies on a holding at least one value, which eval ensures by rejecting an empty argument
  // list. The one-argument functions ignore further values, and a domain error such as sqrt(-1)
  // comes back as NaN, not as an error.
  const std::string& f = c.name;
  if (f == "sin") return std::sin(a[0]);
  if (f == "cos") return std::cos(a[0]);
  if (f == "exp") return std::exp(a[0]);
  if (f == "ln" || f == "log") return std::log(a[0]);
  if (f == "sqrt") return std::sqrt(a[0]);
  if (f == "abs") return std::fabs(a[0]);
  if (f == "ifelse") {
    if (a.size() < 2) return err(E::MissingArgument{f, 1});
    // Just the picked value has to be present: ifelse(1, 5) gives 5, while ifelse(0, 5) reports
    // argument 2 as missing.
    if (a[0] == 0.0) {
      if (a.size() < 3) return err(E::MissingArgument{f, 2});
      return a[2];
    }
    return a[1];
  }
  // Names that get here are treated as taking two arguments, so an unknown name with a single
  // argument reports the missing argument before the lookup can report the name.
  if (a.size() < 2) return err(E::MissingArgument{f, 1});
  if (f == "min") return min_of(a[0], a[1]);
  if (f == "max") return max_of(a[0], a[1]);
  const double args[2] = {a[0], a[1]};
  if (auto v = kivo_eval::builtin(f, args)) return *v;
  return err(E::UnknownBuiltin{f});
}

}  // namespace

// std::visit needs a handler for each alternative, so a new error kind does not compile until it
// has a message here. A Constraint nests the message of its inner error after its own text.
std::string OptimizeEvalError::text() const {
  return std::visit(
      Overload{
          [](const StringLiteral& x) {
            return fmt::format("optimize eval: string literal `{}` is not numeric", x.text);
          },
          [](const ArrayLiteral&) {
            return std::string(
                "optimize eval: array literal is not a scalar; the optimizer only handles scalar decisions");
          },
          [](const ComprehensionExpr&) {
            return std::string(
                "optimize eval: comprehension expression is not a scalar; the optimizer only handles scalar "
                "decisions");
          },
          [](const UndeclaredPath& x) {
            return fmt::format(
                "optimize eval: multi-segment reference `{}` does not match any declared <decision> (joined = "
                "`{}`). Declare the decision with the joined path, or fix the typo. Known decisions: {}",
                debug_list(x.segments), x.joined, debug_list(x.known));
          },
          [](const UndeclaredVariable& x) {
            return fmt::format("optimize eval: variable `{}` is not declared as a <decision> (or is not `pi`/`e`)",
                               x.name);
          },
          [](const IndexedExpr&) {
            return std::string(
                "optimize eval: indexed expression is not a scalar; the optimizer only handles scalar decisions");
          },
          [](const IfElseExpr&) {
            return std::string("optimize eval: `ifelse` expression is not scalar-resolvable at this stage");
          },
          [](const FieldAccess&) {
            return std::string(
                "optimize eval: field access is not numeric at this stage; the resolver should have unfolded "
                "`pin[1].v` into a Sym");
          },
          [](const UnknownBuiltin& x) { return fmt::format("optimize eval: unknown builtin `{}`", x.name); },
          [](const MissingArgument& x) {
            return fmt::format("optimize eval: builtin `{}` is missing argument #{}", x.name, x.position);
          },
          [](const Constraint& x) { return fmt::format("optimize constraint `{}`: {}", x.text, x.inner->text()); },
      },
      v);
}

// Up to kScan names a scan beats hashing; the index is built only past it,
// so the small maps of most problems allocate no hash table per evaluation.
constexpr size_t kScan = 8;

// Keeps one invariant: index_ is either empty or maps each name in entries_ to its position. find
// relies on it to choose between scanning and hashing.
void ValueMap::insert(std::string_view name, double value) {
  if (entries_.size() < kScan) {
    for (auto& [n, v] : entries_) {
      if (n == name) {
        v = value;
        return;
      }
    }
    entries_.emplace_back(std::string(name), value);
    return;
  }
  // Reached once eight entries exist. The first such insert, even one that overwrites, indexes the
  // entries stored so far; without this, try_emplace would take an old name for a new one.
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  // entries_.size() is read before the append, so it is the position a new entry will occupy. For
  // a known name try_emplace leaves the stored position alone.
  auto [it, fresh] = index_.try_emplace(std::string(name), entries_.size());
  if (fresh) {
    entries_.emplace_back(std::string(name), value);
  } else {
    entries_[it->second].second = value;
  }
}

std::optional<double> ValueMap::find(std::string_view name) const {
  if (index_.empty()) {
    for (const auto& [n, v] : entries_) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  const auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].second;
}

// A node without operands pushes its number at once. An operator is visited twice: first to
// schedule itself and its operands, then to replace their numbers with one result. Each finished
// subtree therefore leaves exactly one number on the stack.
kivo_core::Result<double, E> eval(const Expr& expr, const ValueMap& values) {
  // Operands are entered left to right and every error ends the walk, so an
  // explicit stack gives the recursive order and the same first error
  // whatever the depth of the tree.
  std::vector<Frame> work{{&expr, false}};
  std::vector<double> stack;
  while (!work.empty()) {
    // Copied, because the pop ends the stored frame and later pushes may reallocate the vector.
    const Frame fr = work.back();
    work.pop_back();
    const Expr& e = *fr.e;
    switch (e.kind()) {
      case se::Kind::Num:
        stack.push_back(e.get<se::Num>().value);
        break;
      case se::Kind::Bool:
        stack.push_back(e.get<se::Bool>().value ? 1.0 : 0.0);
        break;
      case se::Kind::Str:
        return err(E::StringLiteral{e.get<se::Str>().value});
      case se::Kind::Ref: {
        KIVO_TRY_ASSIGN(const double v, reference(e.get<se::Ref>(), values));
        stack.push_back(v);
        break;
      }
      case se::Kind::Neg:
        if (fr.combine) {
          stack.back() = -stack.back();
        } else {
          work.push_back({&e, true});
          work.push_back({&e.get<se::Neg>().operand, false});
        }
        break;
      case se::Kind::Add:
      case se::Kind::Sub:
      case se::Kind::Mul:
      case se::Kind::Div:
      case se::Kind::Pow: {
        // All five alternatives hold (left, right) in the same layout.
        const Expr* left = nullptr;
        const Expr* right = nullptr;
        switch (e.kind()) {
          case se::Kind::Add: left = &e.get<se::Add>().left, right = &e.get<se::Add>().right; break;
          case se::Kind::Sub: left = &e.get<se::Sub>().left, right = &e.get<se::Sub>().right; break;
          case se::Kind::Mul: left = &e.get<se::Mul>().left, right = &e.get<se::Mul>().right; break;
          case se::Kind::Div: left = &e.get<se::Div>().left, right = &e.get<se::Div>().right; break;
          default: left = &e.get<se::Pow>().left, right = &e.get<se::Pow>().right; break;
        }
        // Pushed in reverse of execution: left runs first, then right, then the combining visit.
        // For 7 - 2 the stack holds 7, 2 at that visit, so b = 2 is popped, a = 7 is read and 5
        // takes its place.
        if (!fr.combine) {
          work.push_back({&e, true});
          work.push_back({right, false});
          work.push_back({left, false});
          break;
        }
        const double b = stack.back();
        stack.pop_back();
        const double a = stack.back();
        double r = 0.0;
        switch (e.kind()) {
          case se::Kind::Add: r = a + b; break;
          case se::Kind::Sub: r = a - b; break;
          case se::Kind::Mul: r = a * b; break;
          // A zero divisor is not an error: 1 / 0 continues as infinity and 0 / 0 as NaN.
          case se::Kind::Div: r = a / b; break;
          default: r = std::pow(a, b); break;
        }
        stack.back() = r;
        break;
      }
      case se::Kind::Call: {
        const auto& c = e.get<se::Call>();
        if (c.args.empty()) return err(E::MissingArgument{c.name, 0});
        // Arguments past the third are never entered, so an error inside them does not surface.
        // Both visits compute the same k, which keeps pushes and pops in balance.
        const size_t k = std::min<size_t>(c.args.size(), 3);
        if (!fr.combine) {
          work.push_back({&e, true});
          for (size_t i = k; i-- > 0;) work.push_back({&c.args[i], false});
          break;
        }
        // The arguments are the top k numbers, first one deepest. With k = 2 and a stack of 9, 4,
        // 5 they are 4 and 5, and the resize leaves 9. Unused slots are filled with 0 but stay
        // outside the span, so call_value sees the true count.
        const double args[3] = {stack[stack.size() - k], k > 1 ? stack[stack.size() - k + 1] : 0.0,
                                k > 2 ? stack[stack.size() - k + 2] : 0.0};
        stack.resize(stack.size() - k);
        KIVO_TRY_ASSIGN(const double v, call_value(c, std::span<const double>(args, k)));
        stack.push_back(v);
        break;
      }
      case se::Kind::Index:
        return err(E::IndexedExpr{});
      case se::Kind::Field:
        return err(E::FieldAccess{});
      case se::Kind::Array:
        return err(E::ArrayLiteral{});
      case se::Kind::IfElse: {
        // The parser's form of ifelse(c, a, b) (and of if-then-else): the
        // three parts in order, as for the call, then a zero condition picks
        // the else value and any other, not-a-number included, the then value.
        const auto& c = e.get<se::IfElse>();
        // Both branches are evaluated before the condition is looked at, so an error in the branch
        // not taken still fails the whole expression.
        if (!fr.combine) {
          work.push_back({&e, true});
          work.push_back({&c.else_value, false});
          work.push_back({&c.then_value, false});
          work.push_back({&c.cond, false});
          break;
        }
        // The else value is on top, then the then value, then the condition, whose slot receives
        // the result.
        const double otherwise = stack.back();
        stack.pop_back();
        const double then = stack.back();
        stack.pop_back();
        stack.back() = stack.back() == 0.0 ? otherwise : then;
        break;
      }
      case se::Kind::Comprehension:
        return err(E::ComprehensionExpr{});
    }
  }
  return stack.back();
}

kivo_core::Result<std::optional<double>, E> constraint_residual(std::string_view text, const ValueMap& values) {
  const std::string_view t = trim(text);
  enum class Op { Eq, Le, Ge };
  Op op = Op::Eq;
  // The order of the searches matters: a lone `=` also occurs inside the two-character operators,
  // so it is tried last. `x <= 3` splits at offset 2 with width 2, giving `x ` and ` 3`.
  size_t at = t.find("==");
  size_t width = 2;
  if (at == std::string_view::npos) {
    at = t.find("<=");
    op = Op::Le;
  }
  if (at == std::string_view::npos) {
    at = t.find(">=");
    op = Op::Ge;
  }
  if (at == std::string_view::npos) {
    at = t.find('=');
    op = Op::Eq;
    width = 1;
  }
  // Keeps the text as passed in, not the trimmed view, and holds the cause by shared pointer,
  // since an error cannot contain another of its own type by value.
  auto wrap = [&](OptimizeEvalError inner) {
    return E::Constraint{std::string(text), std::make_shared<const OptimizeEvalError>(std::move(inner))};
  };
  if (at == std::string_view::npos) return err(wrap(E::MissingArgument{"<constraint>", 0}));
  auto lhs = kivo_syntax::expr::parse(t.substr(0, at));
  if (!lhs) return err(wrap(E::StringLiteral{"lhs parse: " + kivo_syntax::expr::debug_text(lhs.error())}));
  auto rhs = kivo_syntax::expr::parse(t.substr(at + width));
  if (!rhs) return err(wrap(E::StringLiteral{"rhs parse: " + kivo_syntax::expr::debug_text(rhs.error())}));
  const auto a = eval(*lhs, values);
  const auto b = eval(*rhs, values);
  // A side that parses but fails to evaluate yields an empty optional, not an error; penalised and
  // is_feasible treat the two outcomes differently.
  if (!a || !b) return std::optional<double>();
  const double d = *a - *b;
  switch (op) {
    case Op::Eq:
      return std::optional<double>(d);
    // For `x <= 3`, x = 5 gives 2 and x = 1 gives 0. For `x >= 5`, x = 3 makes d = -2, and the
    // sign flip below gives 2.
    case Op::Le:
      return std::optional<double>(d > 0.0 ? d : 0.0);
    case Op::Ge:
      return std::optional<double>(-d > 0.0 ? -d : 0.0);
  }
  return std::optional<double>();
}

// x must hold at least one value per decision, in the same order. If two decisions share a name,
// the later value wins.
ValueMap OptProblem::values(std::span<const double> x) const {
  ValueMap m;
  for (size_t i = 0; i < decisions.size(); ++i) m.insert(decisions[i].name, x[i]);
  return m;
}

double OptProblem::penalised(std::span<const double> x, double weight) const {
  const ValueMap m = values(x);
  double total = 0.0;
  if (objective) {
    const auto v = eval(*objective, m);
    // Maximising becomes minimising by negation, so an objective of 8 counts as -8.
    total = v ? (maximize ? -*v : *v) : kInf;
  }
  for (const auto& c : constraints) {
    // A parse failure makes the total infinite, while an empty residual adds nothing. Otherwise
    // the square drops the sign of an equality: with weight 10, a residual of -2 or 2 adds 40.
    const auto r = constraint_residual(c, m);
    if (!r) {
      total += kInf;
    } else if (*r) {
      total += weight * **r * **r;
    }
  }
  // An infinite bound never satisfies its comparison, so an open side costs nothing. With lower 0,
  // x = -0.5 and weight 10 the addition is 2.5.
  for (size_t i = 0; i < decisions.size(); ++i) {
    const double l = decisions[i].lower, u = decisions[i].upper;
    if (x[i] < l) total += weight * (l - x[i]) * (l - x[i]);
    if (x[i] > u) total += weight * (x[i] - u) * (x[i] - u);
  }
  return total;
}

std::vector<double> OptProblem::reference_point() const {
  std::vector<double> x;
  x.reserve(decisions.size());
  for (const auto& d : decisions) {
    const bool lf = finite(d.lower), uf = finite(d.upper);
    // Bounds 2 and 6 give 4, a lower bound of 2 alone gives 3, an upper bound of 6 alone gives 5.
    // A NaN bound counts as absent, like an infinite one.
    x.push_back(lf && uf ? (d.lower + d.upper) * 0.5 : lf ? d.lower + 1.0 : uf ? d.upper - 1.0 : 0.0);
  }
  return x;
}

double OptProblem::reference_objective() const { return penalised(reference_point(), 1.0); }

bool OptProblem::is_feasible(std::span<const double> x, double tolerance) const {
  for (const double v : x) {
    if (!finite(v)) return false;
  }
  // Written as a negated range test so that a NaN bound rejects the point; an infinite bound
  // passes on its side.
  for (size_t i = 0; i < decisions.size(); ++i) {
    if (!(decisions[i].lower - tolerance <= x[i] && x[i] <= decisions[i].upper + tolerance)) return false;
  }
  const ValueMap m = values(x);
  for (const auto& c : constraints) {
    const auto r = constraint_residual(c, m);
    // Unlike in penalised, a constraint that cannot be evaluated rejects the point. fabs is needed
    // because equality residuals are signed: -0.5 must fail a tolerance of 0.1. The negated
    // comparison also rejects a NaN residual.
    if (!r || !*r || !(std::fabs(**r) <= tolerance)) return false;
  }
  return true;
}

}  // namespace kivo_task::optimize
