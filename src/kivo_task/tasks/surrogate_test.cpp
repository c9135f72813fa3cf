/*
 * Checks the surrogate task from its random generator up to the full runner. The lower tests pin
 * the generator's words, the design's exact doubles and the order of the monomials, on which the
 * coefficient positions in the later tests rest. The runner tests start from two valid tasks, one
 * with inline samples and one with a sampled design, and change single fields. Models are small
 * enough that the expected coefficients are known by hand.
 */
#include "kivo_task/tasks/surrogate.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::surrogate {
namespace {

// Three draws from one state check both the output mixing and the update of the state between
// calls. Every seeded design depends on these words.
TEST(LatinHypercube, DrawsOfTheGenerator) {
  uint64_t state = 0;
  EXPECT_EQ(splitmix64(state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64(state), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(splitmix64(state), 0x06C45D188009454FULL);
}

// Compared with exact equality on purpose, since a change in rounding or draw order should show up
// here. The first column falls in quarters 2, 0, 1, 3 of [0, 1] and the second in quarters 1, 0,
// 3, 2 of [10, 20].
TEST(LatinHypercube, TheDefaultSeedsFourPointDesignBitForBit) {
  const auto design = lhs_design({{0, 1}, {10, 20}}, 4, kDefaultSeed);
  const std::vector<std::vector<double>> want = {{0.7253783677627287, 12.80889390814685},
                                                 {0.0820462903017401, 10.671074412274633},
                                                 {0.39888549524206585, 18.484163720266057},
                                                 {0.9802379252095305, 16.041307885389866}};
  EXPECT_EQ(design, want);
  // A second call gives the same design because the generator state is local to the call and
  // starts again from the seed.
  EXPECT_EQ(lhs_design({{0, 1}, {10, 20}}, 4, kDefaultSeed), design);
}

TEST(LatinHypercube, OnePointPerStratumAndEdgeSizes) {
  const auto design = lhs_design({{-1, 1}, {0, 3}, {5, 6}}, 50, 42);
  ASSERT_EQ(design.size(), 50u);
  const std::vector<std::pair<double, double>> bounds = {{-1, 1}, {0, 3}, {5, 6}};
  for (size_t d = 0; d < 3; ++d) {
    std::vector<int> hits(50, 0);
    for (const auto& row : design) {
      // Maps a value back to its stratum: over [-1, 1] a stratum is 0.04 wide, so the value 0.5
      // lies at 1.5 / 0.04 = 37.5 and counts for stratum 37.
      const double w = (bounds[d].second - bounds[d].first) / 50.0;
      ++hits[static_cast<size_t>(std::floor((row[d] - bounds[d].first) / w))];
    }
    // With 50 points and 50 strata, all counts being 1 means that no stratum is empty and none is
    // hit twice.
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 50) << "input " << d;
  }
  // One point: no shuffle draw, so the first draw is its offset.
  uint64_t state = 9;
  const double u = static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;
  EXPECT_EQ(lhs_design({{2, 4}}, 1, 9), (std::vector<std::vector<double>>{{u * 2 + 2}}));
  // No points or no inputs yields an empty design, not rows without entries.
  EXPECT_TRUE(lhs_design({{0, 1}}, 0, 1).empty());
  EXPECT_TRUE(lhs_design({}, 5, 1).empty());
}

// Prints each monomial as its tuple of exponents, so that (0,1) stands for the second input to the
// first power. A failing comparison then shows the whole order at once.
std::string basis_text(uint32_t inputs, uint32_t degree) {
  std::vector<std::string> out;
  for (const auto& e : monomials(inputs, degree)) out.push_back(fmt::format("({})", fmt::join(e, ",")));
  return fmt::format("{}", fmt::join(out, " "));
}

// Monomials are sorted by total degree, and within one degree by their exponents from left to
// right, so (0,2) comes before (1,1) and (2,0). Stored coefficients have meaning only in this
// order.
TEST(PolynomialBasis, Orders) {
  EXPECT_EQ(basis_text(2, 2), "(0,0) (0,1) (1,0) (0,2) (1,1) (2,0)");
  EXPECT_EQ(basis_text(1, 3), "(0) (1) (2) (3)");
  EXPECT_EQ(basis_text(3, 1), "(0,0,0) (0,0,1) (0,1,0) (1,0,0)");
  EXPECT_EQ(basis_text(3, 2), "(0,0,0) (0,0,1) (0,1,0) (1,0,0) (0,0,2) (0,1,1) (0,2,0) (1,0,1) (1,1,0) (2,0,0)");
  // The size is the binomial of inputs + degree over degree, here 6 over 3 = 20.
  EXPECT_EQ(monomials(3, 3).size(), 20u);
  EXPECT_EQ(basis_text(4, 0), "(0,0,0,0)");
  // With no inputs, only the constant remains, as a single empty tuple, whatever the degree.
  EXPECT_EQ(basis_text(0, 5), "()");
}

// y = 2 p + q at steady state.
constexpr std::string_view kPlane = R"(
  <modelTypes><modelType name="P">
    <parameters><parameter name="p" default="0.5"/><parameter name="q" default="15"/></parameters>
    <variables><variable name="y"/></variables>
    <equations><equation>y = 2 * p + q</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="P"/></instances></system></systems>)";

// The model is flattened on first use and then shared by the tests. Sharing works because the
// design code sets parameters on copies.
const Flat& plane() {
  static const Flat f = testing::flattened(kPlane, "S");
  return f;
}

// A valid task whose five samples lie exactly on a plane, so a fit of degree 1 can reproduce them.
// The last one checks as 1 + 2*2 + 3*3 = 14.
Task inline_task() {
  Task t;
  t.name = "sur";
  t.kind = TaskKind::Surrogate;
  t.surrogate = kivo_syntax::tasks::SurrogateSettings{"lsq", 1};
  // y = 1 + 2 x1 + 3 x2.
  t.samples = kivo_syntax::tasks::SampleTable{{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 3}}, {{1}, {3}, {4}, {6}, {14}}};
  return t;
}

