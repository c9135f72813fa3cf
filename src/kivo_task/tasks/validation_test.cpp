/*
 * Tests the validation task on a decay whose exact solution is known, and the metrics on small
 * hand-computed series. The task tests build a Task from times and reference values, bind it to
 * one shared flattened system and call run_validation. They cover a matching and a reversed
 * reference, the texts of refused inputs, and observations read from files. The metric tests call
 * compute_metrics directly, without a simulation.
 */
#include "kivo_task/tasks/validation.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::validation {
namespace {

// x' = -x from x(0) = 1: x = e^-t.
constexpr std::string_view kExp = R"(
  <modelTypes><modelType name="E">
    <parameters><parameter name="k" default="1"/></parameters>
    <variables><variable name="x" role="state" initial="1"/></variables>
    <equations><equation>Der(x) = -k * x</equation></equations>
  </modelType></modelTypes>
  <systems><system name="S"><instances><instance name="m" type="E"/></instances></system></systems>)";

// Flattened once, on the first call; the static keeps the returned reference valid for later runs.
const Flat& flat() {
  static const Flat f = testing::flattened(kExp, "S");
  return f;
}

// Builds a task whose observations are one-element rows: times {0.5, 1.0} become x rows {0.5} and
// {1.0}. The two lists may differ in length or be empty, which the refusal and file tests use.
Task task(std::vector<double> times, std::vector<double> reference) {
  Task t;
  t.name = "val";
  t.kind = TaskKind::Validation;
  t.metrics = {"rmse"};
  // The span ends at 2.0, the last entry of kTimes, so each of those samples lies inside it.
  t.tspan = kivo_syntax::tasks::TimeSpan{0.0, 2.0};
  kivo_syntax::tasks::SampleTable s;
  for (const double v : times) s.x_rows.push_back({v});
  for (const double v : reference) s.y_rows.push_back({v});
  t.samples = std::move(s);
  return t;
}

// The system name is static, like the flattened model, so both outlive the bound task; `t` has to
// live only for this call.
kivo_core::Result<ValidationResult, TaskError> run(const Task& t) {
  static const std::string system = "S";
  return run_validation(BoundTask{t, flat(), system});
}

const std::vector<double> kTimes = {0.5, 1.0, 1.5, 2.0};

std::vector<double> exact(const std::vector<double>& times) {
  std::vector<double> out;
  for (const double t : times) out.push_back(std::exp(-t));
  return out;
}

// The simulated values should follow e^-t to within 1e-4 at each sample.
TEST(ValidationTask, TheDecayMatchesItsExactSolution) {
  auto r = run(task(kTimes, exact(kTimes)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->residuals.size(), 4u);
  for (const double v : r->residuals) EXPECT_LT(std::fabs(v), 1e-4);
  EXPECT_GT(r->r2, 0.999);
  EXPECT_LT(r->max_abs, 1e-4);
  EXPECT_LT(r->rmse, 1e-4);

  // The same reference in reverse order is worse than its own mean.
  std::vector<double> reversed = exact(kTimes);
  // Reversal pairs 0.607 with 0.135 and 0.368 with 0.223. The squared residuals sum to about 0.486
  // against 0.127 around the mean, so R² is about -2.8 and the run is expected to be refused.
  std::reverse(reversed.begin(), reversed.end());
  auto bad = run(task(kTimes, reversed));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<TaskError::NotConverged>()) << bad.error().text();
}

