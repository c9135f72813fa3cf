#include "kivo_solve/solve/steady.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_flat/graph.hpp"
#include "kivo_flat/verify/boundaries.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/causal_newton.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_solve/solve/failure_report.hpp"
#include "kivo_solve/solve/full_problem.hpp"
#include "kivo_solve/solve/homotopy.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/lang_homotopy.hpp"
#include "kivo_solve/solve/newton.hpp"
#include "kivo_solve/solve/sparse_steady.hpp"
#include "kivo_structure/causal.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::steady {

namespace {

using kivo_core::err;
using kivo_core::Result;
using Solution = Result<std::vector<double>, SolveError>;
namespace prof = kivo_core::profile;

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

// What the causal ladder answers when it passes a large monolithic block on
// to the sparse whole-system solve: a hand-over between two rungs, never a
// result of its own.
constexpr const char* kHandOverText = "large monolithic simultaneous block: delegating to sparse full-system solver";

bool is_hand_over(const SolveError& e) {
  const auto* s = e.get_if<SolveError::Structure>();
  return s != nullptr && s->text == kHandOverText;
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// The largest magnitude of the steady rows at the start values when no row
// mentions an unknown; none when some row does (or nothing evaluates).
std::optional<double> constant_residual(const Flat& model) {
  // The unknowns as a table over symbol indexes: the test usually ends at
  // the first row, so a hash set of every unknown would cost more than it.
  std::vector<bool> unknown(model.symbols.size(), false);
  for (const auto& v : model.vars) {
    if (v.sym.index() >= unknown.size()) unknown.resize(v.sym.index() + 1, false);
    unknown[v.sym.index()] = true;
  }
  std::vector<RExpr> rows;
  rows.reserve(model.eqs.size());
  for (const auto& row : model.eqs) {
    rows.push_back(init::zero_derivatives(row));
    bool any = false;
    rows.back().for_each_sym([&](SymId s) { any = any || (s.index() < unknown.size() && unknown[s.index()]); });
    if (any) return std::nullopt;
  }
  const auto starts = steady_fns::start_values(model);
  const env::ValueEnv values = env::env_at(model, starts, DerivApprox{}, 0.0);
  std::optional<double> worst;
  for (const auto& row : rows) {
    const kivo_eval::Env ev{values.values, values.derivs, kivo_eval::RuntimeContext::capture(model.foreign_objects)};
    auto v = kivo_eval::eval(row, ev);
    if (!v.ok() || std::isnan(*v)) continue;
    worst = std::max(worst.value_or(0.0), std::abs(*v));
  }
  return worst;
}

// Whether every row r lists column r (its columns ascending).
bool lists_own_column(const kivo_numeric::RowLists& rows) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto cols = rows[r];
    if (!std::binary_search(cols.begin(), cols.end(), static_cast<uint32_t>(r))) return false;
  }
  return true;
}

// The structural check on the incidence the whole-system problem then
// reuses: none when every row and unknown is matched (the common case, one
// parallel scan and one matching), else check_structure's own diagnosis.
Result<kivo_numeric::RowLists, SolveError> structure_checked(const Flat& model) {
  using Matched = Result<std::optional<kivo_numeric::RowLists>, SolveError>;
  auto incidence = prof::timed("verify/solve", [&]() -> Matched {
    auto rows = full_problem::packed_problem_incidence(model);
    std::size_t columns = 0;
    for (const auto& v : model.vars) columns += v.role != kivo_flat::flat::types::VarRole::Discrete;
    bool perfect = rows.size() == columns;
    // When every row lists its own column, that is a perfect matching
    // already: no search is needed.
    if (perfect && !lists_own_column(rows)) {
      const auto matching = kivo_flat::graph::max_matching(rows.lists(), columns);
      perfect = std::all_of(matching.begin(), matching.end(), [](const auto& m) { return m.has_value(); });
    }
    if (!perfect) return std::optional<kivo_numeric::RowLists>();
    return std::optional(std::move(rows));
  });
  if (*incidence) return std::move(**incidence);
  if (auto c = init::check_structure(model); !c) return err(std::move(c).error());
  return full_problem::packed_problem_incidence(model);
}