// A valid sampled task without a time span, so each point goes through the steady solver. Four
// points are one more than the three coefficients of a plane in two inputs.
Task doe_task() {
  Task t;
  t.name = "sur";
  t.kind = TaskKind::Surrogate;
  t.surrogate = kivo_syntax::tasks::SurrogateSettings{"lsq", 1};
  t.sampling_size = 4;
  t.decisions = {{"m.p", {}, 0.0, 1.0}, {"m.q", {}, 10.0, 20.0}};
  t.outputs = {"m.y"};
  t.output_weights = {std::nullopt};
  return t;
}

// Inline tasks are bound to the plane model too, but their samples are used without solving it.
kivo_core::Result<SurrogateResult, TaskError> run(const Task& t, std::optional<size_t> jobs = std::nullopt) {
  static const std::string system = "S";
  return run_surrogate_with_threads(BoundTask{t, plane(), system}, jobs);
}

// Returns void because the fatal assertions of GoogleTest require it; a failure in here leaves
// this helper, not the test that called it. The size is asserted before the loop indexes the
// result.
void expect_coeffs(const kivo_core::Result<SurrogateResult, TaskError>& r, const std::vector<double>& want,
                   double tol) {
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->coeffs.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(r->coeffs[k], want[k], tol) << "coefficient " << k;
}

TEST(SurrogateTask, InlineSamplesFitInBasisOrder) {
  auto r = run(inline_task());
  // Constant, x2, x1.
  expect_coeffs(r, {1, 3, 2}, 1e-9);
  EXPECT_EQ(r->degree, 1u);
  EXPECT_NEAR(r->r2, 1.0, 1e-12);
}

