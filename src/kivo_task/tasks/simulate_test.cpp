/*
 * Runs a simulate task on a small decay model and checks the record it returns, then checks the
 * projection of a trajectory onto state columns alone. The first test edits one task step by step,
 * so each later run depends on the fields set or reset before it.
 */
#include "kivo_task/tasks/simulate.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::simulate {
namespace {

TEST(SimulateTask, DefaultStepsSolverNameAndStates) {
  const Flat flat = testing::flattened(testing::kDecay, "Decay");
  const std::string system = "Decay";
  Task task;
  task.name = "run";
  task.kind = TaskKind::Simulate;
  task.tspan = kivo_syntax::tasks::TimeSpan{0.0, 2.0};
  task.solver = "ESDIRK";
  auto r = run_simulate(BoundTask{task, flat, system});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The task sets no step count, so 200 is the runner's default; the second run below overrides it
  // with 10.
  EXPECT_EQ(r->steps, 200u);
  // The solver name comes back in lower case, although the task spells it in capitals.
  EXPECT_EQ(r->requested_solver, std::optional<std::string>("esdirk"));
  EXPECT_EQ(r->tspan, (std::pair<double, double>{0.0, 2.0}));
  ASSERT_FALSE(r->traj.t.empty());
  EXPECT_EQ(r->traj.t.back(), 2.0);

  // The state column only, against the exact solution exp(-t/2).
  const StateProjection p = project_states(flat, r->traj);
  EXPECT_EQ(p.names, std::vector<std::string>{"m.x"});
  ASSERT_EQ(p.rows.size(), r->traj.t.size());
  EXPECT_NEAR(p.rows.back()[0], std::exp(-1.0), 1e-4);

  task.solver.reset();
  task.solver_steps = 10;
  auto ten = run_simulate(BoundTask{task, flat, system});
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(ten->steps, 10u);
  EXPECT_FALSE(ten->requested_solver);

  task.tspan.reset();
  auto missing = run_simulate(BoundTask{task, flat, system});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "compute-task 'run' (kind=simulate): <tspan> is required");
}

TEST(SimulateTask, ProjectionWithoutStates) {
  const Flat flat = testing::flattened(R"(
    <modelTypes><modelType name="A"><variables><variable name="z"/></variables>
      <equations><equation>z = 3</equation></equations></modelType></modelTypes>
    <systems><system name="S"><instances><instance name="a" type="A"/></instances></system></systems>)",
                                       "S");
  // The trajectory is pushed by hand, so no solver runs; z is algebraic and leaves nothing to
  // project.
  Trajectory traj;
  traj.push(0.0, {3.0});
  traj.push(1.0, {3.0});
  const StateProjection p = project_states(flat, traj);
  EXPECT_TRUE(p.names.empty());
  // Each time point keeps its row even when that row is empty, so rows still line up with times.
  EXPECT_EQ(p.rows, (std::vector<std::vector<double>>{{}, {}}));
}

}  // namespace
}  // namespace kivo_task::tasks::simulate
