// Services the loader calls from other components: the findings of the
// solver's tuning-registry check, and the estimation built-in functions.
#pragma once

#include <string>
#include <vector>

namespace kivo::loader::hooks {

// One display text per finding of the tuning-registry check.
std::vector<std::string> tuning_findings();

// Registers the estimation built-in functions (KF_step, kf_step) once per
// process; later calls return at once.
void install_builtins_once();

}  // namespace kivo::loader::hooks
