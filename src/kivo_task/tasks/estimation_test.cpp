/*
 * Sets out the results and messages expected of estimation on models small enough to solve by
 * hand. Most tests take the task from line_task, change one aspect and pass it to run, which binds
 * it to the shared flat model. Later tests cover the helpers resolve_initial_state and
 * theta_spread, then kalman_update, and last the KF_step builtin as called through the evaluator.
 * Tests that capture the sink flatten the model first, since the first use of line_flat may write
 * notes of its own.
 */
#include "kivo_task/tasks/estimation.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::estimation {
namespace {

// x' = b from x(0) = 0 and y = a + x (+ 0·c): y = a + b t.
constexpr std::string_view kLine = R"(
  <modelTypes><modelType name="L">
    <parameters><parameter name="a" default="1"/><parameter name="b" default="1"/>
      <parameter name="c" default="10"/></parameters>
    <variables><variable name="x" role="state" initial="0"/><variable name="y"/></variables>
    <equations><equation>Der(x) = b</equation><equation>y = a + x + 0 * c</equation></equations>
  </modelType></modelTypes>
  <systems><system name="Line"><instances><instance name="m" type="L"/></instances></system></systems>)";

// The function-local static is flattened on the first call and shared by later ones, so tests must
// treat it as read-only.
const Flat& line_flat() {
  static const Flat flat = testing::flattened(kLine, "Line");
  return flat;
}

// The baseline that tests copy and edit: two parameters, one output and four observations, with
// inline samples as the sole source.
Task line_task() {
  Task t;
  t.name = "fit";
  t.kind = TaskKind::Estimation;
  // The order here is the order of theta: index 0 is m.a and index 1 is m.b. Both start at 1, away
  // from the solution.
  t.estimates = {{"m.a", 1.0, {}, {}, {}}, {"m.b", 1.0, {}, {}, {}}};
  // The first list holds the times and the second the observed values, with one inner list per
  // observation. The inner length of the second is the number of output columns.
  t.samples = kivo_syntax::tasks::SampleTable{{{1}, {2}, {3}, {4}}, {{3.1}, {4.9}, {7.2}, {8.8}}};
  t.outputs = {"m.y"};
  // One slot per output, left empty so that no weight is declared on this side.
  t.output_weights = {std::nullopt};
  return t;
}

// The static name outlives each call, so whatever the bound task keeps of it stays valid.
kivo_core::Result<EstimationResult, TaskError> run(const Task& t) {
  static const std::string system = "Line";
  return run_estimation(BoundTask{t, line_flat(), system});
}

TEST(EstimationTask, FitsTheLineToItsLeastSquaresSolution) {
  // y = a + b t over t = 1..4: the normal equations give a = 1.15, b = 1.94
  // and the residuals (-0.01, -0.15, 0.21, -0.05) sum to 0.082 squared.
  auto r = run(line_task());
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->theta.size(), 2u);
  // The mean time is 2.5 and the mean value 6. The slope is 9.7 / 5 = 1.94, and the intercept is 6
  // - 1.94 * 2.5 = 1.15.
  EXPECT_NEAR(r->theta[0], 1.15, 1e-4);
  EXPECT_NEAR(r->theta[1], 1.94, 1e-4);
  // The fitted values are 3.09, 5.03, 6.97 and 8.91. Their squared distances from the samples are
  // 0.0001, 0.0169, 0.0529 and 0.0121, which add up to 0.082.
  EXPECT_NEAR(r->sse, 0.082, 1e-6);
}

