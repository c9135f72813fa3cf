/*
 * Exercises the graph backend through plan and route and reads each answer out of the outcome or
 * error variant. Except in the last test, which plans from a HIR, the handles are built by hand,
 * so the expected numbers follow from a single node value, x = 1. A hook is addressed by its
 * position in the list given to plan_with, so reordering a list changes the indices that the
 * assertions must use. Handles are reused between calls within a test, which relies on a run
 * leaving the plan as it was.
 */
#include "kivo_cli/graph_router.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kivo_graph/from_hir.hpp"

namespace kivo::graph_router {
namespace {

namespace opt_in = kivo_task::tasks::opt_in;
namespace gm = kivo_graph::model;
using kivo_graph::from_hir::GraphPlan;
using kivo_graph::from_hir::HookKind;
using Outcome = opt_in::GraphOutcome;
using RouteError = opt_in::GraphRouteError;

// One zone whose node "a" holds x = 1 (bounds ±10, value x) and whose edge
// "e" (a, b) has the value of a's x, with the given hooks.
opt_in::GraphPlanHandle plan_with(std::vector<HookKind> hooks, bool with_edge = true) {
  auto g = gm::GraphModel::create("zone_Z");
  auto a = gm::GraphNode::create("a");
  a.vars["x"] = 1.0;
  a.bounds["x"] = {-10.0, 10.0};
  a.value_fn = std::make_shared<const gm::NodeFunction>([](const gm::VarMap& v, const gm::VarMap&) { return v.at("x"); });
  // A helper that returns a value cannot use the ASSERT macros, which return void, so a failed
  // insert is recorded and the building goes on.
  EXPECT_TRUE(g.insert_node(a).ok());
  if (with_edge) {
    // The function receives the variables of the edge's members in member order, so m[0] belongs
    // to "a". Node "b" enters the graph only through this edge and has no variables.
    auto fn = std::make_shared<const gm::EdgeFunction>(
        [](std::span<const gm::VarMap* const> m) { return m[0]->at("x"); });
    EXPECT_TRUE(g.insert_edge(gm::GraphEdge::create("e", {gm::GraphNode::create("a"), gm::GraphNode::create("b")}, fn))
                    .ok());
  }
  GraphPlan plan;
  plan.zones.push_back({"Z", std::move(g), std::move(hooks), 1});
  return opt_in::GraphPlanHandle::make(std::move(plan));
}

TEST(GraphRouter, ForeignHandleIsRefusedBeforeAnyIndex) {
  // One handle is empty and the other holds a string instead of a GraphPlan. Both indices are out
  // of range too, so WrongHandle can only come from a check made before them.
  for (const auto& handle : {opt_in::GraphPlanHandle{}, opt_in::GraphPlanHandle::make(std::string("plan"))}) {
    const auto r = backend().route(handle, 99, 99);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::holds_alternative<RouteError::WrongHandle>(r.error().v));
  }
}

TEST(GraphRouter, IndicesEqualToTheirCountAreOutOfRange) {
  // One zone with one hook makes 1 the first invalid index for both. Each call below gets one bad
  // index and one good one, so the error can be traced to a single cause.
  const auto handle = plan_with({HookKind{HookKind::Optimize{200}}});
  const auto zone = backend().route(handle, 1, 0);
  ASSERT_FALSE(zone.ok());
  const auto* z = std::get_if<RouteError::ZoneRange>(&zone.error().v);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->index, 1u);
  EXPECT_EQ(z->count, 1u);
  const auto hook = backend().route(handle, 0, 1);
  ASSERT_FALSE(hook.ok());
  const auto* h = std::get_if<RouteError::HookRange>(&hook.error().v);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->index, 1u);
  EXPECT_EQ(h->count, 1u);
}

TEST(GraphRouter, EachRunWorksOnACopyOfTheZoneGraph) {
  const auto handle = plan_with({HookKind{HookKind::Optimize{200}}});
  const auto first = backend().route(handle, 0, 0);
  const auto second = backend().route(handle, 0, 0);
  ASSERT_TRUE(first.ok() && second.ok());
  // 200 descent steps x ← 0.95 x from 1; a second run from the moved value
  // would end near 0.95^400.
  const double best = std::get<Outcome::Optimize>(first->v).best;
  // The expected value is about 3.5e-5 and a run from the moved value would end near 1.2e-9, so a
  // tolerance of 1e-12 tells them apart and still allows for rounding.
  EXPECT_NEAR(best, std::pow(0.95, 200), 1e-12);
  EXPECT_EQ(std::get<Outcome::Optimize>(second->v).best, best);
}