// The names of `syms`, each in backticks and joined by ", "; past eight, the
// count of the rest.
std::string name_list(const Flat& model, std::span<const SymId> syms) {
  constexpr size_t kShown = 8;
  std::string out;
  for (size_t i = 0; i < syms.size() && i < kShown; ++i) {
    if (!out.empty()) out += ", ";
    out += "`" + model.symbols.dotted(syms[i]) + "`";
  }
  if (syms.size() > kShown) out += fmt::format(" and {} more", syms.size() - kShown);
  return out;
}

// The first division of `row` (met before its operands) whose divisor is 0
// in `env`.
std::optional<RExpr> zero_divisor(const RExpr& row, const kivo_eval::Env& env) {
  std::vector<const RExpr*> stack{&row};
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    if (const auto* d = e->get_if<kivo_core::rexpr::Div>()) {
      const auto v = kivo_eval::eval(d->right, env);
      if (v.ok() && *v == 0.0) return d->right;
    }
    for (size_t i = e->arity(); i-- > 0;) stack.push_back(&kivo_core::rexpr::child_at(*e, i));
  }
  return std::nullopt;
}

// The cause of a failed steady solve that its own error cannot name, read
// from the model: a parameter whose value is not finite, a row that divides
// by zero at the start values, or unknowns that no steady row determines
// (they occur only under Der, which is 0 in a steady state). None when the
// model shows none of these. Runs on failure only: one pass over the rows.
std::optional<SolveError> root_cause(const Flat& model, const SolveError& e) {
  std::vector<SymId> bad_params;
  for (const auto& [sym, value] : model.params) {
    if (!std::isfinite(value)) bad_params.push_back(sym);
  }
  std::vector<bool> is_bad(model.symbols.size(), false);
  for (const SymId s : bad_params) is_bad[s.index()] = true;
  std::vector<SymId> read_bad;
  std::vector<bool> seen(model.symbols.size(), false);
  for (const auto& row : model.eqs) {
    row.for_each_sym([&](SymId s) {
      if (s.index() < is_bad.size() && is_bad[s.index()] && !seen[s.index()]) {
        seen[s.index()] = true;
        read_bad.push_back(s);
      }
    });
  }
  if (!read_bad.empty()) {
    std::sort(read_bad.begin(), read_bad.end(), [&](SymId a, SymId b) {
      return model.symbols.dotted(a) < model.symbols.dotted(b);
    });
    std::string values;
    for (const SymId s : read_bad) {
      if (!values.empty()) values += ", ";
      values += fmt::format("`{}` = {}", model.symbols.dotted(s), kivo_core::number_text(model.params.find(s)->second));
    }
    return structure(fmt::format(
        "steady newton: parameter value not finite ({}) — the rows that read it cannot be evaluated, so no "
        "Newton iteration is possible; give the parameter a finite value",
        values));
  }

  const bool non_finite = e.is<SolveError::NonFiniteResidual>() ||
                          (e.is<SolveError::Structure>() &&
                           e.get_if<SolveError::Structure>()->text.starts_with("numeric solution is not finite"));
  const bool stalled_at_start = e.is<SolveError::Singular>() ||
                                (e.is<SolveError::NoConvergence>() && e.get_if<SolveError::NoConvergence>()->iters <= 1);
  if (!non_finite && !stalled_at_start) return std::nullopt;

  const auto starts = steady_fns::start_values(model);
  const env::ValueEnv values = env::env_at(model, starts, DerivApprox{}, 0.0);
  const kivo_eval::Env env{values.values, values.derivs, kivo_eval::RuntimeContext::capture(model.foreign_objects)};
  for (size_t i = 0; i < model.eqs.size(); ++i) {
    if (const auto divisor = zero_divisor(init::zero_derivatives(model.eqs[i]), env)) {
      return structure(fmt::format(
          "steady newton: division by zero in row {} `{}` — its divisor `{}` is 0 at the start values, so the row "
          "has no finite value; check the parameters and start values the divisor reads",
          i, model.eqs[i].render(model.symbols), divisor->render(model.symbols)));
    }
  }
  if (!stalled_at_start) return std::nullopt;

  // Unknowns that no steady row mentions: the rows leave them free, so the
  // Jacobian has an empty column from the start.
  std::vector<bool> mentioned(model.symbols.size(), false);
  for (const auto& row : model.eqs) {
    init::zero_derivatives(row).for_each_sym([&](SymId s) {
      if (s.index() < mentioned.size()) mentioned[s.index()] = true;
    });
  }
  std::vector<SymId> free;
  for (const auto& v : model.vars) {
    if (v.role == kivo_flat::flat::types::VarRole::Discrete) continue;
    if (v.sym.index() >= mentioned.size() || !mentioned[v.sym.index()]) free.push_back(v.sym);
  }
  if (free.empty()) return std::nullopt;
  return structure(fmt::format(
      "steady newton: no steady state to solve for — {} occur(s) in no steady-state row (only under Der, which is 0 "
      "in a steady state), so the rows leave {} undetermined and no Newton iteration is possible; use `simulate` "
      "for this model, or give {} an equation of its own",
      name_list(model, free), free.size() == 1 ? "it" : "them", free.size() == 1 ? "it" : "each"));
}

