// Services the loader calls from other components: the findings of the
// solver's tuning-registry check, and the estimation built-in functions
// (nothing to register until the estimation tasks exist).
#pragma once

#include <string>
#include <vector>

namespace kivo::loader::hooks {

// One display text per finding of the tuning-registry check.
std::vector<std::string> tuning_findings();

// Registers the estimation built-in functions once per process; until the
// estimation tasks exist there is nothing to register.
void install_builtins_once();

}  // namespace kivo::loader::hooks