TEST(EstimationTask, IdentifiabilityWarnsOnlyWhenTheStartsDisagree) {
  (void)line_flat();  // flattened before capturing: its notes are not the task's
  {
    // The inner scope ends this capture before the second one is opened further down.
    kivo_core::sink::Capture capture;
    Task t = line_task();
    t.identifiability = true;
    auto r = run(t);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_NEAR(r->theta[0], 1.15, 1e-4);
    // Both parameters are determined by the data, so the starts should agree and nothing should be
    // written.
    EXPECT_EQ(capture.text(), "");
  }
  // c moves nothing, so each start keeps its own c: 10, 11 and 9.
  Task t = line_task();
  // The model multiplies c by 0, so the error sum is flat in c. With final values 10, 11 and 9 the
  // spread is 2 / (1 + 10), about 0.18, well above the 1.0e-2 named in the warning.
  t.estimates.push_back({"m.c", 10.0, {}, {}, {}});
  // The same task without the diagnostic serves as the reference for the exact comparisons at the
  // end. It runs before the capture opens, so its output cannot be counted as the diagnostic's.
  auto declared = run(t);
  ASSERT_TRUE(declared.ok()) << declared.error().text();
  t.identifiability = true;
  kivo_core::sink::Capture capture;
  auto r = run(t);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The text before the threshold contains the computed spread. Only the fixed beginning and this
  // fixed ending are compared, so the exact spread is left open.
  const std::string tail =
      "> 1.0e-2 — parameters are NOT identifiable (3 of 3 starts succeeded); the fitted theta below is unchanged by "
      "the diagnostic";
  // Without this check a shorter line would make the unsigned subtraction below wrap, and substr
  // would throw instead of reporting a failed expectation.
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  // Searching backwards from position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("estimation 'fit' (estimation): theta_spread=", 0), 0u) << lines[0];
  // Compared exactly, without tolerance: the extra starts may inform the warning but must not
  // alter the returned fit in any bit.
  EXPECT_EQ(r->theta, declared->theta);
  EXPECT_EQ(r->sse, declared->sse);
}

TEST(EstimationTask, ScaledStartsStayWithinTheirBounds) {
  // a may not rise above its start and b not fall below it: the starts 1.1
  // and 0.9 are moved back onto the bounds (the fit refuses a start outside
  // them), and every start reaches the same bounded optimum.
  (void)line_flat();
  Task t = line_task();
  // The third slot is the lower bound and the fourth the upper one. The free optimum a = 1.15 lies
  // outside, so the bound on a is active: with a = 1 the best slope is 59.7 / 30 = 1.99, which
  // respects b ≥ 1.
  t.estimates = {{"m.a", 1.0, {}, 1.0, {}}, {"m.b", 1.0, 1.0, {}, {}}};
  t.identifiability = true;
  kivo_core::sink::Capture capture;
  auto r = run(t);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_LE(r->theta[0], 1.0);
  EXPECT_GE(r->theta[1], 1.0);
  EXPECT_EQ(capture.text(), "");
}