Solution checked(std::vector<double> x) {
  if (auto v = verify_finite(x); !v) return err(std::move(v).error());
  return x;
}

}  // namespace

bool expr_uses_any_sym(const RExpr& e, const std::unordered_set<SymId>& syms) {
  bool any = false;
  e.for_each_sym([&](SymId s) { any = any || syms.count(s) != 0; });
  return any;
}

bool full_system_first(std::size_t n, bool env_is_set) { return env_is_set || n >= FULL_SYSTEM_MIN; }

bool hands_over(std::size_t n, std::size_t free, std::size_t blocks) { return n >= 1000 && free >= 256 && blocks <= 4; }

std::vector<std::pair<const std::vector<double>*, bool>> ladder_attempts(const std::vector<double>& problem_start,
                                                                       const std::vector<double>& given) {
  // Element-wise ==, so a NaN entry makes the two differ.
  if (problem_start == given) return {{&problem_start, false}, {&problem_start, true}};
  return {{&problem_start, false}, {&given, false}, {&problem_start, true}, {&given, true}};
}

Result<void, SolveError> verify_finite(std::span<const double> values) {
  return prof::timed("verify/numeric_finite", [&]() -> Result<void, SolveError> {
    for (const auto& f : kivo_flat::verify::boundaries::verify_numeric_finite(values))
      if (f.severity == kivo_core::diag::Severity::Error)
        return err(structure("numeric solution is not finite: " + f.message));
    return {};
  });
}

namespace {

// steady_ladder with the given start formed by `given_start` once the first
// attempt, which is always from the problem's start, has failed.
template <class Given>
Solution ladder_from(const Flat& model, const FullProblem& problem, Given&& given_start) {
  const steady_fns::FullSystemFns fns(problem, model);
  std::optional<SolveError> last;
  auto attempt = [&](const std::vector<double>& from, bool scaled) -> std::optional<Solution> {
    auto r = newton::newton_with(from, fns.residual, newton::PatternRows(fns.pattern), scaled, fns.jacobian, false);
    if (r) {
      auto full = problem.scatter_solution(model, *r);
      if (!full) return Solution(err(std::move(full).error()));
      return checked(std::move(*full));
    }
    last = std::move(r).error();
    return std::nullopt;
  };
  if (auto done = attempt(problem.x0, false)) return std::move(*done);
  const std::vector<double> start = given_start();
  const auto attempts = ladder_attempts(problem.x0, start);
  for (std::size_t k = 1; k < attempts.size(); ++k)
    if (auto done = attempt(*attempts[k].first, attempts[k].second)) return std::move(*done);
  if (problem.sym_ok) {
    for (auto* continuation : {&homotopy::solve_steady_full_homotopy, &homotopy::solve_steady_full_adaptive_homotopy}) {
      auto r = (*continuation)(model, problem, start);
      if (!r) continue;
      auto full = problem.scatter_solution(model, *r);
      if (!full) return err(std::move(full).error());
      return checked(std::move(*full));
    }
  }
  return err(std::move(*last));
}

}  // namespace

