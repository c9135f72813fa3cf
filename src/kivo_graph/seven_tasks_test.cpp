/*
 * Checks the graph runners on small hand-built graphs whose results can be worked out by hand. The
 * helpers make nodes with one variable "x" and edges with simple functions, and the tests then
 * read the moved values back from the graph's node table. Nodes enter either directly or as
 * members of an inserted edge. Exact comparisons are used where the arithmetic gives exact results
 * or can be repeated in the same order, and tolerant ones elsewhere.
 */
#include "kivo_graph/seven_tasks.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_graph/from_hir.hpp"

namespace kivo_graph::seven_tasks {
namespace {

using model::GraphModel;
using model::GraphNode;
using model::VarMap;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bounds entry is what lets the runners move x; the default range is wide enough that no step
// in these tests is clamped by it.
GraphNode var_node(const char* name, double x, std::pair<double, double> bounds = {-1e9, 1e9}) {
  auto n = GraphNode::create(name);
  n.vars["x"] = x;
  n.bounds["x"] = bounds;
  return n;
}

// Returns void because ASSERT_TRUE needs that. A failure ends only this helper, and the calling
// test goes on.
void add_edge(GraphModel& g, const char* name, std::vector<GraphNode> members, model::EdgeFunction fn) {
  ASSERT_TRUE(g.insert_edge(model::GraphEdge::create(name, std::move(members),
                                                     std::make_shared<const model::EdgeFunction>(std::move(fn))))
                  .ok());
}

// Value of the first member's "x", or `c` everywhere.
model::EdgeFunction first_x() {
  // The first member must hold "x", since `at` throws for a missing key.
  return [](std::span<const VarMap* const> m) { return m[0]->at("x"); };
}
model::EdgeFunction constant(double c) {
  return [c](std::span<const VarMap* const>) { return c; };
}

// Reads 0 for a node without "x" instead of throwing, and ignores the parameters.
model::SharedNodeFunction node_x() {
  return std::make_shared<const model::NodeFunction>([](const VarMap& v, const VarMap&) {
    const auto it = v.find("x");
    return it == v.end() ? 0.0 : it->second;
  });
}

// Two instances joined by one connection, with no values set. The tests below rely on it having no
// bounded variables and a zero edge value.
GraphModel zone_graph() {
  kivo_hir::Model m;
  m.name = "Area";
  kivo_hir::Instance a, b;
  a.name = "A";
  b.name = "B";
  m.instances = {a, b};
  kivo_hir::Connection c;
  c.from = {"A", {"x"}};
  c.to = {"B", {"y"}};
  m.connections = {c};
  return from_hir::graph_model_from_zone_hir(m);
}

TEST(GraphSimulate, StepCountsAndTrajectoryCopies) {
  const struct {
    double t_start, t_end, dt;
    uint64_t steps;
  } cases[] = {
      {0.0, 1.0, 0.3, 4}, {1.0, 1.0, 0.1, 1}, {1.0, 0.0, 0.1, 1}, {0.0, 1.0, kNaN, 1}, {0.0, 1.0, 0.5, 2},
  };
  // 1 / 0.3 = 3.33 rounds up to 4, and 1 / 0.5 is exactly 2. The empty span gives 0, the reversed
  // one -10 and the third not-a-number; all three become 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dt);
    auto g = GraphModel::create("g");
    ASSERT_TRUE(g.insert_node(var_node("a", 2.0)).ok());
    // With max_iter 0 the trajectory is still filled, with steps + 1 copies of the start values.
    const auto r = graph_simulate(g, c.t_start, c.t_end, c.dt, 0);
    EXPECT_EQ(r.steps, c.steps);
    ASSERT_EQ(r.trajectory.at("a").size(), c.steps + 1);
    EXPECT_EQ(r.trajectory.at("a").back().at("x"), 2.0);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.residual, 0.0);
    EXPECT_EQ(r.n_nodes, 1u);
  }
}

