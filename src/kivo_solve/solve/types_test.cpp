/*
 * Checks the error and statistics types of the solver through what a caller can observe. A table
 * pairs error values with their exact user-facing text, and separate tests cover the debug form
 * and the filling in of row names on a non-finite residual. The last test follows the per-thread
 * solve statistics through reset, accumulation, saturation and a second thread. That test shares
 * one thread-local cell with whatever else runs on its thread, so it resets the cell before and
 * after use.
 */
#include "kivo_solve/solve/types.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "kivo_solve/solve/stats.hpp"

namespace kivo_solve::solve::types {
namespace {

using E = SolveError;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The strings are compared in full, so a change of wording, punctuation or number precision in an
// error message has to be made here too.
TEST(SolveErrorText, EveryVariant) {
  // Closes the three skipped-events messages, after the count and the optional name list.
  const std::string retry = " — retry with a smaller step (--steps), or drop the events";
  // Ends in an open "skip " so that each case can append its own count. The numbers come from the
  // case's 0.5 and 0.001 and from nf below. Exponents carry neither padding nor a plus sign:
  // 1.5e-7 reads 1.500e-7, not 1.500e-07.
  const std::string skips_head =
      "implicit DAE step did not converge at t=0.5 s (dt=0.001 s; Newton m=4, budget 20 iters, |F| 1.500e-7 → "
      "0.000e0) — refusing the explicit fallback: explicit fallback would silently skip ";
  const NewtonFail nf{4, 20, 1.5e-7, 0.0};
  // The leading parenthesis closes the one opened before the f[...] list, so a row name can still
  // be placed between the list and this tail.
  const std::string nonfinite_tail =
      ") — this is usually an initial guess on a division by zero (e.g. `n/volume` with `volume` left at 0.0), not "
      "a singular Jacobian; give the offending variable an `initial=` or a type `default=`";
  std::vector<ZenoEventId> alternating;
  // Even positions give id 3 and odd ones id 5, so twelve entries make six hits for each event.
  // Twelve ids are also more than the eight the message lists, which brings out the trailing
  // ellipsis.
  for (int i = 0; i < 12; ++i) alternating.push_back(i % 2 ? ZenoEventId{5, "b"} : ZenoEventId{3, "a"});
  // Exactly eight entries sit on the listing limit: all are printed and no ellipsis follows.
  std::vector<ZenoEventId> eight(8, ZenoEventId{2, "x"});
  // The 12 here is the error's own count, not the length of its hit list; the cases with eight
  // hits and with none print it as well.
  const std::string zeno_head = "Zeno phenomenon at t=1.250000e0: 12 consecutive events within EVENT_TIME_EPS";
  kivo_flat::structure::UnmatchedKind unref = kivo_flat::structure::UnmatchedKind::Unreferenced{};
  // Taken from the library's own function, so the expected message follows that wording instead of
  // repeating it.
  const std::string unref_text = kivo_flat::structure::to_text(unref);

  struct Case {
    SolveError e;
    std::string text;
  };
  // Cases that share a variant differ in one edge. Five skipped events with three names print "+2
  // more", three with three names print no remainder, and an empty name list drops the
  // parentheses. Both infinities print as ±Inf, and an empty or absent row name is left out. An
  // absent event name falls back to the round alone or is omitted. The dense LU errors at the end
  // go through from(), where two of them must yield the same text as the direct variants.
  const std::vector<Case> cases = {
      {E::NotSquare{3, 2}, "not square: 3 equations vs 2 unknowns"},
      {E::UnknownSolver{"rk9", 2},
       "schedule segment 2: unknown solver `rk9` — refusing to run the segment on the default integrator instead "
       "(known: tsit5, dopri5, dp5, rk45, vern7, bs3 (explicit) | esdirk, esdirk4, sdirk, kencarp4, trbdf2, "
       "rodas5p, radau, ida, bdf, be, fbdf, dfbdf, qndf, nonlinear (stiff))"},
      {E::NoConvergence{100, 2e-10, 3, 1.0}, "did not converge (100 iters, |F|=2.000e-10)"},
      {E::NoConvergenceSkipsEvents{0.5, 0.001, 9, 2, {}, nf}, skips_head + "2 events of 9" + retry},
      {E::NoConvergenceSkipsEvents{0.5, 0.001, 9, 5, {"a", "b", "c"}, nf},
       skips_head + "5 events of 9 (a, b, c +2 more)" + retry},
      {E::NoConvergenceSkipsEvents{0.5, 0.001, 9, 3, {"a", "b", "c"}, nf}, skips_head + "3 events of 9 (a, b, c)" + retry},
      {E::Singular{}, "singular Jacobian"},
      {E::NonFiniteResidual{2, {{3, kNaN}, {7, kInf}}, {"", "p.q"}},
       "non-finite residual at iteration 2 (f[3]=NaN, f[7]=±Inf in `p.q`" + nonfinite_tail},
      {E::NonFiniteResidual{0, {{3, kNaN}, {7, -kInf}}, {}},
       "non-finite residual at iteration 0 (f[3]=NaN, f[7]=±Inf" + nonfinite_tail},
      {E::Eval{{kivo_eval::EvalError::Kind::UnknownFunction, "foo"}}, "unknown function 'foo'"},
      {E::JacobianEval{1, 2, "a.b", {kivo_eval::EvalError::Kind::BuiltinDomain, "log of -1"}},
       "symbolic Jacobian entry (row 1, column 2 `a.b`) failed to evaluate: builtin domain error: log of -1"},
      {E::UnsupportedDerivative{}, "unsupported derivative (only `Der(state)` leaves are handled)"},
      {E::EventBudget{1500, 7, std::nullopt}, "event budget exhausted at t=1.500000e3, round=7"},
      {E::EventBudget{1500, 7, "trip"}, "event budget exhausted at t=1.500000e3, event='trip', round=7"},
      {E::TrajectoryBudget{0, 10, 1000001, 1000000},
       "trajectory budget (T-SIM-BUDGET): simulate over the tspan [0, 10] stored 1000001 points, over the limit of "
       "1000000 (`SimBudget::max_points`). The trajectory is held fully in memory and only grows from here — this "
       "is a hard guardrail: the run refuses to continue instead of silently truncating or OOMing. Suggestions: "
       "shorten the `--tspan` window or reduce `--steps` (fewer output points); library callers can thin the "
       "output with `SimBudget::save_every` (store 1 of every k points). Raising the limit buys memory, not "
       "correctness."},
      {E::StepCollapse{2.5, 1e-13, 1e-12, 50},
       "step collapse (T-SIM-BUDGET): at t=2.500000e0 the adaptive step size stayed at/below the floor 1.0e-12 s "
       "for 50 consecutive steps (last h=1.000000e-13) — the model is stiff or chattering at this instant (switch / "
       "ifelse sliding mode). Suggestions: inspect the switching logic near t=2.500000e0, shorten the tspan, or "
       "relax the tolerance target so the adaptive controller can hold a larger step. Without this guardrail the "
       "explicit integrator accepts every sub-floor step and stores each one in memory (unbounded)."},
      {E::Structure{"index too high"}, "structural: index too high"},
      {E::StructurallySingular{}, "pantelides: structurally singular: 0 unmatched unknown(s), 0 redundant equation(s)"},
      {E::StructurallySingular{{{"m.x", unref}}, {"a - b", "a - 2"}},
       "pantelides: structurally singular: 1 unmatched unknown(s), 2 redundant equation(s)\n  unmatched "
       "unknowns:\n    · `m.x` — " +
           unref_text + "\n  redundant equations:\n    · `a - b`\n    · `a - 2`"},
      {E::MnpUnconverged{30, 0.25, 4, "stalled"}, "MNCP Patrinos miss-tol failed: stalled (30 iters, |F|=2.500e-1, 4 pairs)"},
      {E::EventGuardNonFinite{0.0, std::nullopt},
       "event guard non-finite at t=0.000000e0 — residual evaluated to NaN or ±Inf; check the condition expression"},
      {E::EventGuardNonFinite{0.0, "trip"},
       "event guard non-finite at t=0.000000e0, event='trip' — residual evaluated to NaN or ±Inf; check the "
       "condition expression"},
      {E::Zeno{1.25, 12, alternating},
       zeno_head + "; chattering events: #3 'a' (6 hits), #5 'b' (6 hits); last hits: 3,5,3,5,3,5,3,5,…"},
      {E::Zeno{1.25, 12, eight}, zeno_head + "; chattering event: #2 'x' (8 hits); last hits: 2,2,2,2,2,2,2,2"},
      {E::Zeno{1.25, 12, {}}, zeno_head + "; last hits: "},
      {SolveError::from(kivo_numeric::dense_lu::DenseLuError(kivo_numeric::dense_lu::NonFinite{4})),
       "structural: dense LU: non-finite pivot at column 4 (a NaN or Inf entered the Jacobian)"},
      {SolveError::from(kivo_numeric::dense_lu::DenseLuError(kivo_numeric::dense_lu::NotSquare{3, 2})),
       "not square: 3 equations vs 2 unknowns"},
      {SolveError::from(kivo_numeric::dense_lu::DenseLuError(kivo_numeric::dense_lu::Singular{})), "singular Jacobian"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Reports the index of the failing case, since the two checks below are the same lines for
    // every entry.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].e.text(), cases[i].text);
    // The formatter must agree with text(), so logging an error and asking for its text give the
    // same message.
    EXPECT_EQ(fmt::format("{}", cases[i].e), cases[i].text);
  }
}

TEST(SolveErrorDebug, NamedFieldsOneValueAndBare) {
  // Quotes inside a string value are escaped in the debug form.
  EXPECT_EQ(SolveError(E::Structure{"a \"b\""}).debug(), "Structure(\"a \\\"b\\\"\")");
  EXPECT_EQ(SolveError(E::NotSquare{3, 2}).debug(), "NotSquare { eqs: 3, unknowns: 2 }");
  EXPECT_EQ(SolveError(E::Singular{}).debug(), "Singular");
  // The debug form shows m and f0, which the text of this variant leaves out. A whole double keeps
  // its decimal part, 2.0, so it differs from an integer field such as iters.
  EXPECT_EQ(SolveError(E::NoConvergence{100, 2, 3, kNaN}).debug(),
            "NoConvergence { iters: 100, residual: 2.0, m: 3, f0: NaN }");
  EXPECT_EQ(SolveError(E::EventBudget{1, 2, "x"}).debug(), "EventBudget { t: 1.0, round: 2, event: Some(\"x\") }");
}

TEST(SolveErrorRowNames, CollapsesCutsAndKeepsExistingNames) {
  const std::string long_name(250, 'x');
  const std::string exact(200, 'y');
  SolveError e = E::NonFiniteResidual{1, {{0, kNaN}, {1, kNaN}, {2, kNaN}, {3, kNaN}}, {}};
  // The call consumes the error it is made on, so the result is assigned back. The callback
  // receives the row position stored in each entry, here 0 to 3.
  e = std::move(e).with_row_names([&](uint64_t pos) -> std::optional<std::string> {
    switch (pos) {
      case 0: return long_name;
      // Runs of blanks and line breaks shrink to one space and the trailing blank goes, giving "a
      // + b".
      case 1: return std::string("a  +\n b ");
      case 2: return exact;
      // A row without a name still gets an empty entry, which keeps names aligned with the rows.
      default: return std::nullopt;
    }
  });
  const auto* nf = e.get_if<E::NonFiniteResidual>();
  // Stops the test here on a wrong variant, before the pointer is dereferenced.
  ASSERT_NE(nf, nullptr);
  ASSERT_EQ(nf->names.size(), 4u);
  EXPECT_EQ(nf->names[0], std::string(200, 'x') + "…");
  EXPECT_EQ(nf->names[1], "a + b");
  EXPECT_EQ(nf->names[2], exact);
  EXPECT_EQ(nf->names[3], "");
  // Characters, not bytes: 201 two-byte characters are cut after 200.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "é";
  SolveError w = E::NonFiniteResidual{1, {{0, kNaN}}, {}};
  w = std::move(w).with_row_names([&](uint64_t) -> std::optional<std::string> { return wide; });
  // Two hundred characters of two bytes each are 400 bytes; a cut at 200 bytes would keep only
  // half of them.
  EXPECT_EQ(w.get_if<E::NonFiniteResidual>()->names[0], wide.substr(0, 400) + "…");
  // Already named, or another variant: unchanged.
  SolveError named = E::NonFiniteResidual{1, {{0, kNaN}}, {"keep"}};
  named = std::move(named).with_row_names([](uint64_t) -> std::optional<std::string> { return "other"; });
  EXPECT_EQ(named.get_if<E::NonFiniteResidual>()->names[0], "keep");
  SolveError s = E::Singular{};
  s = std::move(s).with_row_names([](uint64_t) -> std::optional<std::string> { return "x"; });
  EXPECT_TRUE(s.is<E::Singular>());
}

TEST(SolveStats, RecordsResetsAndSaturates) {
  stats::reset_solve_stats();
  auto s = stats::last_solve_stats();
  // NaN marks that nothing was recorded yet. It compares unequal to itself, so an equality check
  // could not pass.
  EXPECT_TRUE(std::isnan(s.residual));
  EXPECT_TRUE(std::isnan(s.tol));
  EXPECT_EQ(s.iters, 0u);
  stats::record(3, 1e-3, 1e-8);
  // Iterations add up over records, 3 + 4 = 7, while residual and tolerance are replaced by the
  // latest pair.
  stats::record(4, 1e-11, 1e-10);
  s = stats::last_solve_stats();
  EXPECT_EQ(s.iters, 7u);
  EXPECT_EQ(s.residual, 1e-11);
  EXPECT_EQ(s.tol, 1e-10);
  // With 7 already counted, the sum passes the 32-bit maximum by 5 and would wrap to 4; the
  // counter must stay at the maximum.
  stats::record(std::numeric_limits<uint32_t>::max() - 2, 0, 0);
  EXPECT_EQ(stats::last_solve_stats().iters, std::numeric_limits<uint32_t>::max());
  // Another thread starts from its own empty cell.
  uint32_t other = 1;
  // The variable starts at 1, so reading 0 afterwards proves that the thread wrote it. Joining at
  // once orders that write before the check.
  std::thread([&] { other = stats::last_solve_stats().iters; }).join();
  EXPECT_EQ(other, 0u);
  stats::reset_solve_stats();
}

}  // namespace
}  // namespace kivo_solve::solve::types
