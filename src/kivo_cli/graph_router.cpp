/*
 * Answers both graph calls with a NotAvailable error that names the refused operation, without
 * reading the arguments, and hands one shared backend instance to the task layer.
 */
#include "kivo_cli/graph_router.hpp"

namespace kivo::graph_router {

namespace opt_in = kivo_task::tasks::opt_in;

kivo_core::Result<opt_in::GraphPlanHandle, opt_in::GraphRouteError> GraphBackend::plan(const kivo_hir::Hir&,
                                                                                       kivo_core::ModelId) const {
  return kivo_core::err(opt_in::GraphRouteError{opt_in::GraphRouteError::NotAvailable{"graph plan"}});
}

kivo_core::Result<opt_in::GraphOutcome, opt_in::GraphRouteError> GraphBackend::route(const opt_in::GraphPlanHandle&,
                                                                                     size_t, size_t) const {
  return kivo_core::err(opt_in::GraphRouteError{opt_in::GraphRouteError::NotAvailable{"graph route"}});
}

const GraphBackend& backend() {
  // Built once on first use, even with concurrent callers, and alive until program exit, so the
  // returned reference stays valid.
  static const GraphBackend instance;
  return instance;
}

void install() { opt_in::set_graph_router(backend()); }

}  // namespace kivo::graph_router