TEST(SurrogateTask, DesignOfExperimentsOnTheSteadyModel) {
  auto one = run(doe_task(), 1);
  // Constant, q, p of y = 2 p + q.
  expect_coeffs(one, {0, 1, 2}, 1e-8);
  // Eight workers must give the very same coefficients as one, bit for bit, so results have to be
  // collected by sample index and not by finishing time.
  auto eight = run(doe_task(), 8);
  ASSERT_TRUE(eight.ok()) << eight.error().text();
  EXPECT_EQ(one->coeffs, eight->coeffs);
  Task seeded = doe_task();
  // The blanks and the plus sign are there to exercise the trimming and the optional sign in the
  // seed parser.
  seeded.hyper_params = {{"seed", " +77 "}};
  expect_coeffs(run(seeded), {0, 1, 2}, 1e-8);
}

TEST(SurrogateTask, DesignPointsBySimulationAndTheirFailures) {
  // x' = p - x from 0 over [0, 2], y = log(p): the final x is p (1 - e^-2),
  // and y fails for p <= 0.
  static const Flat lag = testing::flattened(R"(
  <modelTypes><modelType name="G">
    <parameters><parameter name="p" default="1"/></parameters>
    <variables><variable name="x" role="state" initial="0"/><variable name="y"/></variables>
    <equations><equation>Der(x) = p - x</equation><equation>y = log(p)</equation></equations>
  </modelType></modelTypes>
  <systems><system name="Lag"><instances><instance name="m" type="G"/></instances></system></systems>)",
                                             "Lag");
  const std::string system = "Lag";
  Task t = doe_task();
  // The range stays above zero, so log(p) is defined at every design point and only the fit is
  // under test.
  t.decisions = {{"m.p", {}, 1.0, 2.0}};
  t.outputs = {"m.x"};
  t.tspan = kivo_syntax::tasks::TimeSpan{0.0, 2.0};
  auto r = run_surrogate_with_threads(BoundTask{t, lag, system}, 1);
  // Constant, p; the integrator's error stays far below the tolerance.
  expect_coeffs(r, {0, 1 - std::exp(-2.0)}, 1e-3);
  // Over [-1, 1] the default seed's four points lie at 0.45, -0.84, -0.20
  // and 0.96: points 1 and 2 fail, point 1 is reported.
  t.decisions = {{"m.p", {}, -1.0, 1.0}};
  // With several workers point 2 may fail before point 1 does, yet the lowest failing index must
  // be the one reported.
  for (const size_t jobs : {1u, 8u}) {
    SCOPED_TRACE(jobs);
    auto bad = run_surrogate_with_threads(BoundTask{t, lag, system}, jobs);
    ASSERT_FALSE(bad.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The solver's own text after the prefix is left open.
    EXPECT_EQ(bad.error().text().rfind("compute-task 'sur' (kind=surrogate): <sampling> is invalid — DOE sample[1] "
                                       "simulate failed: ",
                                       0),
              0u)
        << bad.error().text();
  }
}