// Each row turns the valid baseline into one refused input and gives the message after the common
// prefix. The rows thereby also fix which refusal applies when an edit touches more than one
// field.
TEST(EstimationTask, InputErrorsComeBeforeAnyFit) {
  struct Case {
    std::string label;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(Task&);
    std::string want;
  };
  const std::string head = "compute-task 'fit' (kind=estimation): ";
  // In the row with the wrong weight count only the second estimate has a weight, yet the message
  // counts 2 slots: one weighted estimate brings in a slot for each estimate, against 1 output.
  const std::vector<Case> cases = {
      {"no estimate", [](Task& t) { t.estimates.clear(); }, "required <estimate> is missing"},
      {"no samples", [](Task& t) { t.samples.reset(); }, "required <samples> is missing"},
      {"samples and data", [](Task& t) { t.data.push_back({"obs.csv", {}, {}}); },
       "<data> is invalid — both inline <samples> and an external <data> source are declared; declare exactly one — "
       "the loader cannot know which is the observation set"},
      {"two tables",
       [](Task& t) {
         // The inline samples must go first, or the task would declare both kinds of source and
         // match the earlier refusal instead of the one about two tables.
         t.samples.reset();
         t.data = {{"a.csv", {}, {}}, {"b.csv", {}, {}}};
       },
       "<data> is invalid — estimation accepts exactly one <data> source, got 2"},
      {"no y lists", [](Task& t) { t.samples->y_rows.clear(); }, "<samples> is invalid — no y samples"},
      {"fewer observations than parameters",
       [](Task& t) { t.samples = kivo_syntax::tasks::SampleTable{{{1}}, {{3.1}}}; },
       "<samples> is invalid — #samples (1) < #params (2): under-determined system (need n ≥ params + 1 for "
       "identification)"},
      {"two outputs, one column",
       [](Task& t) {
         // The weight slots grow along with the outputs, so the single y-column is the one count
         // that disagrees.
         t.outputs = {"m.y", "m.x"};
         t.output_weights = {std::nullopt, std::nullopt};
       },
       "<samples> is invalid — 2 output(s) declared (m.y, m.x) but each observation carries 1 y-column(s); #outputs "
       "must equal the column count (declare one <outputList><var name=…/> per channel or drop the extra column)"},
      {"weights on both sides",
       [](Task& t) {
         t.output_weights = {2.0};
         t.estimates[0].weight = 3.0;
       },
       "<weight> is invalid — both <outputList><var name weight> and <estimate weight> declare output weights; "
       "choose exactly one source"},
      {"estimate weights, wrong count", [](Task& t) { t.estimates[1].weight = 3.0; },
       "<weight> is invalid — 1 output(s) declared but 2 <estimate weight> slot(s); #estimate weights must equal "
       "#outputs (declared in order)"},
      {"initial state and steady",
       [](Task& t) {
         t.steady = true;
         t.initial_state = {{"m.x", 1.0}};
       },
       "<initialState> is invalid — both <initialState> and steady=\"true\" prescribe the rollout start; declare "
       "exactly one"},
      {"unknown initial-state path", [](Task& t) { t.initial_state = {{"m.z", 1.0}}; },
       "<initialState> is invalid — `m.z` is not in the bound Flat; the initial-state path must name a variable "
       "exactly as it appears in the model (instance.path)"},
      {"initial state on a parameter", [](Task& t) { t.initial_state = {{"m.a", 1.0}}; },
       "<initialState> is invalid — `m.a` resolves to a symbol that is not in flat.vars (a parameter or a "
       "connection-only symbol); only state/algebraic variables can seed the rollout"},
      {"initial state twice", [](Task& t) { t.initial_state = {{"m.x", 1.0}, {"m.x", 2.0}}; },
       "<initialState> is invalid — `m.x` is named more than once in <initialState>; duplicate paths make the "
       "effective value order-dependent"},
      {"a fit that cannot start", [](Task& t) { t.estimates[0].name = "m.nope"; },
       "<samples> is invalid — optimize::estimate failed: Structure(\"estimation: parameter path `m.nope` is not in "
       "the Flat (check the instance prefix and the spelling)\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh task per row keeps one edit from leaking into the next.
    Task t = line_task();
    c.edit(t);
    auto r = run(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), head + c.want);
  }
}

TEST(EstimationTask, RolloutStartsAndWeights) {
  // Times from a sample's position when no x list is given: with the
  // observations at t = 0..3 the line a + b t through (0,1) .. (3,7) is exact.
  Task t = line_task();
  t.samples = kivo_syntax::tasks::SampleTable{{}, {{1}, {3}, {5}, {7}}};
  auto r = run(t);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Counting positions from 0 matters: the same values placed at t = 1..4 would give a = -1
  // instead of 1.
  EXPECT_NEAR(r->theta[0], 1.0, 1e-4);
  EXPECT_NEAR(r->theta[1], 2.0, 1e-4);

  // The rollout from x(0) = 1 shifts the line: a = 0.15 fits the same data.
  t = line_task();
  // The output becomes a + 1 + b t, so the intercept drops by one, from 1.15 to 0.15, while the
  // slope stays 1.94.
  t.initial_state = {{"m.x", 1.0}};
  r = run(t);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NEAR(r->theta[0], 0.15, 1e-4);
  EXPECT_NEAR(r->theta[1], 1.94, 1e-4);

  // A weight of 2 on the one output doubles the error sum.
  t = line_task();
  t.output_weights = {2.0};
  r = run(t);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The weight multiplies the squared residual once: 2 * 0.082 = 0.164. Squaring the weight as
  // well would give 0.328.
  EXPECT_NEAR(r->sse, 0.164, 1e-6);
}

TEST(EstimationTask, ObservationsFromOneTable) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("kivo_est_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "obs.csv").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the task reads it.
  std::ofstream(path) << "t,y\n1,3.1\n2,4.9\n3,7.2\n4,8.8\n";
  Task t = line_task();
  // Inline samples and a data source exclude each other, so the baseline's samples are removed.
  // The table repeats the same four observations, hence the same expected fit.
  t.samples.reset();
  t.data = {{path, {}, {}}};
  auto r = run(t);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NEAR(r->theta[0], 1.15, 1e-4);
  EXPECT_NEAR(r->theta[1], 1.94, 1e-4);
  EXPECT_NEAR(r->sse, 0.082, 1e-6);
  t.data = {{(dir / "missing.csv").string(), {}, {}}};
  r = run(t);
  ASSERT_FALSE(r.ok());
  // Only the beginning is compared, up to the opening quote of the name inside the nested message.
  EXPECT_EQ(r.error().text().rfind("compute-task 'fit' (kind=estimation): <data> is invalid — external data source: "
                                   "compute-task '",
                                   0),
            0u)
      << r.error().text();
  std::filesystem::remove_all(dir);
}