Solution steady_ladder(const Flat& model, const FullProblem& problem, std::vector<double> start) {
  return ladder_from(model, problem, [&start] { return std::move(start); });
}

Solution steady_ladder_perturbed(const Flat& model, const FullProblem& problem) {
  return ladder_from(model, problem, [&problem] { return steady_fns::perturbed(problem.x0); });
}

Solution solve_steady_causal_only(const Flat& model, std::optional<kivo_numeric::RowListsView> incidence) {
  std::optional<Causal> causal;
  std::size_t blocks = 0;
  std::size_t free = 0;
  const std::size_t n = model.vars.size();
  {
    prof::Stage stage("solve/causalize");
    // A plan that is handed over needs no causal form (its tapes and
    // incidence cost as much as the whole-system problem's), unless the
    // form's dump was asked for; where its counts are known without it,
    // it is not built either.
    const bool dump = env_set("KIVO_CAUSAL_DUMP");
    const auto counts = incidence && !dump && n >= 1000 ? Causal::counts_without_plan(model, *incidence) : std::nullopt;
    if (counts && hands_over(n, counts->free, counts->blocks)) {
      blocks = counts->blocks;
      free = counts->free;
    } else {
      auto plan = incidence ? kivo_structure::causal::causalize_unchecked(model, *incidence)
                            : kivo_structure::causal::causalize_unchecked(model);
      if (!plan) return err(structure(std::move(plan).error()));
      blocks = plan->blocks.size();
      free = Causal::free_count(model, *plan);
      if (!hands_over(n, free, blocks) || dump) causal.emplace(Causal::of(model, *plan));
    }
  }
  prof::note("solve/size", "vars={} free={} blocks={}", n, free, blocks);
  if (hands_over(n, free, blocks)) return err(structure(kHandOverText));

  const std::vector<double> start = steady_fns::start_values(model);
  prof::Stage stage("solve/newton_ladder");
  const bool debug = env_set("KIVO_SOLVE_DEBUG");
  const auto report = [&](const char* rung, const Solution& r) {
    if (!debug) return;
    if (r) kivo_core::sink::linef("[ladder] {}: converged", rung);
    else kivo_core::sink::linef("[ladder] {}: {}", rung, r.error().text());
  };
  const auto newton_rung = [&](std::span<const double> from, bool scaled) {
    return causal::newton_causal_opts(model, *causal, from, DerivApprox{}, 0.0, scaled);
  };

  Solution first = newton_rung(start, false);
  report("newton", first);
  if (first) return checked(std::move(*first));
  if (n >= 1000 && free >= 256) return first;

  const std::vector<double> moved = steady_fns::perturbed(start);
  struct Rung {
    const char* name;
    bool perturbed;
    bool scaled;
  };
  for (const Rung& rung : {Rung{"perturbed", true, false}, Rung{"scaled", false, true},
                           Rung{"scaled+perturbed", true, true}}) {
    Solution r = newton_rung(rung.perturbed ? moved : start, rung.scaled);
    report(rung.name, r);
    if (r) return checked(std::move(*r));
  }
  const homotopy::PtcOptions ptc_options{160, 0.1, 1e6};
  const std::pair<const char*, std::function<Solution()>> continuations[] = {
      {"homotopy", [&] { return homotopy::solve_steady_causal_homotopy(model, *causal, moved); }},
      {"adaptive_homotopy", [&] { return homotopy::solve_steady_causal_adaptive_homotopy(model, *causal, moved); }},
      {"ptc", [&] { return homotopy::solve_steady_causal_ptc(model, *causal, moved, ptc_options); }},
  };
  for (const auto& rung : continuations) {
    Solution r = rung.second();
    report(rung.first, r);
    if (r) return checked(std::move(*r));
  }
  return first;
}