// Each case breaks one thing in a valid task and compares the complete message, which also shows
// which check comes first. The named csv files are never opened, because those cases are refused
// earlier. The basis limit case counts 5002 * 5001 / 2 = 12507501 monomials.
TEST(SurrogateTask, RefusalsInOrder) {
  struct Case {
    std::string label;
    Task t;
    std::string want;
  };
  const std::string head = "compute-task 'sur' (kind=surrogate): ";
  // Takes the task by value and returns the changed one, so the cases cannot affect each other.
  auto edit = [](Task t, auto f) {
    f(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"no surrogate element", edit(inline_task(), [](Task& t) { t.surrogate.reset(); }),
       "required <surrogate> is missing"},
      {"degree 0", edit(inline_task(), [](Task& t) { t.surrogate->degree = 0; }),
       "<surrogate> is invalid — degree must be > 0"},
      {"blank method", edit(inline_task(), [](Task& t) { t.surrogate->method = "  "; }),
       "<surrogate> is invalid — method is empty"},
      {"samples and data", edit(inline_task(), [](Task& t) { t.data = {{"a.csv", {}, {}}}; }),
       "<data> is invalid — both inline <samples> and an external <data> source are declared; declare exactly one"},
      {"samples and sampling", edit(inline_task(), [](Task& t) { t.sampling_size = 4; }),
       "<data> is invalid — declare exactly one of inline <samples>, external <data>, or DOE <sampling>"},
      {"no source", edit(inline_task(), [](Task& t) { t.samples.reset(); }), "required <samples> is missing"},
      {"two responses", edit(inline_task(), [](Task& t) { t.samples->y_rows[0] = {1, 2}; }),
       "<samples> is invalid — surrogate fits a single response; 2 y-column(s) declared (multi-column <sample> rows "
       "are for multi-output estimation)"},
      {"two tables",
       edit(inline_task(),
            [](Task& t) {
              // The inline samples must go first; otherwise the refusal of two kinds of source
              // would hide the one for two tables.
              t.samples.reset();
              t.data = {{"a.csv", {}, {}}, {"b.csv", {}, {}}};
            }),
       "<data> is invalid — surrogate accepts exactly one <data> source, got 2"},
      {"ragged rows", edit(inline_task(), [](Task& t) { t.samples->x_rows[3] = {1}; }),
       "<samples> is invalid — row 3 has dim 1 but expected 2"},
      {"basis limit", edit(inline_task(), [](Task& t) { t.surrogate->degree = 5000; }),
       "<samples> is invalid — optimize::fit_surrogate failed: surrogate: basis of 12507501 monomials (2 inputs, "
       "degree 5000) exceeds the limit of 2000"},
      {"sampling size 0", edit(doe_task(), [](Task& t) { t.sampling_size = 0; }),
       "<sampling> is invalid — sampling size must be > 0"},
      {"sampling size above the limit", edit(doe_task(), [](Task& t) { t.sampling_size = 1000001; }),
       "<sampling> is invalid — sampling size 1000001 exceeds the limit of 1000000 design points"},
      {"no decision", edit(doe_task(), [](Task& t) { t.decisions.clear(); }), "required <decision> is missing"},
      {"open bound",
       edit(doe_task(), [](Task& t) { t.decisions[1].upper = std::numeric_limits<double>::infinity(); }),
       "<decision> is invalid — DOE decision `m.q` requires finite lower < upper (got [10, inf])"},
      {"empty range", edit(doe_task(), [](Task& t) { t.decisions[0].upper = 0.0; }),
       "<decision> is invalid — DOE decision `m.p` requires finite lower < upper (got [0, 0])"},
      {"unknown decision", edit(doe_task(), [](Task& t) { t.decisions[0].name = "m.z"; }),
       "<decision> is invalid — DOE parameter `m.z` is not in Flat"},
      {"negative seed", edit(doe_task(), [](Task& t) { t.hyper_params = {{"seed", "-1"}}; }),
       "<seed> is invalid — invalid u64 seed `-1`"},
      {"seed with a letter", edit(doe_task(), [](Task& t) { t.hyper_params = {{"seed", "12a"}}; }),
       "<seed> is invalid — invalid u64 seed `12a`"},
      {"seed above 2^64 - 1", edit(doe_task(), [](Task& t) { t.hyper_params = {{"seed", "18446744073709551616"}}; }),
       "<seed> is invalid — invalid u64 seed `18446744073709551616`"},
      {"empty seed", edit(doe_task(), [](Task& t) { t.hyper_params = {{"seed", ""}}; }),
       "<seed> is invalid — invalid u64 seed ``"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(c.t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), head + c.want);
  }
  // The largest 64-bit value is still a valid seed, the counterpart of the refused value one
  // higher in the cases above.
  Task top = doe_task();
  top.hyper_params = {{"seed", "18446744073709551615"}};
  EXPECT_TRUE(run(top).ok());
}

}  // namespace
}  // namespace kivo_task::tasks::surrogate
