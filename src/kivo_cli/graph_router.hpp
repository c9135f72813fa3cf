// The command line's graph backend, through which graph-mode task work on a
// partitioned system reaches the partition graph.
#pragma once

#include "kivo_task/tasks/opt_in.hpp"

namespace kivo::graph_router {

// The one implementation of the task layer's graph router; stateless. Until
// the partition graph is part of this build, `plan` and `route` answer that
// it is not available.
class GraphBackend final : public kivo_task::tasks::opt_in::GraphRouter {
 public:
  kivo_core::Result<kivo_task::tasks::opt_in::GraphPlanHandle, kivo_task::tasks::opt_in::GraphRouteError> plan(
      const kivo_hir::Hir& hir, kivo_core::ModelId system) const override;
  kivo_core::Result<kivo_task::tasks::opt_in::GraphOutcome, kivo_task::tasks::opt_in::GraphRouteError> route(
      const kivo_task::tasks::opt_in::GraphPlanHandle& plan, size_t zone, size_t hook) const override;
};

// The backend instance the program registers.
const GraphBackend& backend();

// Registers the backend as the task layer's graph router; called by the
// program entry before any command runs.
void install();

}  // namespace kivo::graph_router
