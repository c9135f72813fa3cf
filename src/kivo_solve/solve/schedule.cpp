/*
 * Runs a list of steps as consecutive integrations, each starting from values taken from the end
 * of the one before. run_schedule first checks the solver names, then for each step applies a
 * method call if there is one, integrates with integrate_segment and, for a conditional step,
 * finds the end time by testing stored rows with eval_cond and bisecting. Parameter changes
 * accumulate in a rewritten copy of the model, so the caller's model stays untouched. The two
 * expression evaluators walk the tree with an explicit stack of frames and a stack of values
 * instead of recursion, so deep nesting does not use up the call stack. simulate_schedule finally
 * glues the segments together without repeating the joints.
 */
#include "kivo_solve/solve/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_flat/flat/fold_params.hpp"
#include "kivo_solve/solve/explicit_path.hpp"
#include "kivo_solve/solve/integrator/esdirk_dae.hpp"
#include "kivo_solve/solve/integrator/radau_dae.hpp"
#include "kivo_solve/solve/simulate.hpp"

namespace kivo_solve::solve::schedule {

using kivo_core::err;
using kivo_core::Result;
using kivo_core::surface_expr::Kind;
using kivo_flat::flat::types::VarRole;
namespace se = kivo_core::surface_expr;

namespace {

// Only ASCII letters are folded, independent of locale: " Radau5\n" becomes "radau5". Blanks
// inside the name stay, so "radau 5" matches nothing.
std::string normalised(std::string_view name) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The comparison is exact, so callers pass a normalised name and the lists must be in lower case.
bool listed(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

SolveError structure(std::string text) { return SolveError::Structure{std::move(text)}; }

// The operands of an arithmetic or call node, in evaluation order.
size_t operand_count(const Expr& e) {
  switch (e.kind()) {
    case Kind::Neg: return 1;
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div:
    case Kind::Pow: return 2;
    case Kind::Call: return e.get_if<se::Call>()->args.size();
    default: return 0;
  }
}

// Valid only for i below operand_count(e). The default branch takes the node to be a call, so a
// leaf or a conditional must not get here.
const Expr& operand(const Expr& e, size_t i) {
  switch (e.kind()) {
    case Kind::Neg: return e.get_if<se::Neg>()->operand;
    case Kind::Add: return i == 0 ? e.get_if<se::Add>()->left : e.get_if<se::Add>()->right;
    case Kind::Sub: return i == 0 ? e.get_if<se::Sub>()->left : e.get_if<se::Sub>()->right;
    case Kind::Mul: return i == 0 ? e.get_if<se::Mul>()->left : e.get_if<se::Mul>()->right;
    case Kind::Div: return i == 0 ? e.get_if<se::Div>()->left : e.get_if<se::Div>()->right;
    case Kind::Pow: return i == 0 ? e.get_if<se::Pow>()->left : e.get_if<se::Pow>()->right;
    default: return e.get_if<se::Call>()->args[i];
  }
}

bool is_arithmetic(Kind k) {
  return k == Kind::Neg || k == Kind::Add || k == Kind::Sub || k == Kind::Mul || k == Kind::Div || k == Kind::Pow;
}

// The arithmetic of a node whose operands are `v`.
double arithmetic(Kind k, std::span<const double> v) {
  // The default stands for Pow, so callers must have checked is_arithmetic. Division by zero is
  // not an error; it gives an infinity or NaN as IEEE arithmetic does.
  switch (k) {
    case Kind::Neg: return -v[0];
    case Kind::Add: return v[0] + v[1];
    case Kind::Sub: return v[0] - v[1];
    case Kind::Mul: return v[0] * v[1];
    case Kind::Div: return v[0] / v[1];
    default: return std::pow(v[0], v[1]);
  }
}

// Truth is encoded as a number: comparisons give 1.0 or 0.0, and the logical operators count an
// operand as true when it is greater than 0. An operand of -1 is therefore false.
Result<double, SolveError> call_value(const std::string& name, std::span<const double> a) {
  const size_t n = a.size();
  if (n == 2) {
    if (name == "<") return a[0] < a[1] ? 1.0 : 0.0;
    if (name == ">") return a[0] > a[1] ? 1.0 : 0.0;
    if (name == "<=") return a[0] <= a[1] ? 1.0 : 0.0;
    if (name == ">=") return a[0] >= a[1] ? 1.0 : 0.0;
    if (name == "==") return a[0] == a[1] ? 1.0 : 0.0;
    if (name == "!=") return a[0] != a[1] ? 1.0 : 0.0;
  }
  // With no operands "and" gives 1 and "or" gives 0. A NaN operand is not greater than 0 and
  // counts as false.
  if (name == "and") return std::all_of(a.begin(), a.end(), [](double v) { return v > 0.0; }) ? 1.0 : 0.0;
  if (name == "or") return std::any_of(a.begin(), a.end(), [](double v) { return v > 0.0; }) ? 1.0 : 0.0;
  // Not an exact complement for NaN: NaN <= 0 is false, so "not" of NaN is also 0.
  if (n == 1 && name == "not") return a[0] <= 0.0 ? 1.0 : 0.0;
  if (n >= 1 && (name == "min" || name == "max")) {
    const bool is_min = name == "min";
    // NaN operands are skipped, so min(3, NaN, 1) is 1. If every operand is NaN, the starting
    // infinity is returned.
    double m = is_min ? INFINITY : -INFINITY;
    for (double v : a) {
      if (std::isnan(v)) continue;
      m = is_min ? std::min(m, v) : std::max(m, v);
    }
    return m;
  }
  if (n == 1) {
    const double x = a[0];
    if (name == "ln") return std::log(x);
    if (name == "exp") return std::exp(x);
    if (name == "sin") return std::sin(x);
    if (name == "cos") return std::cos(x);
    if (name == "tan") return std::tan(x);
    if (name == "abs") return std::abs(x);
    if (name == "sqrt") return std::sqrt(x);
  }
  // A known operator with the wrong number of operands ends here too, for example "<" with three.
  return err(structure(fmt::format("schedule condition: unsupported operator `{}` with {} argument(s)", name, n)));
}

// A node being evaluated and where its operand values begin.
struct Frame {
  const Expr* e;
  // Index of the operand to enter next; the node is ready to compute once it reaches the operand
  // count.
  size_t next;
  size_t base;
};

// The output intervals of a segment: f per unit time, at least 1.
uint64_t segment_intervals(uint64_t f, double span) {
  // Rounds to the nearest count: f = 10 over a span of 0.26 gives 2.6 and so 3 intervals. A
  // negative span is treated as 0.
  const double v = std::round(static_cast<double>(f) * std::max(span, 0.0));
  // Written as a negation so that NaN also yields 1.
  if (!(v >= 1.0)) return 1;
  // The bound is 2^64. Converting a double that large to uint64_t is undefined, so the result is
  // capped first.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

SolverFamily solver_by_name(std::string_view name) {
  const std::string n = normalised(name);
  if (listed(n, {"dp5", "bs3", "tsit", "rk45", "tsit5", "vern7", "dopri5"})) return SolverFamily::Explicit;
  // Every name the stiff table knows belongs to the stiff family, so a new stiff name has to be
  // added only there.
  return stiff_solver_by_name(n) == StiffSolver::Unknown ? SolverFamily::Unknown : SolverFamily::Stiff;
}

StiffSolver stiff_solver_by_name(std::string_view name) {
  const std::string n = normalised(name);
  if (listed(n, {"radau", "radau5", "radau2a"})) return StiffSolver::Radau;
  // All these names lead to the same ESDIRK integrator; the choice among them has no effect on the
  // run.
  if (listed(n, {"be", "ida", "bdf", "fbdf", "qndf", "sdirk", "rodas", "dfbdf", "esdirk", "sdirk4", "trbdf2", "esdirk4",
                 "rodas5p", "kencarp4", "nonlinear", "rosenbrock"}))
    return StiffSolver::Esdirk;
  return StiffSolver::Unknown;
}

FlatNameIndex flat_name_index(const Flat& model) {
  FlatNameIndex index;
  index.reserve(model.symbols.size());
  // emplace keeps the first symbol if two share a flat name.
  model.symbols.for_each_flat_name([&](SymId s, const std::string& name) { index.emplace(name, s); });
  return index;
}

// Operands are pushed on vals and replaced by their node's result. For x > 2 + 1 with x = 5, the
// call has base 0 and the sum base 1; vals grows to {5, 2, 1}, the sum shrinks it to {5, 3}, and
// the comparison leaves {1}.
Result<double, SolveError> eval_num(const Expr& root, std::span<const double> values, const FlatNameIndex& index) {
  std::vector<Frame> stack;
  std::vector<double> vals;
  auto enter = [&](const Expr& e) -> Result<void, SolveError> {
    switch (e.kind()) {
      case Kind::Num: vals.push_back(e.get_if<se::Num>()->value); return {};
      case Kind::Bool: vals.push_back(e.get_if<se::Bool>()->value ? 1.0 : 0.0); return {};
      case Kind::Ref: {
        const std::string name = joined(e.get_if<se::Ref>()->segments, "__");
        auto it = index.find(name);
        // A symbol whose slot lies outside the table is reported as unknown instead of being read
        // past the end.
        if (it == index.end() || it->second.index() >= values.size())
          return err(structure(fmt::format("schedule condition: unknown reference `{}`", name)));
        vals.push_back(values[it->second.index()]);
        return {};
      }
      default:
        // Conditionals are refused here, unlike in eval_set_value, which in turn refuses calls.
        if (!is_arithmetic(e.kind()) && e.kind() != Kind::Call)
          return err(structure(fmt::format("schedule condition: unsupported expression `{}`", se::to_text(e))));
        stack.push_back({&e, 0, vals.size()});
        return {};
    }
  };
  KIVO_TRY(enter(root));
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Expr& e = *f.e;
    if (f.next < operand_count(e)) {
      const Expr& child = operand(e, f.next++);
      // enter may push a frame and reallocate the stack, which invalidates f. That is why next is
      // advanced beforehand and the loop restarts right after.
      KIVO_TRY(enter(child));
      continue;
    }
    const std::span<const double> args(vals.data() + f.base, vals.size() - f.base);
    double v = 0.0;
    if (e.kind() == Kind::Call) {
      KIVO_TRY_ASSIGN(v, call_value(e.get_if<se::Call>()->name, args));
    } else {
      v = arithmetic(e.kind(), args);
    }
    // args points into vals, so the operands may be dropped only after v has been computed.
    vals.resize(f.base);
    vals.push_back(v);
    stack.pop_back();
  }
  return vals.back();
}

// Works like eval_num but reads names from env, and any failure becomes an empty result for the
// caller to report.
std::optional<double> eval_set_value(const Expr& root, const NameValues& env) {
  std::vector<Frame> stack;
  std::vector<double> vals;
  auto enter = [&](const Expr& e) -> bool {
    switch (e.kind()) {
      case Kind::Num: vals.push_back(e.get_if<se::Num>()->value); return true;
      case Kind::Bool: vals.push_back(e.get_if<se::Bool>()->value ? 1.0 : 0.0); return true;
      case Kind::Ref: {
        // Segments are joined with a dot to match the dotted keys; a single segment such as a__b
        // finds the flat key.
        auto it = env.find(joined(e.get_if<se::Ref>()->segments, "."));
        if (it == env.end()) return false;
        vals.push_back(it->second);
        return true;
      }
      default:
        if (!is_arithmetic(e.kind()) && e.kind() != Kind::IfElse) return false;
        stack.push_back({&e, 0, vals.size()});
        return true;
    }
  };
  if (!enter(root)) return std::nullopt;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Expr& e = *f.e;
    // For a conditional, next is a stage and not an operand index: 0 enters the condition, 1 picks
    // the branch, 2 finishes. The branch value already sits where the node's result belongs, so
    // the last stage only pops the frame.
    if (const auto* c = e.get_if<se::IfElse>()) {
      // The condition first, then only the branch it chooses.
      if (f.next == 0) {
        f.next = 1;
        if (!enter(c->cond)) return std::nullopt;
      } else if (f.next == 1) {
        // The condition is taken off vals so that only the branch value remains. Any nonzero value
        // selects the first branch, even a negative one, whereas eval_cond asks for a value above
        // 0.
        const double cond = vals.back();
        vals.pop_back();
        f.next = 2;
        // The other branch is never entered, so an unknown name there does not make the assignment
        // fail.
        if (!enter(cond != 0.0 ? c->then_value : c->else_value)) return std::nullopt;
      } else {
        stack.pop_back();
      }
      continue;
    }
    if (f.next < operand_count(e)) {
      const Expr& child = operand(e, f.next++);
      if (!enter(child)) return std::nullopt;
      continue;
    }
    const double v = arithmetic(e.kind(), std::span<const double>(vals.data() + f.base, vals.size() - f.base));
    vals.resize(f.base);
    vals.push_back(v);
    stack.pop_back();
  }
  return vals.back();
}

Result<bool, SolveError> eval_cond(const Flat& model, const Expr& condition, double time,
                                   std::span<const double> row, const FlatNameIndex& index) {
  // Symbols that are not a parameter, the time or a variable keep the value 0.
  std::vector<double> values(model.symbols.size(), 0.0);
  auto put = [&](SymId s, double v) {
    if (s.index() < values.size()) values[s.index()] = v;
  };
  for (const auto& [sym, v] : model.params) put(sym, v);
  if (model.time) put(*model.time, time);
  // Entry k of a row belongs to model.vars[k]. A row that is too short is filled up with start
  // values.
  for (size_t k = 0; k < model.vars.size(); ++k) put(model.vars[k].sym, k < row.size() ? row[k] : model.vars[k].start);
  double v = 0.0;
  KIVO_TRY_ASSIGN(v, eval_num(condition, values, index));
  // A NaN result counts as not holding.
  return v > 0.0;
}

Result<Trajectory, SolveError> integrate_segment(const Flat& model, double t0, double t1,
                                                 std::optional<std::span<const double>> start,
                                                 std::optional<std::string_view> solver, uint64_t segment,
                                                 uint64_t points_per_unit, bool stiff) {
  const uint64_t f = std::max<uint64_t>(points_per_unit, 1);
  const double span = t1 - t0;
  // The interval count is used on the causal and explicit paths only; the stiff integrators get
  // step bounds and tolerances instead.
  const uint64_t n = segment_intervals(f, span);
  const auto esdirk = [&]() -> Result<Trajectory, SolveError> {
    kivo_numeric::esdirk::EsdirkOptions o;
    o.h0 = 0.0;
    o.hmin = 1e-12;
    // The floor keeps hmax above hmin even for a segment of zero length.
    o.hmax = std::max(span, 0.001);
    o.abstol = 1e-10;
    o.reltol = 1e-8;
    o.max_time = 5.0;
    o.max_steps = 0;
    auto r = integrator::esdirk_dae::simulate_esdirk_with_stats(model, t0, t1, o, start);
    if (!r) return err(std::move(r).error());
    return std::move(r->first);
  };
  if (!solver) {
    if (stiff) return esdirk();
    return simulate::simulate_from(model, t0, t1, n, start);
  }
  switch (solver_by_name(*solver)) {
    // run_schedule has ruled this out for its own steps, but other callers can still pass an
    // unknown name.
    case SolverFamily::Unknown: return err(SolveError(SolveError::UnknownSolver{std::string(*solver), segment}));
    case SolverFamily::Explicit:
      // The explicit path takes no start vector; a carried state runs on the
      // causal loop.
      if (start) return simulate::simulate_from(model, t0, t1, n, start);
      return explicit_path::simulate_explicit_opts(model, t0, t1, n, kivo_numeric::trajectory::SimBudget{});
    case SolverFamily::Stiff: break;
  }
  if (stiff_solver_by_name(*solver) != StiffSolver::Radau) return esdirk();
  kivo_numeric::radau::RadauOptions o;
  // The first step is the span divided by f, not by the interval count: a span of 10 with f = 100
  // gives 0.1. The floor of 1e-6 stays above hmin.
  o.h0 = std::max(span / static_cast<double>(f), 1e-6);
  o.hmin = 1e-9;
  o.hmax = std::max(span, 0.001);
  o.abstol = 1e-10;
  o.reltol = 1e-8;
  o.max_time = 5.0;
  auto r = integrator::radau_dae::simulate_radau_with_mode(model, t0, t1, o, start,
                                                            integrator::radau_dae::RadauJacobianMode::Auto);
  if (!r) return err(std::move(r).error());
  return std::move(r->first);
}

Result<ScheduleRun, SolveError> run_schedule(const Flat& model, std::span<const ScheduleStep> steps,
                                             const ScheduleOptions& options) {
  // All names are checked before anything runs, so a wrong name in the last step fails at once and
  // not after the earlier segments have been integrated.
  for (size_t j = 0; j < steps.size(); ++j)
    if (const auto* c = std::get_if<kivo_core::init_schedule::ContinueFor>(&steps[j]))
      if (c->solver && solver_by_name(*c->solver) == SolverFamily::Unknown)
        return err(SolveError(SolveError::UnknownSolver{*c->solver, j}));

  // One index serves the whole run: apply_schedule_method changes parameter values and folded rows
  // but leaves the symbols alone, so the index also fits the rewritten models.
  const FlatNameIndex index = flat_name_index(model);
  ScheduleRun run;
  double t = 0.0;
  std::optional<Flat> rewritten;
  std::optional<std::vector<double>> carried;
  for (size_t j = 0; j < steps.size(); ++j) {
    const auto* cf = std::get_if<kivo_core::init_schedule::ContinueFor>(&steps[j]);
    const auto* cu = std::get_if<kivo_core::init_schedule::ContinueUntil>(&steps[j]);
    // Other kinds of step are skipped but still count in j, so the segment number in an error is
    // the position in the step list.
    if (!cf && !cu) continue;
    const double planned = t + (cf ? cf->duration : cu->max_time);
    const std::optional<std::string>& method = cf ? cf->label : cu->label;
    if (method) {
      Flat next;
      // Builds on the last rewritten model, so changes from earlier calls persist. The result goes
      // into a separate object because the call is still reading the old one.
      KIVO_TRY_ASSIGN(next, apply_schedule_method(rewritten ? *rewritten : model, *method, t));
      rewritten = std::move(next);
    }
    const Flat& current = rewritten ? *rewritten : model;
    // Stays empty for the first segment, which then begins from the model's own start.
    std::optional<std::span<const double>> start;
    if (carried) start = std::span<const double>(*carried);
    // Each call integrates again from the segment's start t, whatever end is asked for, so every
    // trial in the search below repeats the segment up to its end time.
    const auto segment = [&](double end, std::optional<std::string_view> solver) {
      return integrate_segment(current, t, end, start, solver, j, options.points_per_unit, options.stiff);
    };

    Trajectory seg;
    if (cf) {
      std::optional<std::string_view> solver;
      if (cf->solver) solver = *cf->solver;
      KIVO_TRY_ASSIGN(seg, segment(planned, solver));
    } else {
      // The first pass runs to the latest allowed end. Steps of this kind have no solver name, so
      // the stiff option decides the integrator.
      KIVO_TRY_ASSIGN(seg, segment(planned, std::nullopt));
      std::optional<size_t> rise;
      bool before = false;
      for (size_t i = 0; i < seg.size(); ++i) {
        bool holds = false;
        KIVO_TRY_ASSIGN(holds, eval_cond(current, cu->condition, seg.t[i], seg.y[i], index));
        // Only a change from false to true ends the segment. A condition that holds from the start
        // must first become false: for true, true, false, true the rise lies between points 2 and
        // 3. Without a rise the segment keeps its planned end.
        if (i > 0 && !before && holds) {
          rise = i - 1;
          break;
        }
        before = holds;
      }
      if (rise) {
        double lo = seg.t[*rise];
        double hi = seg.t[*rise + 1];
        // The condition fails at lo and holds at hi throughout. The search stops once the gap is
        // below 1e-10 * (|hi| + 1): near t = 9 that is 1e-9, which a gap of 0.1 reaches after 27
        // halvings.
        for (int halving = 0; halving < 50 && !((std::abs(hi) + 1.0) * 1e-10 > hi - lo); ++halving) {
          const double mid = (lo + hi) / 2.0;
          Trajectory part;
          KIVO_TRY_ASSIGN(part, segment(mid, std::nullopt));
          const std::vector<double>& row = part.y.empty() ? seg.y[*rise + 1] : part.y.back();
          bool holds = false;
          KIVO_TRY_ASSIGN(holds, eval_cond(current, cu->condition, mid, row, index));
          (holds ? hi : lo) = mid;
        }
        // The final run ends at hi, the side where the condition was found to hold.
        KIVO_TRY_ASSIGN(seg, segment(hi, std::nullopt));
      }
    }

    // Has to be read, like the carried row below, before seg is moved into the results.
    const double t_end = seg.t.empty() ? planned : seg.t.back();
    if (j + 1 < steps.size()) {
      std::vector<double> next(model.vars.size(), 0.0);
      const std::vector<double>* last = seg.y.empty() ? nullptr : &seg.y.back();
      if (last)
        for (size_t k = 0; k < model.vars.size(); ++k) {
          const auto role = model.vars[k].role;
          // States continue from the last stored row and discrete variables go back to their start
          // value. Variables of other roles are passed on as 0.
          if (role == VarRole::State) next[k] = k < last->size() ? (*last)[k] : 0.0;
          else if (role == VarRole::Discrete) next[k] = model.vars[k].start;
        }
      carried = std::move(next);
    }
    run.segments.push_back({std::move(seg.t), std::move(seg.y), t_end});
    t = t_end;
  }
  if (!run.segments.empty() && !run.segments.back().y.empty()) run.final_state = run.segments.back().y.back();
  run.t_final = t;
  return run;
}

Result<Trajectory, SolveError> simulate_schedule(const Flat& model, std::span<const ScheduleStep> steps,
                                                 uint64_t points) {
  ScheduleRun run;
  KIVO_TRY_ASSIGN(run, run_schedule(model, steps, ScheduleOptions{points, false}));
  Trajectory out;
  // Without any segment the result is the single time 0 with no rows.
  out.t = {0.0};
  for (auto& s : run.segments) {
    // n stored points make n - 1 steps, so segments of 11 and 6 points add 10 and 5.
    out.steps += s.t.empty() ? 0 : s.t.size() - 1;
    if (out.y.empty()) {
      out.t = std::move(s.t);
      out.y = std::move(s.y);
      continue;
    }
    // Point 0 repeats the previous segment's end time and is left out, so 11 and 6 points join
    // into 16. At the joint the earlier segment's row is the one kept.
    for (size_t i = 1; i < s.t.size(); ++i) out.push(s.t[i], std::move(s.y[i]));
  }
  return out;
}

Result<Flat, SolveError> apply_schedule_method(const Flat& model, std::string_view name, double t) {
  const std::string at = kivo_core::number_text(t);
  if (name.empty()) return err(structure(fmt::format("<schedule> <call> at t={}: missing method=\"...\"", at)));
  const auto method = model.methods.find(std::string(name));
  if (method == model.methods.end()) {
    // A model that declares no methods at all accepts any call and comes back unchanged; once it
    // declares some, an undeclared name is an error.
    if (model.methods.empty()) return model;
    std::vector<std::string> names;
    for (const auto& [n, body] : model.methods) names.push_back(n);
    // Sorting keeps the message independent of the order in which the methods are stored.
    std::sort(names.begin(), names.end());
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
    return err(structure(
        fmt::format("<schedule> <call method=\"{}\"> at t={}: no such method (declared: [{}])", name, at, list)));
  }

  // The environment is filled once and not updated by the assignments, so their order does not
  // matter for the values: with p = 1 and q = 2, setting p to q and q to p swaps them.
  NameValues env;
  for (const auto& [sym, v] : model.params) {
    env.insert_or_assign(model.symbols.dotted(sym), v);
    env.insert_or_assign(model.symbols.flat_name(sym), v);
  }
  for (const auto& var : model.vars) {
    // Variables enter with their start values, not with what the simulation has reached. A method
    // therefore cannot read the current state.
    env.insert_or_assign(model.symbols.dotted(var.sym), var.start);
    env.insert_or_assign(model.symbols.flat_name(var.sym), var.start);
  }
  std::optional<FlatNameIndex> index;
  Flat out = model;
  for (const auto& [path, value] : method->second) {
    std::vector<std::string> parts;
    // "a.b" splits into "a" and "b"; a path without a dot gives one part.
    for (size_t from = 0;;) {
      const size_t dot = path.find('.', from);
      parts.push_back(path.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    const std::string flat_name = joined(parts, "__");
    std::optional<SymId> target = model.symbols.lookup(std::span<const std::string>(parts));
    if (!target) {
      // The index is built only when the dotted lookup fails, and at most once per call.
      if (!index) index = flat_name_index(model);
      if (auto it = index->find(flat_name); it != index->end()) target = it->second;
    }
    // Checked against the parameters so that naming a variable is an error and not a new entry in
    // params.
    if (!target || model.params.find(*target) == model.params.end())
      return err(structure(fmt::format(
          "<schedule> <call method=\"{}\"> at t={}: <set path=\"{}\"> resolves to no parameter (tried the dotted path "
          "`{}` and the flat name `{}`; a `<set>` rewrites a parameter default, not a variable init)",
          name, at, path, path, flat_name)));
    const std::optional<double> v = eval_set_value(value, env);
    if (!v)
      return err(structure(fmt::format(
          "<schedule> <call method=\"{}\"> at t={}: <set path=\"{}\"> value `{}` is not evaluable against the current "
          "parameters (refusing to silently write 0.0)",
          name, at, path, se::to_text(value))));
    // Written to the copy only; if two assignments name the same parameter, the last one wins.
    out.params.insert_or_assign(*target, *v);
  }

  kivo_flat::flat::types::OrderedSet<SymId> keep;
  for (const auto& var : out.vars) keep.insert(var.sym);
  out.folded_eqs.resize(out.eqs.size());
  // Folding starts from the unfolded equations, which never change here. Starting from rows
  // already folded would keep the values of an earlier call.
  for (size_t r = 0; r < out.eqs.size(); ++r)
    out.folded_eqs[r] = kivo_flat::flat::fold_params::fold_known_params_one(out.eqs[r], out.params, keep);
  return out;
}

}  // namespace kivo_solve::solve::schedule