TEST(GraphRouter, HooksAndTheirOutcomes) {
  const auto handle = plan_with({
      HookKind{HookKind::Simulate{0.25, 3, 0.0, 1.0}},                 // 0: the edge keeps a residual
      HookKind{HookKind::Estimate{}},                                  // 1
      HookKind{HookKind::Sensitivity{0.5, {"x", "nowhere"}}},          // 2
      HookKind{HookKind::Sensitivity{0.5, {"nowhere"}}},               // 3
      HookKind{HookKind::Sensitivity{0.5, {}}},                        // 4
      HookKind{HookKind::Validate{}},                                  // 5
      HookKind{HookKind::Surrogate{7, "rbf"}},                         // 6
      HookKind{HookKind::Control{2, 0.5}},                             // 7
      HookKind{HookKind::Control{0, 0.5}},                             // 8
  });
  {
    // The error has to carry the residual itself, above 1e-4.
    // ConvergedSimulationGivesTheStartValuesOnTheGrid leaves the edge out to expect the opposite
    // result.
    const auto r = backend().route(handle, 0, 0);
    ASSERT_FALSE(r.ok());
    const auto* e = std::get_if<RouteError::Simulate>(&r.error().v);
    ASSERT_NE(e, nullptr);
    EXPECT_GT(e->value, 1e-4);
  }
  EXPECT_EQ(std::get<Outcome::Estimate>(backend().route(handle, 0, 1)->v).value, 0.0);
  {
    // Hooks 2 to 4 separate three cases: one known name among unknown ones is enough for success,
    // a list of only unknown names is an error that returns them, and an empty list succeeds
    // without cases.
    const auto r = backend().route(handle, 0, 2);
    ASSERT_TRUE(r.ok());
    const auto& cases = std::get<Outcome::Sensitivity>(r->v).cases;
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_EQ(cases[0].var, "x");
    EXPECT_EQ(cases[1].var, "nowhere");
    EXPECT_TRUE(cases[0].plus.empty() && cases[0].minus.empty());
  }
  {
    const auto r = backend().route(handle, 0, 3);
    ASSERT_FALSE(r.ok());
    const auto* e = std::get_if<RouteError::Sensitivity>(&r.error().v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->names, std::vector<std::string>{"nowhere"});
  }
  EXPECT_TRUE(std::get<Outcome::Sensitivity>(backend().route(handle, 0, 4)->v).cases.empty());
  // No observations are supplied, hence the count of 0 beside a score of 1. The metrics are a
  // vector, so their order is compared too.
  EXPECT_EQ(std::get<Outcome::Validate>(backend().route(handle, 0, 5)->v).metrics,
            (std::vector<std::pair<std::string, double>>{
                {"rmse", 0.0}, {"score", 1.0}, {"max_abs_error", 0.0}, {"count", 0.0}}));
  {
    const auto r = backend().route(handle, 0, 6);
    ASSERT_TRUE(r.ok());
    const auto& infos = std::get<Outcome::Surrogate>(r->v).infos;
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].node, "a");
    EXPECT_EQ(infos[0].kind, "rbf");
    EXPECT_EQ(infos[0].features, std::vector<std::string>{"x"});
    EXPECT_EQ(infos[0].count, 7u);
    EXPECT_EQ(infos[0].value, 1.0);
    // A node without variables still expects an entry, after "a".
    EXPECT_EQ(infos[1].node, "b");
  }
  {
    const auto r = backend().route(handle, 0, 7);
    ASSERT_TRUE(r.ok());
    const auto& traces = std::get<Outcome::Control>(r->v).traces;
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].first, "a");
    // The trace length of 2 matches the hook's first value; with 0 in that place, hook 8 expects
    // an error instead of empty traces.
    EXPECT_EQ(traces[0].second.size(), 2u);
    EXPECT_TRUE(traces[1].second.empty());
  }
  {
    const auto r = backend().route(handle, 0, 8);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::holds_alternative<RouteError::Control>(r.error().v));
  }
}

TEST(GraphRouter, ConvergedSimulationGivesTheStartValuesOnTheGrid) {
  const auto handle = plan_with({HookKind{HookKind::Simulate{0.3, 5, 0.0, 1.0}}}, false);
  const auto r = backend().route(handle, 0, 0);
  ASSERT_TRUE(r.ok());
  const auto& traj = std::get<Outcome::Simulate>(r->v).traj;
  // Five grid points enclose 5 - 1 = 4 steps, so steps is one less than the trajectory's size.
  EXPECT_EQ(traj.steps, 4u);
  ASSERT_EQ(traj.size(), 5u);
  EXPECT_EQ(traj.t.front(), 0.0);
  EXPECT_EQ(traj.t.back(), 1.0);
  EXPECT_EQ(traj.y.back(), std::vector<double>{1.0});
}

TEST(GraphRouter, PlansAPartitionedSystemAndPassesPartitionErrorsOn) {
  kivo_hir::Hir hir;
  kivo_hir::Model sys;
  sys.name = "Plant";
  sys.kind = kivo_hir::ModelKind::System;
  kivo_hir::Model zone;
  zone.name = "Area";
  hir.models = {sys, zone};
  const auto refused = backend().plan(hir, kivo_core::ModelId(0));
  ASSERT_FALSE(refused.ok());
  const auto* e = std::get_if<RouteError::Plan>(&refused.error().v);
  ASSERT_NE(e, nullptr);
  // The expected text comes from the partition error itself, so a change of its wording does not
  // break this test.
  EXPECT_EQ(e->text, (kivo_graph::from_hir::GraphFromHirError{
                          kivo_graph::from_hir::GraphFromHirError::NoPartitions{"Plant"}}.text()));
  EXPECT_FALSE(backend().plan(hir, kivo_core::ModelId(9)).ok());

  kivo_hir::Partition p;
  p.name = "north";
  p.id = 1;
  p.binding.emplace();
  p.binding->zone_model = kivo_core::ModelId(1);
  // The HIR holds copies of the models, so the partition has to be set there; changing sys would
  // have no effect.
  hir.models[0].partitions = {p};
  const auto handle = backend().plan(hir, kivo_core::ModelId(0));
  ASSERT_TRUE(handle.ok());
  const auto* plan = handle->downcast_ref<GraphPlan>();
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(plan->zones.size(), 1u);
  // No hook was added here, so this call relies on planning to supply an Optimize hook at index 0.
  const auto routed = backend().route(*handle, 0, 0);
  ASSERT_TRUE(routed.ok());
  EXPECT_EQ(std::get<Outcome::Optimize>(routed->v).best, 0.0);
}

}  // namespace
}  // namespace kivo::graph_router