TEST(GraphSimulate, TooManyStoredCopiesReturnAtOnceUnchanged) {
  // A zero step over a positive span asks for 2^64 − 1 steps.
  const struct {
    double dt;
    size_t nodes;
  } cases[] = {{0.0, 1}, {1e-300, 1}, {1.0 / 1'000'000.0, 2}};
  // The first two step sizes saturate the count. The third asks for about a million steps, which
  // one node could store but two cannot, as each also needs the start copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dt);
    auto g = GraphModel::create("g");
    for (size_t i = 0; i < c.nodes; ++i) {
      auto n = var_node(i == 0 ? "a" : "b", 2.0);
      n.value_fn = node_x();
      ASSERT_TRUE(g.insert_node(n).ok());
    }
    const auto r = graph_simulate(g, 0.0, 1.0, c.dt, 10);
    EXPECT_TRUE(r.trajectory.empty());
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.residual, kInf);
    EXPECT_EQ(r.max_iter, 10u);
    EXPECT_EQ(r.n_nodes, c.nodes);
    // A single relaxation would have moved x to 2 − 0.1 × 2 = 1.8, so 2 shows that the loop never
    // ran.
    EXPECT_EQ(g.node_table.at("a").vars.at("x"), 2.0);
  }
  // Nothing is stored for a graph without nodes: the run goes ahead.
  auto empty = GraphModel::create("g");
  // The huge step count costs nothing here: the loop is limited by max_iter and ends in its first
  // pass because there are no edges.
  const auto r = graph_simulate(empty, 0.0, 1.0, 0.0, 10);
  EXPECT_EQ(r.steps, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.residual, 0.0);
}

TEST(GraphSimulate, RelaxationAndEdgeCorrections) {
  {
    SCOPED_TRACE("max_iter 0 changes nothing");
    auto g = GraphModel::create("g");
    auto n = var_node("a", 1.0);
    n.value_fn = node_x();
    ASSERT_TRUE(g.insert_node(n).ok());
    const auto r = graph_simulate(g, 0, 1, 0.5, 0);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.residual, 0.0);
    EXPECT_EQ(g.node_table.at("a").vars.at("x"), 1.0);
  }
  {
    SCOPED_TRACE("no edges: one node relaxation");
    auto g = GraphModel::create("g");
    auto n = var_node("a", 1.0);
    n.value_fn = node_x();
    ASSERT_TRUE(g.insert_node(n).ok());
    // x goes from 1 to 1 − 0.1 × 1 = 0.9 once, although five iterations are allowed.
    const auto r = graph_simulate(g, 0, 1, 0.5, 5);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.residual, 0.0);
    EXPECT_DOUBLE_EQ(g.node_table.at("a").vars.at("x"), 0.9);
  }
  {
    SCOPED_TRACE("sum edge is split between its members");
    auto g = GraphModel::create("g");
    add_edge(g, "e", {var_node("a", 1.0), var_node("b", 1.0)},
             [](std::span<const VarMap* const> m) { return m[0]->at("x") + m[1]->at("x"); });
    // The edge value 2 takes 1 from each member, leaving both at 0. The second iteration then
    // measures 0, which is the residual reported.
    const auto r = graph_simulate(g, 0, 1, 0.5, 5);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.residual, 0.0);
    EXPECT_EQ(g.node_table.at("a").vars.at("x"), 0.0);
    EXPECT_EQ(r.n_edges, 1u);
  }
  {
    SCOPED_TRACE("a fresh zone graph converges after one iteration");
    auto g = zone_graph();
    const auto r = graph_simulate(g, 0, 1, 0.5, 50);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.residual, 0.0);
  }
  {
    SCOPED_TRACE("a persistent residual above 1e-4 is not converged");
    auto g = GraphModel::create("g");
    // Bounds of zero width pin a, b has no variables, and the edge value is constant, so no
    // correction can lower the residual. It is still 0.5 at the third and last iteration.
    add_edge(g, "e", {var_node("a", 0.0, {0.0, 0.0}), GraphNode::create("b")}, constant(0.5));
    const auto r = graph_simulate(g, 0, 1, 0.5, 3);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.residual, 0.5);
  }
}

TEST(GraphRunners, BoundsThatCannotBeAppliedNeverMove) {
  // Reversed bounds, then a not-a-number at either end. The node function and the edge value of 3
  // would both move x if the bounds could be applied.
  for (const auto& b : {std::pair{2.0, 1.0}, std::pair{kNaN, 1.0}, std::pair{0.0, kNaN}}) {
    SCOPED_TRACE(b.first);
    auto g = GraphModel::create("g");
    auto n = var_node("a", 0.5, b);
    n.value_fn = node_x();
    add_edge(g, "e", {n, GraphNode::create("b")}, constant(3.0));
    graph_simulate(g, 0, 1, 0.5, 4);
    EXPECT_EQ(g.node_table.at("a").vars.at("x"), 0.5);
    // No decision can move, so the total change is 0 and the descent counts as converged in its
    // first iteration.
    const auto r = graph_optimize(g, 4);
    EXPECT_EQ(g.node_table.at("a").vars.at("x"), 0.5);
    EXPECT_TRUE(r.converged);
  }
}