TEST(EstimationTask, SteadyStart) {
  // x' = b has no steady state: the task fails and names the solver error.
  Task t = line_task();
  // The derivative of x is b, which starts at 1, so no value of x can bring it to zero.
  t.steady = true;
  auto r = run(t);
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().text();
  EXPECT_EQ(text.rfind("compute-task 'fit' (kind=estimation): <steady> is invalid — steady=\"true\": solve_steady "
                       "failed: ",
                       0),
            0u)
      << text;
  // The solver's own wording sits between the prefix and this ending and is left unchecked. The
  // ending states that the declared initial value is not used as a substitute.
  const std::string tail = " (no fallback to the declared initial value — fix the model or drop steady=\"true\")";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // x' = 2 - x rests at 2, so from the steady start y = a + 2 throughout:
  // y = 5 gives a = 3 (from x(0) = 0 it would not be constant).
  static const Flat lag = testing::flattened(R"(
  <modelTypes><modelType name="G">
    <parameters><parameter name="a" default="1"/></parameters>
    <variables><variable name="x" role="state" initial="0"/><variable name="y"/></variables>
    <equations><equation>Der(x) = 2 - x</equation><equation>y = a + x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="Lag"><instances><instance name="m" type="G"/></instances></system></systems>)",
                                             "Lag");
  // The baseline's output m.y still fits, because the second model also has an instance m with a
  // variable y.
  Task s = line_task();
  s.estimates = {{"m.a", 1.0, {}, {}, {}}};
  // Constant observations tell the two starts apart: from rest y is constant, while from x(0) = 0
  // it would still be rising towards a + 2.
  s.samples = kivo_syntax::tasks::SampleTable{{{1}, {2}, {3}}, {{5}, {5}, {5}}};
  s.steady = true;
  const std::string system = "Lag";
  auto fit = run_estimation(BoundTask{s, lag, system});
  ASSERT_TRUE(fit.ok()) << fit.error().text();
  EXPECT_NEAR(fit->theta[0], 3.0, 1e-4);
  EXPECT_NEAR(fit->sse, 0.0, 1e-8);
}

// The result is a full start vector in the order of flat.vars. The named path takes its given
// value and the others keep their declared start.
TEST(EstimationTask, ResolvedInitialStateKeepsTheOtherStarts) {
  auto x = resolve_initial_state(line_flat(), "fit", {{"m.x", 4.5}});
  ASSERT_TRUE(x.ok()) << x.error().text();
  ASSERT_EQ(x->size(), line_flat().vars.size());
  for (size_t i = 0; i < x->size(); ++i) {
    const bool is_x = line_flat().symbols.dotted(line_flat().vars[i].sym) == "m.x";
    EXPECT_EQ((*x)[i], is_x ? 4.5 : line_flat().vars[i].start);
  }
}

TEST(EstimationTask, ThetaSpread) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No starts at all, and starts without parameters, both count as no spread; a mean over zero
  // entries must not turn into NaN here.
  EXPECT_EQ(theta_spread({}), 0.0);
  EXPECT_EQ(theta_spread({{}, {}}), 0.0);
  EXPECT_EQ(theta_spread({{1, 5}, {1, 5}}), 0.0);
  // Parameter 1 spreads 2 around a mean of 1: 2 / (1 + 1).
  EXPECT_EQ(theta_spread({{0, 0}, {0, 2}}), 1.0);
  // With NaN in one start the expected spread is 0, not NaN.
  EXPECT_EQ(theta_spread({{nan}, {1}}), 0.0);
}

// Folds success and failure into one string, so a single table can hold both kinds of row. A
// success prints the new estimate and then its variance.
std::string outcome(const kivo_core::Result<std::pair<double, double>, TaskError>& r) {
  if (!r) return r.error().text();
  return fmt::format("{} {}", r->first, r->second);
}

