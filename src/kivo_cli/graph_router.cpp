#include "kivo_cli/graph_router.hpp"

#include <algorithm>

#include "kivo_graph/from_hir.hpp"
#include "kivo_graph/seven_tasks.hpp"
#include "kivo_task/overload.hpp"

namespace kivo::graph_router {

namespace opt_in = kivo_task::tasks::opt_in;

namespace {

using kivo_core::err;
using kivo_graph::from_hir::GraphPlan;
using kivo_graph::from_hir::HookKind;
using Outcome = opt_in::GraphOutcome;
using RouteError = opt_in::GraphRouteError;
namespace tasks = kivo_graph::seven_tasks;

// The start values on an even grid over the span (one point per stored
// copy): nodes by name, each node's variables by name.
kivo_numeric::trajectory::Trajectory trajectory_of(const tasks::GraphSimulateResult& r, double t_start,
                                                   double t_end) {
  kivo_numeric::trajectory::Trajectory traj;
  traj.steps = r.steps;
  if (r.trajectory.empty()) return traj;
  std::vector<double> row;
  for (const auto& [node, copies] : r.trajectory) {
    if (copies.empty()) continue;
    std::vector<std::pair<std::string, double>> vars(copies.front().begin(), copies.front().end());
    std::sort(vars.begin(), vars.end());
    for (const auto& [name, value] : vars) row.push_back(value);
  }
  const double h = t_end > t_start ? (t_end - t_start) / static_cast<double>(r.steps) : 0.0;
  for (uint64_t i = 0; i <= r.steps; ++i) traj.push(t_start + static_cast<double>(i) * h, row);
  return traj;
}

kivo_core::Result<Outcome, RouteError> run_hook(kivo_graph::model::GraphModel& graph, const HookKind& hook) {
  return std::visit(
      kivo_task::Overload{
          [&](const HookKind::Simulate& h) -> kivo_core::Result<Outcome, RouteError> {
            const auto r = tasks::graph_simulate(graph, h.t_start, h.t_end, h.dt, h.max_iter);
            if (!r.converged) return err(RouteError{RouteError::Simulate{r.residual}});
            return Outcome{Outcome::Simulate{trajectory_of(r, h.t_start, h.t_end)}};
          },
          [&](const HookKind::Optimize& h) -> kivo_core::Result<Outcome, RouteError> {
            return Outcome{Outcome::Optimize{tasks::graph_optimize(graph, h.max_iter).objective}};
          },
          [&](const HookKind::Estimate&) -> kivo_core::Result<Outcome, RouteError> {
            const double rmse = tasks::graph_estimate(graph, {}, 10).rmse;
            return Outcome{Outcome::Estimate{rmse * rmse}};
          },
          [&](const HookKind::Sensitivity& h) -> kivo_core::Result<Outcome, RouteError> {
            const auto r = tasks::graph_sensitivity(graph, h.params, h.step);
            if (!h.params.empty() && r.params.empty()) return err(RouteError{RouteError::Sensitivity{h.params}});
            Outcome::Sensitivity out;
            for (const auto& name : h.params) out.cases.push_back(kivo_task::tasks::sensitivity::SensitivityCase::empty(name));
            return Outcome{std::move(out)};
          },
          [&](const HookKind::Validate&) -> kivo_core::Result<Outcome, RouteError> {
            const auto r = tasks::graph_validate(graph, {});
            return Outcome{Outcome::Validate{{{"rmse", r.rmse},
                                              {"score", r.score},
                                              {"max_abs_error", r.max_abs_error},
                                              {"count", static_cast<double>(r.count)}}}};
          },
          [&](const HookKind::Surrogate& h) -> kivo_core::Result<Outcome, RouteError> {
            auto r = tasks::graph_surrogate(graph, h.kind, h.count);
            Outcome::Surrogate out;
            for (auto& [node, info] : r.infos) {
              out.infos.push_back({node, std::move(info.kind), std::move(info.features), info.count, info.value});
            }
            return Outcome{std::move(out)};
          },
          [&](const HookKind::Control& h) -> kivo_core::Result<Outcome, RouteError> {
            auto r = tasks::graph_control(graph, h.steps, h.value);
            const bool traced = std::any_of(r.traces.begin(), r.traces.end(),
                                            [](const auto& t) { return !t.second.empty(); });
            if (!traced) return err(RouteError{RouteError::Control{}});
            Outcome::Control out;
            for (auto& [node, values] : r.traces) out.traces.emplace_back(node, std::move(values));
            return Outcome{std::move(out)};
          },
      },
      hook.v);
}

}  // namespace

kivo_core::Result<opt_in::GraphPlanHandle, opt_in::GraphRouteError> GraphBackend::plan(
    const kivo_hir::Hir& hir, kivo_core::ModelId system) const {
  if (system.value >= hir.models.size()) {
    return err(RouteError{RouteError::Plan{"system model id " + std::to_string(system.value) + " is not in the model list"}});
  }
  auto built = kivo_graph::from_hir::graph_partition_from_hir(hir, system);
  if (!built) return err(RouteError{RouteError::Plan{built.error().text()}});
  return opt_in::GraphPlanHandle::make(std::move(*built));
}

kivo_core::Result<opt_in::GraphOutcome, opt_in::GraphRouteError> GraphBackend::route(
    const opt_in::GraphPlanHandle& handle, size_t zone, size_t hook) const {
  const GraphPlan* plan = handle.downcast_ref<GraphPlan>();
  if (plan == nullptr) return err(RouteError{RouteError::WrongHandle{}});
  if (zone >= plan->zones.size()) return err(RouteError{RouteError::ZoneRange{zone, plan->zones.size()}});
  const auto& z = plan->zones[zone];
  if (hook >= z.hooks.size()) return err(RouteError{RouteError::HookRange{hook, z.hooks.size()}});
  // The runners change the variables of the graph they get: each run works
  // on its own copy, so the plan stays as it was built.
  auto graph = z.graph;
  return run_hook(graph, z.hooks[hook]);
}

const GraphBackend& backend() {
  static const GraphBackend instance;
  return instance;
}

void install() { opt_in::set_graph_router(backend()); }

}  // namespace kivo::graph_router
