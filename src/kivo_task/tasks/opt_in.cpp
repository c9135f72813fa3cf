/*
 * Words graph routing failures as one-line messages and keeps the process-wide router pointer.
 * Setter and getter share one function-local slot, the setter under the exclusive lock and the
 * getter under the shared one, so concurrent lookups do not block each other.
 */
#include "kivo_task/tasks/opt_in.hpp"

#include <mutex>

#include <fmt/format.h>

#include "kivo_task/overload.hpp"
#include <fmt/ranges.h>

#include "kivo_core/num_text.hpp"

namespace kivo_task::tasks::opt_in {

std::string GraphRouteError::text() const {
  using E = GraphRouteError;
  // There is no catch-all handler, so a new error alternative fails to compile until it gets its
  // own text.
  return std::visit(
      Overload{
          [](const E::Plan& x) { return fmt::format("graph plan: {}", x.text); },
          [](const E::WrongHandle&) { return std::string("graph route: the handle holds no partition plan"); },
          [](const E::ZoneRange& x) {
            return fmt::format("graph route: zone {} out of range (the plan has {} zone(s))", x.index, x.count);
          },
          [](const E::HookRange& x) {
            return fmt::format("graph route: hook {} out of range (the zone has {} hook(s))", x.index, x.count);
          },
          [](const E::Simulate& x) { return fmt::format("graph simulate: no result ({})", kivo_core::number_text(x.value)); },
          [](const E::Sensitivity& x) {
            return fmt::format("graph sensitivity: no entries for {}", fmt::join(x.names, ", "));
          },
          [](const E::Control&) { return std::string("graph control: empty result"); },
      },
      v);
}

namespace router_slot {
Slot& SLOT() {
  static Slot slot;
  return slot;
}
}  // namespace router_slot

void set_graph_router(const GraphRouter& router) {
  auto& slot = router_slot::SLOT();
  std::unique_lock guard(slot.lock);
  slot.router = &router;
}

// Null before registration. The lock covers only the pointer read and is released on return, so
// calls on the router run outside it.
const GraphRouter* graph_router() {
  auto& slot = router_slot::SLOT();
  std::shared_lock guard(slot.lock);
  return slot.router;
}

}  // namespace kivo_task::tasks::opt_in