TEST(KalmanUpdate, GainAndChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, p, y, r;
    std::string want;
  };
  const std::string head = "compute-task '<kf>' (kind=estimation): <kf> is invalid — ";
  // First row: the gain is 3 / (3 + 1.5) = 2/3, so the estimate is 1 + 2/3 * 3 = 3 and the
  // variance is 1/3 * 3 = 1. A zero prior variance ignores the measurement, and zero noise adopts
  // it. Negative zero is not below zero, so it lands in the 0/0 refusal. With both inf and NaN
  // present, x_prev is reported before p_prev.
  const std::vector<Case> cases = {
      {1, 3, 4, 1.5, "3 1"},
      {7, 0, 3, 2, "7 0"},
      {7, 5, 3, 0, "3 0"},
      {1, 0, 2, 0, head + "p_prev = 0 and r = 0: gain K = P/(P+R) is 0/0 (undefined)"},
      {1, -0.0, 2, 0, head + "p_prev = 0 and r = 0: gain K = P/(P+R) is 0/0 (undefined)"},
      {1, -1, 2, 1, head + "p_prev = -1 < 0: prior variance must be ≥ 0"},
      {1, 1, 2, -0.5, head + "r = -0.5 < 0: measurement-noise variance must be ≥ 0"},
      {inf, nan, 2, 1, head + "x_prev is non-finite (inf)"},
      {1, nan, 2, 1, head + "p_prev is non-finite (NaN)"},
      {1, 1, 2, -inf, head + "r is non-finite (-inf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(outcome(kalman_update(c.x, c.p, c.y, c.r)), c.want);
  }
}

TEST(KfStepBuiltin, InstallsOnceEvenFromManyThreads) {
  // Each test runs in its own process, so this is the first install here:
  // every registration moves the epoch by one.
  const uint64_t before = kivo_eval::registry::BUILTINS_EPOCH.load();
  // Eight threads race for the first installation. A thread that registered again would push the
  // count past the expected two.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { install_builtins(); });
  // The epoch is read after all threads have ended, so no registration can still be in flight.
  for (auto& th : threads) th.join();
  // A later call, after installation has finished, must add nothing either.
  install_builtins();
  EXPECT_EQ(kivo_eval::registry::BUILTINS_EPOCH.load() - before, 2u);
}

TEST(KfStepBuiltin, ValuesAndErrorsThroughTheEvaluator) {
  install_builtins();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<double> args;
    std::string want;
  };
  // The arguments begin with y, x_prev and p_prev; changing the fourth from 123 to NaN leaves the
  // result at 3. That result implies a gain of 2/3, a noise variance of half of p_prev. At p_prev
  // = 1e-12 the result 2.5 implies a gain of 1/2, and at 0 the old estimate 1 is kept instead of a
  // 0/0 refusal. Three or five arguments make the name unknown, so the lookup depends on the
  // argument count.
  const std::vector<Case> cases = {
      {"KF_step", {4, 1, 3, 123}, "3"},
      {"kf_step", {4, 1, 3, nan}, "3"},
      {"KF_step", {4, 1, 1e-12, 0}, "2.5"},
      {"KF_step", {4, 1, 0, 9}, "1"},
      {"KF_step", {4, 1, -1, 0}, "builtin domain error: KF_step: p_prev = -1 < 0: prior variance must be ≥ 0"},
      {"KF_step", {nan, 1, 1, 0}, "builtin domain error: KF_step: y is non-finite (NaN)"},
      {"KF_step", {1, inf, 1, 0}, "builtin domain error: KF_step: x_prev is non-finite (inf)"},
      {"KF_step", {4, 1, 3}, "unknown function 'KF_step'"},
      {"KF_step", {4, 1, 3, 0, 0}, "unknown function 'KF_step'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}({})", c.name, fmt::join(c.args, ", ")));
    auto r = kivo_eval::call(c.name, c.args, {});
    // Prints either the value or the rendered error, so one column of the table serves both.
    EXPECT_EQ(r.ok() ? fmt::format("{}", *r) : kivo_eval::render(r.error()), c.want);
  }
}

}  // namespace
}  // namespace kivo_task::tasks::estimation