TEST(ValidationTask, ChecksComeBeforeTheSimulation) {
  struct Case {
    std::string label;
    Task t;
    std::string want;
  };
  const std::string head = "compute-task 'val' (kind=validation): ";
  // Takes the task by value, so each case changes its own copy and `good` stays intact for the
  // next one.
  auto edit = [](Task t, auto f) {
    f(t);
    return t;
  };
  const Task good = task(kTimes, exact(kTimes));
  // Some cases also pin the order of the checks. The two-column reference has 2 rows against 4 x
  // rows, yet the column count is what gets reported; with no x rows the text is `no
  // observations`, not a row mismatch. Row numbers count from 0, so the ragged third row is row 2.
  const std::vector<Case> cases = {
      {"no metrics", edit(good, [](Task& t) { t.metrics.clear(); }), "required <metrics> is missing"},
      {"samples and data", edit(good, [](Task& t) { t.data = {{"a.csv", {}, {}}}; }),
       "<data> is invalid — both inline <samples> and an external <data> source are declared; declare exactly one"},
      {"two reference columns", edit(good, [](Task& t) { t.samples->y_rows = {{1, 2}, {1, 2}}; }),
       "<samples> is invalid — validation compares one simulated output against one reference column; 2 y-column(s) "
       "declared (multi-column <sample> rows are for multi-output estimation)"},
      {"no x lists", edit(good, [](Task& t) { t.samples->x_rows.clear(); }), "<samples> is invalid — no observations"},
      {"fewer x lists", edit(good, [](Task& t) { t.samples->x_rows.pop_back(); }),
       "<samples> is invalid — X has 3 rows but y has 4 entries"},
      {"ragged x lists", edit(good, [](Task& t) { t.samples->x_rows[2] = {1.5, 0}; }),
       "<samples> is invalid — row 2 has dim 2 but expected 1"},
      {"no source", edit(good, [](Task& t) { t.samples.reset(); }), "required <samples> is missing"},
      {"two tables",
       edit(good,
            [](Task& t) {
              // The inline samples must go first; if they stayed, the task would declare both
              // sources, which is the refusal of an earlier case.
              t.samples.reset();
              t.data = {{"a.csv", {}, {}}, {"b.csv", {}, {}}};
            }),
       "<data> is invalid — validation accepts exactly one <data> source, got 2"},
      {"one observation", task({1.0}, {0.4}),
       "<samples> is invalid — need ≥ 2 observations (single obs ⇒ ss_tot = 0 ⇒ trivial R² = 1.0 would silently "
       "pass; reject loud per iron rule ②)"},
      {"no tspan", edit(good, [](Task& t) { t.tspan.reset(); }), "<tspan> is required"},
      {"a parameter as output", edit(good, [](Task& t) { t.outputs = {"m.k"}; }),
       "<output> is invalid — the output path `m.k` is also an input/fitted parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(c.t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), head + c.want);
  }
}

TEST(ValidationTask, TwoColumnTables) {
  const auto dir = std::filesystem::temp_directory_path() / ("kivo_val_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string two = (dir / "two.csv").string(), three = (dir / "three.csv").string();
  // The stream writes six significant digits, 0.367879 and 0.135335. The rounding stays below
  // 1e-6, far inside the 1e-4 allowed for the residuals.
  std::ofstream(two) << "t,ref\n1," << std::exp(-1.0) << "\n2," << std::exp(-2.0) << "\n";
  std::ofstream(three) << "t,ref,z\n1,0.3,0\n2,0.1,0\n";
  Task t = task({}, {});
  // Even with empty lists the helper leaves a samples table set, so it has to be reset before a
  // file can be the only source.
  t.samples.reset();
  t.data = {{two, {}, {}}};
  auto r = run(t);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->residuals.size(), 2u);
  EXPECT_LT(r->max_abs, 1e-4);
  // Only the source is swapped; the extra column z alone turns the accepted task into a refused
  // one.
  t.data = {{three, {}, {}}};
  r = run(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "compute-task 'val' (kind=validation): <data> is invalid — validation's external table must be [t, "
            "reference] (exactly 2 columns); row 0 has 3 column(s)");
  std::filesystem::remove_all(dir);
}

TEST(ValidationMetrics, ScoresAndRefusals) {
  // The simulated series comes first, then the reference. The reference mean is 2, so R² = 1 -
  // 1/2.
  auto ok = compute_metrics({1, 2, 4}, {1, 2, 3}, "v");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // ss_tot = 2, ss_res = 1.
  EXPECT_EQ(ok->r2, 0.5);
  // Residuals are simulated minus reference: 4 - 3 = 1. That sign also makes the bias positive.
  EXPECT_EQ(ok->residuals, (std::vector<double>{0, 0, 1}));
  // The mean divides by the number of samples, 3, not by 2.
  EXPECT_DOUBLE_EQ(ok->rmse, std::sqrt(1.0 / 3.0));
  EXPECT_DOUBLE_EQ(ok->mae, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(ok->bias, 1.0 / 3.0);
  EXPECT_EQ(ok->max_abs, 1.0);

  // A constant reference passes only when matched exactly; otherwise the
  // last residual is the mean squared error.
  auto matched = compute_metrics({2, 2, 2}, {2, 2, 2}, "v");
  // Here the spread around the mean is 0, so R² cannot come from the usual quotient; an exact
  // match is expected to score 1.
  ASSERT_TRUE(matched.ok());
  EXPECT_EQ(matched->r2, 1.0);
  EXPECT_EQ(matched->rmse, 0.0);
  struct Case {
    std::vector<double> sim, ref;
    std::string want;
  };
  // In the first case the residuals 0, 1, 2 give 5/3. In the second the reference varies, and the
  // value is the residual sum over the spread, 8/2 = 4, which is 1 - R² for R² = -3. A NaN in the
  // simulated series must surface as a refusal, not as a score.
  const std::vector<Case> cases = {
      {{2, 3, 4}, {2, 2, 2}, "compute-task 'v' (kind=validation): did not converge; last_residual=1.666667e0 (raise "
                             "tolerance or check input)"},
      {{3, 2, 1}, {1, 2, 3}, "compute-task 'v' (kind=validation): did not converge; last_residual=4.000000e0 (raise "
                             "tolerance or check input)"},
      {{std::nan(""), 2}, {1, 2}, "compute-task 'v' (kind=validation): did not converge; last_residual=NaN (raise "
                                  "tolerance or check input)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = compute_metrics(c.sim, c.ref, "v");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kivo_task::tasks::validation
