// The decision task's objective grammar: any text parses to a direction and
// an optional bound of at least 1, or fails with a reason text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common.hpp"
#include "kivo_task/tasks/decision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = kivo_task::tasks::decision::parse_objective_text(kivo_fuzz::as_text(data, size));
  if (r && r->bound && *r->bound == 0) std::abort();
  return 0;
}