TEST(GraphOptimize, DescentOnTheEdgesOfEachDecisionNode) {
  // g = e1 (a.x) + e2 (1, a listed twice counts once); e3 touches no decision.
  auto g = GraphModel::create("g");
  add_edge(g, "e1", {var_node("a", 1.0), GraphNode::create("b")}, first_x());
  // These members carry no "x" of their own; the one that e1 brought in for a stays in the table.
  add_edge(g, "e2", {GraphNode::create("a"), GraphNode::create("a")}, constant(1.0));
  add_edge(g, "e3", {GraphNode::create("b"), GraphNode::create("c")}, constant(100.0));
  // The first gradient is 1 + 1 = 2, so x becomes 1 − 0.05 × 2 = 0.9. The second is 0.9 + 1 = 1.9,
  // giving 0.805. Counting a twice in e2 would give a first gradient of 3.
  const auto r = graph_optimize(g, 2);
  EXPECT_EQ(r.iterations, 2u);
  EXPECT_FALSE(r.converged);
  EXPECT_DOUBLE_EQ(g.node_table.at("a").vars.at("x"), 0.805);
  EXPECT_EQ(r.decisions, (std::vector<std::pair<std::string, std::string>>{{"a", "x"}}));
  EXPECT_DOUBLE_EQ((r.values.at({"a", "x"})), 0.805);
  // The residual covers every edge, including e3, which the descent itself never uses.
  EXPECT_EQ(r.residual, 100.0);
  EXPECT_EQ(r.aggregate, "sum");
}

TEST(GraphOptimize, StopsAndLimits) {
  {
    SCOPED_TRACE("at the upper bound with a negative gradient");
    auto g = GraphModel::create("g");
    add_edge(g, "e", {var_node("a", 1.0, {0.0, 1.0}), GraphNode::create("b")}, constant(-1.0));
    // The step would take x to 1.05, but clamping returns it to 1. The measured change is 0, so
    // the run stops at once.
    const auto r = graph_optimize(g, 50);
    EXPECT_EQ(g.node_table.at("a").vars.at("x"), 1.0);
    EXPECT_EQ(r.iterations, 1u);
    EXPECT_TRUE(r.converged);
  }
  {
    SCOPED_TRACE("max_iter 0 still fills the figures");
    auto g = GraphModel::create("g");
    auto a = var_node("a", 3.0);
    a.value_fn = node_x();
    add_edge(g, "e", {a, GraphNode::create("b")}, first_x());
    // No iteration runs, yet the residual, objective and values are still computed from the start
    // values.
    const auto r = graph_optimize(g, 0);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.residual, 3.0);
    EXPECT_EQ(r.objective, 3.0);
    EXPECT_EQ((r.values.at({"a", "x"})), 3.0);
  }
  {
    SCOPED_TRACE("a fresh zone graph has no decisions");
    auto g = zone_graph();
    // An empty decision list ends the run in iteration 1, well short of the limit of 200.
    const auto r = graph_optimize(g, 200);
    EXPECT_TRUE(r.decisions.empty());
    EXPECT_EQ(r.iterations, 1u);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.residual, 0.0);
    EXPECT_TRUE(r.values.empty());
  }
}

TEST(GraphObjective, AggregateModes) {
  // The checks inside are EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that
  // returns a value.
  const auto with = [](std::vector<double> values, model::ObjectiveAggregate mode) {
    auto g = GraphModel::create("g");
    g.aggregate = mode;
    for (size_t i = 0; i < values.size(); ++i) {
      auto n = GraphNode::create("n" + std::to_string(i));
      n.vars["x"] = values[i];
      n.value_fn = node_x();
      EXPECT_TRUE(g.insert_node(n).ok());
    }
    // A node without a function must not count towards the mean: 1, 2 and not-a-number give 3 / 2,
    // not 3 / 4.
    EXPECT_TRUE(g.insert_node(GraphNode::create("plain")).ok());
    return aggregate_objective(g);
  };
  using A = model::ObjectiveAggregate;
  EXPECT_EQ(with({1.0, 2.0, kNaN, kInf}, A::Sum), 3.0);
  EXPECT_EQ(with({1.0, 2.0, kNaN}, A::Mean), 1.5);
  // No value is kept, so the mean is 0 rather than 0 / 0.
  EXPECT_EQ(with({kNaN, -kInf}, A::Mean), 0.0);
  EXPECT_EQ(with({}, A::Sum), 0.0);
  EXPECT_EQ(with({4.0}, A::None), 0.0);
}

