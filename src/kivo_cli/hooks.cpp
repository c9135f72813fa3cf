#include "kivo_cli/hooks.hpp"

#include <mutex>

namespace kivo::loader::hooks {

std::vector<std::string> tuning_findings() { return {}; }

void install_builtins_once() {
  static std::once_flag once;
  std::call_once(once, [] {});
}

}  // namespace kivo::loader::hooks