namespace {

// solve_steady_with_lowered, told whether the model holds a homotopy call
// when that is known already.
Solution solve_lowered(const Flat& model, std::optional<bool> homotopy_known) {
  const auto fail = [&](SolveError e) -> Solution {
    if (auto cause = root_cause(model, e)) e = std::move(*cause);
    failure_report::print_failure("solve", e, std::nullopt, model);
    return err(std::move(e));
  };
  std::optional<kivo_numeric::RowLists> incidence;
  {
    prof::Stage stage("solve/check_struct");
    auto c = structure_checked(model);
    if (!c) return fail(std::move(c).error());
    incidence.emplace(std::move(*c));
  }
  const std::size_t n = model.vars.size();
  if (n > 0) {
    if (const auto m = constant_residual(model); m && *m > 1e-10)
      return fail(structure(fmt::format(
          "steady newton: no steady state — the residual is independent of the unknowns (constant |F|={}; e.g. a "
          "pure integrator `Der(x) = const`); use `simulate` instead of `solve`",
          kivo_core::Sci{*m, 3})));
  }
  if (homotopy_known ? *homotopy_known : lang_homotopy::has_homotopy_call(model)) {
    prof::Stage stage("solve/language_homotopy");
    lang_homotopy::LanguageHomotopyOptions options;
    options.steps = homotopy::HOMOTOPY_STEPS;
    options.maxiters = LADDER_MAX_ITERS;
    auto r = lang_homotopy::solve_language_homotopy(model, steady_fns::start_values(model), options);
    if (r && r->converged) {
      if (auto v = verify_finite(r->x); !v) return fail(std::move(v).error());
      return std::move(r->x);
    }
  }

  if (!full_system_first(n, env_set("KIVO_FULL_SYSTEM"))) {
    // A model the causal analysis may hand over to the whole system has
    // that system's problem built meanwhile on a helper thread.
    const std::unique_ptr<sparse_steady::FullDirectAhead> ahead =
        sparse_steady::worth_building_ahead(n, *incidence) ? sparse_steady::FullDirectAhead::start(model, *incidence)
                                                           : nullptr;
    Solution causal = solve_steady_causal_only(model, incidence->view());
    if (causal) return causal;
    {
      prof::Stage stage("solve/full_system_fallback");
      Solution full = ahead ? ahead->solve(model) : solve_steady_full_direct(model, std::move(incidence));
      if (full) {
        if (auto v = verify_finite(*full); !v) return fail(std::move(v).error());
        return full;
      }
      if (is_hand_over(causal.error())) return fail(std::move(full).error());
    }
    return fail(std::move(causal).error());
  }
  {
    prof::Stage stage("solve/full_system");
    Solution full = solve_steady_full_direct(model, std::move(incidence));
    if (full) {
      prof::note("solve/size", "vars={} (full system, no reduction)", n);
      return full;
    }
    prof::note("solve/full_system", "declined: {}", full.error().text());
  }
  Solution causal = solve_steady_causal_only(model);
  if (causal) return causal;
  return fail(std::move(causal).error());
}

}  // namespace

Solution solve_steady_with_lowered(const Flat& input, const Flat& model) {
  (void)input;
  return solve_lowered(model, std::nullopt);
}

Solution solve_steady(const Flat& flat) {
  std::optional<Flat> lowered;
  steady_fns::RowFacts facts;
  {
    prof::Stage stage("solve/lower");
    // The walk that looks for derivatives looks for homotopy calls too:
    // rows without derivatives are solved as they stand.
    facts = steady_fns::row_facts(flat);
    if (facts.deriv) {
      auto l = kivo_structure::lowering::lower_impl(flat);
      if (!l) return err(structure(kivo_structure::lowering::to_text(l.error())));
      lowered.emplace(std::move(l->flat));
    }
  }
  if (lowered) return solve_lowered(*lowered, std::nullopt);
  return solve_lowered(flat, facts.homotopy);
}

Result<std::pair<std::vector<double>, SolveStats>, SolveError> solve_steady_with_stats(const Flat& flat) {
  stats::reset_solve_stats();
  auto r = solve_steady(flat);
  if (!r) return err(std::move(r).error());
  return std::pair<std::vector<double>, SolveStats>(std::move(*r), stats::last_solve_stats());
}

}  // namespace kivo_solve::solve::steady