TEST(GraphControl, TracesPerStepAndRefusedSizes) {
  {
    SCOPED_TRACE("steps 0");
    auto g = GraphModel::create("g");
    ASSERT_TRUE(g.insert_node(var_node("a", 1.0)).ok());
    ASSERT_TRUE(g.insert_node(GraphNode::create("b")).ok());
    // Even with no steps each node gets a trace entry, so b appears although it has no variables.
    const auto r = graph_control(g, 0, 7.5);
    EXPECT_EQ(r.traces, (std::map<std::string, std::vector<double>>{{"a", {}}, {"b", {}}}));
    EXPECT_EQ(r.last_iterations, 0u);
    EXPECT_EQ(r.value, 7.5);
  }
  {
    SCOPED_TRACE("two steps of descent");
    auto g = GraphModel::create("g");
    add_edge(g, "e", {var_node("a", 1.0), GraphNode::create("b")}, first_x());
    const auto r = graph_control(g, 2, 0.0);
    EXPECT_EQ(r.steps, 2u);
    // Each inner iteration changes x by far more than 1e-9, so every descent uses its full 8
    // iterations.
    EXPECT_EQ(r.last_iterations, 8u);
    ASSERT_EQ(r.traces.at("a").size(), 2u);
    // Each inner iteration moves x by −0.05 × x.
    double x = 1.0;
    for (int k = 0; k < 8; ++k) x -= 0.05 * x;
    // Exact equality holds because the loop above repeats the runner's arithmetic in the same
    // order. The second step goes on from the first one's x, so 16 moves lie behind the last trace
    // value.
    EXPECT_EQ(r.traces.at("a")[0], x);
    for (int k = 0; k < 8; ++k) x -= 0.05 * x;
    EXPECT_EQ(r.traces.at("a")[1], x);
    EXPECT_TRUE(r.traces.at("b").empty());
  }
  {
    SCOPED_TRACE("too many trace values");
    auto g = GraphModel::create("g");
    ASSERT_TRUE(g.insert_node(var_node("a", 1.0)).ok());
    ASSERT_TRUE(g.insert_node(var_node("b", 1.0)).ok());
    const auto r = graph_control(g, std::numeric_limits<uint64_t>::max(), 1.0);
    EXPECT_EQ(r.steps, 0u);
    EXPECT_TRUE(r.traces.empty());
    EXPECT_EQ(r.last_iterations, 0u);
    // The smallest refused count for two nodes: 1,000,001 steps against an allowance of 2,000,000
    // / 2.
    const auto limit = graph_control(g, kMaxStored / 2 + 1, 1.0);
    EXPECT_EQ(limit.steps, 0u);
  }
  {
    SCOPED_TRACE("a graph without nodes returns at once");
    auto g = GraphModel::create("g");
    // Looping over this many steps would not end in practice, so the result must come from one
    // descent, which stops in iteration 1 for lack of decisions.
    const auto r = graph_control(g, std::numeric_limits<uint64_t>::max(), 1.0);
    EXPECT_EQ(r.steps, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(r.last_iterations, 1u);
    EXPECT_TRUE(r.traces.empty());
  }
}

TEST(GraphEstimate, MeanOfAllObservations) {
  auto g = GraphModel::create("g");
  // The mean is 2 and both differences are 1, so rmse is the root of 2 / 2.
  const auto r = graph_estimate(g, {{"a", 1.0}, {"b", 3.0}}, 10);
  EXPECT_EQ(r.estimates, (std::map<std::string, double>{{"a", 2.0}, {"b", 2.0}}));
  EXPECT_EQ(r.rmse, 1.0);
  EXPECT_TRUE(r.converged);
  const auto none = graph_estimate(g, {}, 10);
  EXPECT_TRUE(none.estimates.empty());
  EXPECT_EQ(none.rmse, 0.0);
  EXPECT_TRUE(none.converged);
}

TEST(GraphValidate, PredictionsFromNodeVariables) {
  auto g = GraphModel::create("g");
  auto a = GraphNode::create("a");
  a.vars = {{"x", 1.0}, {"y", 3.0}};
  auto b = GraphNode::create("b");
  b.vars = {{"x", 50.0}};
  ASSERT_TRUE(g.insert_node(a).ok());
  ASSERT_TRUE(g.insert_node(b).ok());
  const struct {
    const char* what;
    Observations obs;
    double rmse, score, max_abs;
  } cases[] = {
      {"first node holding the name predicts", {{"x", 2.0}, {"y", 3.0}}, std::sqrt(0.5), 0.5, 1.0},
      {"unmatched names predict 0", {{"p", 3.0}, {"q", 4.0}}, std::sqrt(12.5), 1.0, 4.0},
      {"one observation scores 1", {{"x", 9.0}}, 8.0, 1.0, 8.0},
      {"none", {}, 0.0, 1.0, 0.0},
  };
  // In the first case x is predicted as 1 from a, not 50 from b, so the errors are 1 and 0. In the
  // second both predictions are 0: sse is 9 + 16 = 25, rmse the root of 12.5, and the score 1 for
  // lack of spread.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = graph_validate(g, c.obs);
    EXPECT_DOUBLE_EQ(r.rmse, c.rmse);
    EXPECT_DOUBLE_EQ(r.score, c.score);
    EXPECT_EQ(r.max_abs_error, c.max_abs);
    EXPECT_EQ(r.count, c.obs.size());
  }
}

