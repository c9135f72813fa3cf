#include "kivo_cli/hooks.hpp"

#include <mutex>

#include "kivo_core/diag.hpp"
#include "kivo_engine/verify.hpp"

namespace kivo::loader::hooks {

std::vector<std::string> tuning_findings() {
  std::vector<std::string> out;
  for (const auto& f : kivo_engine::verify::check_tuning_registry_complete()) out.push_back(kivo_core::diag::to_text(f));
  return out;
}

void install_builtins_once() {
  static std::once_flag once;
  std::call_once(once, [] {});
}

}  // namespace kivo::loader::hooks
