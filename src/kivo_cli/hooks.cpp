/*
 * Forwards two calls of the loader to the solver and task components and turns each
 * tuning-registry finding into text, so the loader includes neither component's headers.
 */
#include "kivo_cli/hooks.hpp"

#include "kivo_core/diag.hpp"
#include "kivo_engine/verify.hpp"
#include "kivo_task/tasks/estimation.hpp"

namespace kivo::loader::hooks {

std::vector<std::string> tuning_findings() {
  std::vector<std::string> out;
  for (const auto& f : kivo_engine::verify::check_tuning_registry_complete()) out.push_back(kivo_core::diag::to_text(f));
  return out;
}

void install_builtins_once() { kivo_task::tasks::estimation::install_builtins(); }

}  // namespace kivo::loader::hooks