TEST(GraphSurrogate, DescribesEveryNode) {
  auto g = GraphModel::create("g");
  const auto empty = graph_surrogate(g, "rbf", 12);
  EXPECT_TRUE(empty.infos.empty());
  EXPECT_EQ(empty.kind, "rbf");
  EXPECT_EQ(empty.count, 12u);
  auto a = var_node("a", 4.0);
  a.value_fn = node_x();
  ASSERT_TRUE(g.insert_node(a).ok());
  ASSERT_TRUE(g.insert_node(GraphNode::create("b")).ok());
  const auto r = graph_surrogate(g, "poly", 3);
  const auto& ia = r.infos.at("a");
  EXPECT_EQ(ia.kind, "poly");
  EXPECT_EQ(ia.features, std::vector<std::string>{"x"});
  EXPECT_EQ(ia.count, 3u);
  EXPECT_EQ(ia.n_features, 1u);
  EXPECT_EQ(ia.value, 4.0);
  // A node without a function reports the value 0.
  EXPECT_EQ(r.infos.at("b").value, 0.0);
  EXPECT_EQ(r.infos.at("b").n_features, 0u);
}

TEST(GraphSensitivity, PlusAndMinusCasesRestoreTheValues) {
  auto g = GraphModel::create("g");
  auto a = GraphNode::create("a");
  a.vars = {{"x", 2.0}, {"z", 0.0}};
  a.value_fn = std::make_shared<const model::NodeFunction>(
      [](const VarMap& v, const VarMap&) { return v.at("x") * v.at("x") + v.at("z"); });
  ASSERT_TRUE(g.insert_node(a).ok());
  // The function is x² + z, so x = 3 gives 9 and x = 1 gives 1. Scaling z leaves it at 0, so both
  // its cases equal the base. The missing name is dropped, while the repeated x is listed twice
  // but overwrites its own two cases.
  const auto r = graph_sensitivity(g, {"x", "missing", "z", "x"}, 0.5);
  EXPECT_EQ(r.base, 4.0);
  EXPECT_EQ(r.step, 0.5);
  EXPECT_EQ(r.params, (std::vector<std::string>{"x", "z", "x"}));
  EXPECT_EQ(r.cases, (std::map<std::string, double>{{"x_minus", 1.0}, {"x_plus", 9.0}, {"z_minus", 4.0},
                                                     {"z_plus", 4.0}}));
  // Exact equality is expected because the saved value itself is written back after each pair of
  // cases.
  EXPECT_EQ(g.node_table.at("a").vars.at("x"), 2.0);
  EXPECT_EQ(g.node_table.at("a").vars.at("z"), 0.0);
  const auto none = graph_sensitivity(g, {}, 0.1);
  EXPECT_TRUE(none.params.empty() && none.cases.empty());
  EXPECT_EQ(none.base, 4.0);
}

}  // namespace
}  // namespace kivo_graph::seven_tasks
