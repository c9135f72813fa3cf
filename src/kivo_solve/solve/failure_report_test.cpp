/*
 * Pins the exact text of the diagnostics for a failed solve: the hint per error variant, the table
 * of start values, the residual rows, and the report print_failure assembles from them. The first
 * three are compared as returned values, the report as lines captured from the sink. Apart from
 * the hint test, the tests build a small Flat by hand, and the value vectors follow the order in
 * which its variables are declared. Whole strings are compared, so a change in padding or number
 * format fails here.
 */
#include "kivo_solve/solve/failure_report.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_solve/solve/steady_test_support.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::failure_report {
namespace {

using namespace kivo_structure::test_support;
using Lines = std::vector<std::string>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using steady_test_support::EnvVar;

const std::string kHeader = "[init] slot                     consistent-init        after D=0 reeval";

TEST(FailureHint, ChosenByVariant) {
  // Shared by three variants; the payloads given below, such as 2 and 3, do not appear in the
  // expected hint.
  const std::string structural = "next: kivo inspect (DOF row / I18 missing-equation list / W-MISSING-ODE)";
  const std::vector<std::pair<SolveError, std::string>> cases = {
      {SolveError::NotSquare{2, 3}, structural},
      {SolveError::Structure{"x"}, structural},
      {SolveError::StructurallySingular{}, structural},
      {SolveError::NoConvergence{},
       "next: kivo inspect (well-posed / DOF row) + KIVO_JAC_CHECK=1; a closer initial guess (initial= / type "
       "default=) often fixes it"},
      {SolveError::Eval{}, "next: KIVO_CAUSAL_DUMP=1 (per-evaluation value table with NON-FINITE markers)"},
      {SolveError::UnsupportedDerivative{},
       "next: only Der(state) leaves are supported - check the derivative form in the equations"},
  };
  for (const auto& [e, hint] : cases) EXPECT_EQ(failure_hint(e), hint) << e.debug();
}

TEST(InitTable, ListsOnlyChangedOrNonFiniteRows) {
  EXPECT_EQ(kHeader.size(), 71u);
  Flat f;
  var(f, "same");
  var(f, "pump.speed");
  var(f, "nan_both");
  var(f, "goes_inf");
  var(f, "a_name_longer_than_twenty_four");
  // Compared slot by slot with the next vector: "same" is 1.0 in both and drops out, while one
  // non-finite side is enough to mark "goes_inf".
  const std::vector<double> a = {1.0, 2.0, kNaN, 1.0, 0.5};
  const std::vector<double> b = {1.0, 2.5, kNaN, -kInf, -0.25};
  // Names pad to 24 characters but are not cut: the last one has 30, so its values sit six places
  // further right.
  EXPECT_EQ(init_table(f, a, b),
            (Lines{kHeader,
                   "[init]   pump.speed                    2.000000000e0       2.500000000e0",
                   "[init]   nan_both                                NaN                 NaN   <== NON-FINITE",
                   "[init]   goes_inf                      1.000000000e0                -inf   <== NON-FINITE",
                   "[init]   a_name_longer_than_twenty_four     5.000000000e-1     -2.500000000e-1"}));
  EXPECT_EQ(init_table(f, a, a).size(), 2u);  // only the NaN row differs from itself
  EXPECT_EQ(init_table(f, b, b).size(), 3u);  // NaN and the infinite second value
  const std::vector<double> plain = {1, 2, 3, 4, 5};
  // With no row to list, the header is still returned, so the sizes above count it too: 2 is the
  // header and one row.
  EXPECT_EQ(init_table(f, plain, plain), Lines{kHeader});
}

TEST(ResidualLines, CutsLongRowsAndTerms) {
  Flat f;
  RExpr sum = C(1.0);
  for (int k = 0; k < 12; ++k) sum = RExpr::add(std::move(sum), S(var(f, fmt::format("unknown_number_{:02}", k))));
  // At all zeros the sum leaves its constant, 1, and the second row gives 0 - 0.5 = -0.5.
  f.eqs = {sum, eq(S(f.vars[0].sym), C(0.5))};
  const std::vector<double> x(12, 0.0);
  const std::string text = sum.render(f.symbols);
  // Below 200 characters the expected cut and its "..." would not apply, so the test stops here
  // rather than compare a wrong string.
  ASSERT_GT(text.size(), 200u);
  std::string terms;
  // Eight of the twelve unknowns are expected, and unlike the row's text their list ends without
  // an ellipsis.
  for (int k = 0; k < 8; ++k) terms += fmt::format("{}unknown_number_{:02}=0.000000e0", k ? ", " : "", k);
  EXPECT_EQ(residual_lines(f, x, 8),
            (Lines{"[resid] top initial residuals (steady D=0, at the starting row):",
                   "[resid]   f[0] =     1.000000e0 : " + text.substr(0, 200) + "...   (" + terms + ")",
                   "[resid]   f[1] =   -5.000000e-1 : (unknown_number_00 - 0.5)   (unknown_number_00=0.000000e0)"}));
  // The last argument limits the rows, not the lines: 1 gives the title and one of the two rows.
  EXPECT_EQ(residual_lines(f, x, 1).size(), 2u);
}

// y = 1 / x with x starting at 0: one infinite row at the start values.
struct Reciprocal {
  Flat f;
  Reciprocal() {
    SymId x = var(f, "x", VarRole::Algebraic, 0.0);
    SymId y = var(f, "y", VarRole::Algebraic, 2.0);
    // At the start values the rows give 2 - 1/0 = -inf and 0 - 4 = -4; both vanish at x = 4, y =
    // 0.25.
    f.eqs = {eq(S(y), RExpr::div(C(1.0), S(x))), eq(S(x), C(4.0))};
  }
};

TEST(PrintFailure, SteadyFailureShowsResidualsAtStartValues) {
  Reciprocal m;
  kivo_core::sink::Capture cap;
  // Without start rows the residuals are taken at the variables' declared start values, and no
  // init table is printed.
  print_failure("solve", SolveError::NoConvergence{100, 1.5, 2, 3.0}, std::nullopt, m.f);
  const Lines lines = cap.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[diag] solve failed: " + SolveError(SolveError::NoConvergence{100, 1.5, 2, 3.0}).text());
  EXPECT_EQ(lines[1], "[resid] top initial residuals (steady D=0, at the starting row):");
  EXPECT_EQ(lines[2], "[resid]   f[0] =           -inf : (y - (1 / x))   (x=0.000000e0, y=2.000000e0)");
  EXPECT_EQ(lines[3], "[resid]   f[1] =    -4.000000e0 : (x - 4)   (x=0.000000e0)");
  EXPECT_EQ(lines[4], "[diag] " + failure_hint(SolveError::NoConvergence{}));
}

TEST(PrintFailure, StartRowsShowTheInitTableUnlessTheDumpPrintsIt) {
  Reciprocal m;
  const std::vector<double> consistent = {0.0, 2.0};
  // The solution of the model, unlike the row before it, so the zero residual expected below shows
  // that residuals are taken at this second row.
  const std::vector<double> after = {4.0, 0.25};
  // Each run has a capture of its own, so the second result holds none of the first run's lines.
  const auto run = [&] {
    kivo_core::sink::Capture cap;
    print_failure("simulate", SolveError::Singular{}, StartRows{consistent, after}, m.f);
    return cap.lines();
  };
  const Lines shown = run();
  // One failure line, the table's header with two changed rows, the residual title with two rows,
  // and the hint.
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown[0], "[diag] simulate failed: " + SolveError(SolveError::Singular{}).text());
  EXPECT_EQ(shown[1], kHeader);
  EXPECT_EQ(shown[2], "[init]   x                             0.000000000e0       4.000000000e0");
  EXPECT_EQ(shown[4], "[resid] top initial residuals (steady D=0, at the starting row):");
  EXPECT_EQ(shown[5], "[resid]   f[0] =     0.000000e0 : (y - (1 / x))   (x=4.000000e0, y=2.500000e-1)");
  EXPECT_EQ(shown[7], "[diag] " + failure_hint(SolveError::Singular{}));

  // Set only after the first run, which needs the table printed. The table's three lines then go,
  // 8 - 3 = 5, and the residual title moves from index 4 to 1.
  EnvVar dump("KIVO_CAUSAL_DUMP", "");
  const Lines hidden = run();
  ASSERT_EQ(hidden.size(), 5u);
  EXPECT_EQ(hidden[1], shown[4]);
}

}  // namespace
}  // namespace kivo_solve::solve::failure_report
