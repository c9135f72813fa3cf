/*
 * Tests two separate things: the dispatch from a task's kind to its outcome, and the slot that
 * holds the registered graph router. The router tests use a small fake whose plan travels inside a
 * type-erased handle, so they can check that the handle gives its content back only under the
 * right type.
 */
#include "kivo_task/tasks/run.hpp"

#include <gtest/gtest.h>

#include "kivo_task/tasks/opt_in.hpp"

namespace kivo_task::tasks {
namespace {

TEST(TaskDispatch, KindsWithoutRunnersAndWithoutKind) {
  const Flat flat;
  const std::string system = "S";
  const std::vector<std::pair<TaskKind, std::string>> pending = {
      {TaskKind::Sensitivity, "sensitivity"}, {TaskKind::Estimation, "estimation"},
      {TaskKind::Control, "control"},         {TaskKind::Surrogate, "surrogate"},
      {TaskKind::Validation, "validation"},   {TaskKind::Forecast, "forecast"},
  };
  for (const auto& [kind, name] : pending) {
    Task t;
    t.name = "t";
    t.kind = kind;
    auto r = run(t, BoundTask{t, flat, system});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "compute-task 't' (kind=" + name + "): not implemented yet — not available yet in this build");
  }
  // With no kind set, dispatch fails before any runner is called, and the message shows the empty
  // kind in quotes.
  Task none;
  none.name = "n";
  auto r = run(none, BoundTask{none, flat, system});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<TaskError::UnknownKind>());
  EXPECT_NE(r.error().text().find("(got \"\")"), std::string::npos);

  // A runner's success becomes the Outcome of its kind.
  Task d;
  d.name = "d";
  d.kind = TaskKind::Data;
  d.samples = kivo_syntax::tasks::SampleTable{{{}}, {{2.0}}};
  auto data = run(d, BoundTask{d, flat, system});
  ASSERT_TRUE(data.ok());
  // Checks the alternative's index, which ties the order of the variant to the order of the kinds.
  EXPECT_EQ(outcome_kind(*data), TaskKind::Data);
}

// The fake's private payload; the handle carries it without the router interface knowing the type.
struct Plan {
  int zones = 0;
};

// Ignores the model and always plans three zones, so zones 0 to 2 are valid. Routing first
// recovers the plan from the handle, then checks the zone, and returns a fixed outcome.
class FakeRouter final : public opt_in::GraphRouter {
 public:
  kivo_core::Result<opt_in::GraphPlanHandle, opt_in::GraphRouteError> plan(const kivo_hir::Hir&,
                                                                            kivo_core::ModelId) const override {
    return opt_in::GraphPlanHandle::make(Plan{3});
  }
  kivo_core::Result<opt_in::GraphOutcome, opt_in::GraphRouteError> route(const opt_in::GraphPlanHandle& h, size_t zone,
                                                                          size_t) const override {
    // Yields null when the handle was made from another type, and this has to be tested before the
    // zone count is read.
    const Plan* p = h.downcast_ref<Plan>();
    if (p == nullptr) return kivo_core::err(opt_in::GraphRouteError{opt_in::GraphRouteError::WrongHandle{}});
    if (zone >= static_cast<size_t>(p->zones)) {
      return kivo_core::err(opt_in::GraphRouteError{opt_in::GraphRouteError::ZoneRange{zone, 3}});
    }
    return opt_in::GraphOutcome{opt_in::GraphOutcome::Optimize{1.5}};
  }
};

// The routers are static because the slot keeps the address of the one registered and still points
// to it after the test ends. The second registration replaces the first.
TEST(GraphRouterSlot, RegistrationAndHandles) {
  static const FakeRouter first, second;
  opt_in::set_graph_router(first);
  opt_in::set_graph_router(second);
  EXPECT_EQ(opt_in::graph_router(), &second);

  const kivo_hir::Hir hir;
  auto handle = second.plan(hir, kivo_core::ModelId(0));
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->downcast_ref<Plan>()->zones, 3);
  EXPECT_EQ(handle->downcast_ref<int>(), nullptr);
  EXPECT_EQ(second.route(*handle, 3, 0).error().text(), "graph route: zone 3 out of range (the plan has 3 zone(s))");
  // The handle holds an int here, so the wrong type is reported even though zone 0 would be valid.
  EXPECT_EQ(second.route(opt_in::GraphPlanHandle::make(7), 0, 0).error().text(),
            "graph route: the handle holds no partition plan");
  EXPECT_TRUE(std::holds_alternative<opt_in::GraphOutcome::Optimize>(second.route(*handle, 0, 0)->v));
}

}  // namespace
}  // namespace kivo_task::tasks
