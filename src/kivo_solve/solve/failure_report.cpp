/*
 * Turns a solver error and the model it arose on into diagnostic lines. print_failure drives the
 * rest: it writes the error text, the start values that moved, the worst residual rows and finally
 * the hint. The table and line builders return strings and write nothing themselves, so they can
 * be used apart from the sink. Rows of values are matched to unknowns by position in flat.vars, so
 * the spans passed in must follow that order.
 */
#include "kivo_solve/solve/failure_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_solve/solve/residual_diag.hpp"

namespace kivo_solve::solve::failure_report {

namespace {

using kivo_core::Sci;

// Shared by the three error kinds that concern the shape of the equation system: NotSquare,
// Structure and StructurallySingular.
constexpr const char* kStructureHint = "next: kivo inspect (DOF row / I18 missing-equation list / W-MISSING-ODE)";

// Merges the call operators of several lambdas into one visitor, and std::visit then picks by the
// type of the stored alternative. failure_hint passes no catch-all lambda, so a new error kind
// does not compile until it is given a hint.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A fixed ASCII set, independent of the locale. Bytes of multi-byte UTF-8 characters match none of
// these, and negative char values are harmless here, unlike with std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every run of white space as one blank; more than 200 characters (not
// bytes) cut to the first 200 and "...".
std::string expression_text(std::string_view raw) {
  // The first white-space character of a run writes the blank and the rest are dropped, so "a",
  // line feed, tab, "b" becomes "a b". Runs at either end also leave one blank; nothing is
  // trimmed.
  std::string out;
  out.reserve(raw.size());
  bool in_space = false;
  for (char c : raw) {
    if (is_space(c)) {
      if (!in_space) out += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    out += c;
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: of the two bytes C3 A9
    // only C3 counts. The cut falls where character 201 begins, so no character is split, and a
    // text of exactly 200 characters comes back whole.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars == 200) return out.substr(0, i) + "...";
    ++chars;
  }
  return out;
}

}  // namespace

// The choice rests on the error's kind alone; values it carries, such as times or counts, are not
// read, since print_failure writes the error text separately.
std::string failure_hint(const SolveError& error) {
  using E = SolveError;
  // std::visit needs one common result type, hence the explicit std::string on each lambda,
  // including those that return the shared constant.
  return std::visit(
      Overloaded{
          [](const E::NotSquare&) -> std::string { return kStructureHint; },
          [](const E::UnknownSolver&) -> std::string {
            return "next: the segment's solver=\"…\" names an integrator this build does not have — fix the "
                   "spelling or drop the attribute to run the segment on the default integrator; the run stops "
                   "instead of substituting one";
          },
          [](const E::NoConvergence&) -> std::string {
            return "next: kivo inspect (well-posed / DOF row) + KIVO_JAC_CHECK=1; a closer initial guess (initial= "
                   "/ type default=) often fixes it";
          },
          [](const E::NoConvergenceSkipsEvents&) -> std::string {
            return "next: the implicit step ran out of Newton budget at this dt, and the explicit fallback is "
                   "event-blind — re-run with a smaller step (--steps). There is no safe automatic fallback here: "
                   "returning a trajectory with no events fired would silently change what the model does, so the "
                   "run stops instead";
          },
          [](const E::Singular&) -> std::string {
            return "next: 'singular Jacobian' is usually an initial-value/domain issue, not a truly singular matrix "
                   "(A1-6 fractional-exponent negative base, A2-2 state init exactly 0.0) - check the [init] table "
                   "above, then KIVO_JAC_CHECK=1";
          },
          [](const E::NonFiniteResidual&) -> std::string {
            return "next: an initial guess on a division by zero or an engine init gap (gaps-triage B#74 family) - "
                   "re-run with KIVO_CAUSAL_DUMP=1 for the full [init]/[env] dump, and KIVO_JAC_CHECK=1 to rule out "
                   "a truly singular Jacobian";
          },
          [](const E::Eval&) -> std::string {
            return "next: KIVO_CAUSAL_DUMP=1 (per-evaluation value table with NON-FINITE markers)";
          },
          [](const E::JacobianEval&) -> std::string {
            return "next: a symbolic-Jacobian entry could not be evaluated — the error names the matrix row/column "
                   "and the model symbol; fix that term (unknown function / unsupported node) or run with "
                   "KIVO_JAC_CHECK=1";
          },
          [](const E::UnsupportedDerivative&) -> std::string {
            return "next: only Der(state) leaves are supported - check the derivative form in the equations";
          },
          [](const E::EventBudget&) -> std::string {
            return "next: an event is stuck at its root (chatter) - inspect the event condition near the trigger "
                   "instant; the error carries the trigger instant, the offending event label, and the iteration "
                   "round for pinpointing";
          },
          [](const E::TrajectoryBudget&) -> std::string {
            return "next: the trajectory hit its storage budget (SimBudget::max_points) — the error names the "
                   "tspan; shorten --tspan or reduce --steps (fewer output points), or thin the output with "
                   "SimBudget::save_every (library callers). Do not raise the limit to absorb a stiff/chattering "
                   "model — fix the model or the tolerances";
          },
          [](const E::StepCollapse&) -> std::string {
            return "next: the adaptive step stayed at/below the floor for consecutive accepted steps — the model is "
                   "stiff or chattering at the named instant; inspect the switching logic (ifelse / event guards) "
                   "near that t, or relax the tolerance target so a larger step is acceptable; without this "
                   "guardrail the integrator accepts sub-floor steps forever and stores every one in memory";
          },
          [](const E::Structure&) -> std::string { return kStructureHint; },
          [](const E::StructurallySingular&) -> std::string { return kStructureHint; },
          [](const E::MnpUnconverged&) -> std::string {
            return "next: the complementarity (LCP/MNCP) pass failed - check the complementarity-pair inits; kivo "
                   "inspect for the DOF";
          },
          [](const E::EventGuardNonFinite&) -> std::string {
            return "next: a continuous-event guard evaluated to NaN or ±Inf — check the condition expression for a "
                   "division-by-zero or log of a non-positive value near the trigger instant; KIVO_CAUSAL_DUMP=1 "
                   "shows the per-evaluation value table";
          },
          [](const E::Zeno&) -> std::string {
            return "next: Zeno chattering — consecutive events are firing within EVENT_TIME_EPS of each other; "
                   "inspect the event condition for a discrete loop or a guard that fires immediately after its own "
                   "reset action";
          },
      },
      error.v);
}

std::vector<std::string> init_table(const Flat& flat, std::span<const double> consistent,
                                    std::span<const double> after) {
  std::vector<std::string> out;
  out.push_back(fmt::format("[init] slot{:21}consistent-init{:8}after D=0 reeval", "", ""));
  // The shortest of the three lengths bounds the loop, so a short or empty vector shortens the
  // table instead of being read past its end.
  const std::size_t n = std::min({flat.vars.size(), consistent.size(), after.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const double a = consistent[i];
    const double b = after[i];
    // NaN never equals itself, so a NaN in either column lists the row.
    if (a == b && !std::isinf(b)) continue;
    // An unchanged finite value was skipped above, while an infinity found in both columns is
    // listed. The marker looks at the second column only: NaN followed by 1.0 gives a row without
    // it, and 1.0 followed by NaN gives a row with it.
    out.push_back(fmt::format("[init]   {:<24} {:>18}  {:>18}{}", flat.symbols.dotted(flat.vars[i].sym), Sci{a, 9},
                              Sci{b, 9}, std::isfinite(b) ? "" : "   <== NON-FINITE"));
  }
  return out;
}

// The header is written even when the report has no rows. Row order is taken over from the report
// as it stands.
std::vector<std::string> residual_lines(const Flat& flat, std::span<const double> x, uint64_t n) {
  std::vector<std::string> out;
  out.push_back("[resid] top initial residuals (steady D=0, at the starting row):");
  for (const auto& d : residual_diag::initial_residual_report_at(flat, x, n)) {
    std::string terms;
    // At most eight terms are shown so that a long equation stays readable; further ones are left
    // out without a mark.
    const std::size_t shown = std::min<std::size_t>(d.terms.size(), 8);
    for (std::size_t k = 0; k < shown; ++k) {
      if (k > 0) terms += ", ";
      terms += d.terms[k].first;
      terms += '=';
      kivo_core::append_sci(terms, d.terms[k].second, 6);
    }
    out.push_back(fmt::format("[resid]   f[{}] = {:>14} : {}   ({})", d.eq_index, Sci{d.residual, 6},
                              expression_text(d.expr), terms));
  }
  return out;
}

void print_failure(std::string_view label, const SolveError& error, std::optional<StartRows> start_rows,
                   const Flat& flat) {
  // Held until the function returns, so building the tables falls within this profiling stage as
  // well as writing them.
  kivo_core::profile::Stage stage("solve/diagnose");
  kivo_core::sink::linef("[diag] {} failed: {}", label, error.text());
  if (start_rows) {
    // Only the presence of the variable matters: setting it to 0 also leaves out the table. The
    // residual lines below are written either way.
    if (std::getenv("KIVO_CAUSAL_DUMP") == nullptr)
      for (const auto& l : init_table(flat, start_rows->first, start_rows->second)) kivo_core::sink::line(l);
    // Residuals are taken at the second row, the values after the re-evaluation. Both rows are
    // spans, so the caller's vectors must stay alive during this call.
    for (const auto& l : residual_lines(flat, start_rows->second, 8)) kivo_core::sink::line(l);
  } else {
    // With no start rows there is nothing to compare, so the init table is left out and the
    // residuals use the declared start values, one per unknown in flat.vars order.
    std::vector<double> starts;
    starts.reserve(flat.vars.size());
    for (const auto& v : flat.vars) starts.push_back(v.start);
    for (const auto& l : residual_lines(flat, starts, 8)) kivo_core::sink::line(l);
  }
  // Comes last because some hints point back to what was printed before, such as the [init] table
  // "above".
  kivo_core::sink::linef("[diag] {}", failure_hint(error));
}

}  // namespace kivo_solve::solve::failure_report
