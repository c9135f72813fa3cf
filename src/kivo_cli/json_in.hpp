// The nesting guard of the program's JSON readers (session lines and
// snapshots): the one in kivo_core, which every reader of outside JSON uses.
#pragma once

#include "kivo_core/json_depth.hpp"

namespace kivo::json_in {

using kivo_core::json_depth::kMaxJsonDepth;
using kivo_core::json_depth::nesting_fault;

}  // namespace kivo::json_in
