/*
 * Pins the exact JSON text of task outcomes and of unit coverage. Each expectation is a whole
 * string, so key order (alphabetical at each level), number formatting and the use of null are
 * checked together. Outcomes go through outcome_to_json and then dump, while coverage starts from
 * a flattened model, whose unit table is built first and then counted against the same model.
 */
#include "kivo_task/tasks/json.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_task/json_write.hpp"
#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::json {
namespace {

using kivo_task::json_write::dump;
// JSON has no NaN, so this value must come out as null; the cases place it in a trajectory row and
// in a residual list.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(OutcomeJson, EveryKind) {
  kivo_numeric::trajectory::Trajectory traj;
  traj.push(0.0, {1.0, kNaN});
  // The expected text carries "steps":1, so the count is set here by hand to match the single
  // pushed row.
  traj.steps = 1;
  struct Case {
    Outcome o;
    std::string want;
  };
  // The numbers are picked for their format: 1e-6 and 1e16 keep an exponent, 0.00001 is written as
  // a decimal, whole doubles keep ".0", and integer counts such as degree have none. Absent
  // optionals appear as null rather than being left out.
  const std::vector<Case> cases = {
      {SimulateOutcome{traj, {0, 10}, 200, std::nullopt},
       R"({"columns":[],"kind":"simulate","requestedSolver":null,"trajectory":{"steps":1,"t":[0.0],"y":[[1.0,null]]},"tspan":[0.0,10.0]})"},
      {std::vector<SensitivityCase>{}, R"({"cases":[],"kind":"sensitivity"})"},
      {std::vector<SensitivityCase>{SensitivityCase::empty("k")},
       R"({"cases":[{"minus":{"steps":0,"t":[],"y":[]},"plus":{"steps":0,"t":[],"y":[]},"var":"k"}],"kind":"sensitivity"})"},
      {EstimationResult{{0.5}, 1e-6}, R"({"kind":"estimation","sse":1e-6,"theta":[0.5]})"},
      {OptimizationResult{{2.0}, 0.00001, true}, R"({"feasible":true,"kind":"optimize","objective":0.00001,"x":[2.0]})"},
      {ControlResult{{1}, {{2}}, {{3}}}, R"({"inputs":[[3.0]],"kind":"control","u":[1.0],"x":[[2.0]]})"},
      {SurrogateResult{{1, 2}, 3, 1.0}, R"({"coeffs":[1.0,2.0],"degree":3,"kind":"surrogate","r2":1.0})"},
      {ValidationResult{1, 2, 3, 4, 5, {kNaN}},
       R"({"bias":4.0,"kind":"validation","mae":3.0,"maxAbs":5.0,"r2":1.0,"residuals":[null],"rmse":2.0})"},
      {ForecastOutcome{{{0, 1}}, {{2, 3}}, 1, 1e16},
       R"({"degree":1,"extrapolated":[[2.0,3.0]],"fitted":[[0.0,1.0]],"kind":"forecast","lastResidual":1e16})"},
      {DataOutcome{2, 1, 2, 1.5, 0.5, 1.5, {"a.csv"}},
       R"({"count":2,"kind":"data","max":2.0,"mean":1.5,"median":1.5,"min":1.0,"sources":["a.csv"],"std":0.5})"},
      {DecisionOutcome{"c1", 1, std::nullopt, {}, {}, "min", false},
       R"({"candidates":[],"chosen":"c1","chosenValue":1.0,"direction":"min","kind":"decision","multiObjective":false,"paretoFront":[],"secondaryValue":null})"},
      {DecisionOutcome{"c1", 1, 4, {{"c1", 1, 4}, {"c2", 2, std::nullopt}}, {"c1"}, "max", true},
       R"({"candidates":[{"name":"c1","primary":1.0,"secondary":4.0},{"name":"c2","primary":2.0,"secondary":null}],"chosen":"c1","chosenValue":1.0,"direction":"max","kind":"decision","multiObjective":true,"paretoFront":["c1"],"secondaryValue":4.0})"},
  };
  for (const Case& c : cases) {
    // Names the failing table row by its expected text, as all rows share one assertion.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(dump(outcome_to_json(c.o, std::nullopt)), c.want);
  }
  // The table's simulate row has no solver and no column names; this one supplies both. The third
  // field (200 there, 5 here) does not show up in either text.
  const Outcome sim = SimulateOutcome{traj, {0, 1}, 5, std::string("esdirk")};
  EXPECT_EQ(dump(outcome_to_json(sim, std::vector<std::string>{"m.x"})),
            R"({"columns":["m.x"],"kind":"simulate","requestedSolver":"esdirk","trajectory":{"steps":1,"t":[0.0],"y":[[1.0,null]]},"tspan":[0.0,1.0]})");
}

TEST(OutcomeJson, UnitTableAndCoverage) {
  // None of this model's three counted names has a unit, so the table is empty and coverage is 0
  // of 3.
  const Flat plain = testing::flattened(testing::kDecay, "Decay");
  const UnitTable none = unit_table(plain);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(dump(unit_coverage(plain, none)), R"({"complete":false,"known":0,"total":3})");
  // A unit on one of the two unknowns and on the parameter.
  const Flat united = testing::flattened(R"(
    <variableTypes><type name="L" unit="m"/><type name="P" unit="s"/></variableTypes>
    <modelTypes><modelType name="M">
      <parameters><parameter name="k" type="P" default="2"/></parameters>
      <variables><variable name="x" type="L"/><variable name="y"/></variables>
      <equations><equation>x = 1</equation><equation>y = x</equation></equations>
    </modelType></modelTypes>
    <systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems>)",
                                          "S");
  const UnitTable some = unit_table(united);
  // m.y declares no unit, so it is missing from the table instead of being stored with an empty
  // one.
  EXPECT_EQ(some, (UnitTable{{"m.k", "s"}, {"m.x", "m"}}));
  // The total counts one parameter and two variables; 2 of 3 known is not complete.
  EXPECT_EQ(dump(unit_coverage(united, some)), R"({"complete":false,"known":2,"total":3})");
  const Flat empty;
  // With nothing to cover, 0 of 0 counts as complete.
  EXPECT_EQ(dump(unit_coverage(empty, unit_table(empty))), R"({"complete":true,"known":0,"total":0})");
}

}  // namespace
}  // namespace kivo_task::tasks::json
