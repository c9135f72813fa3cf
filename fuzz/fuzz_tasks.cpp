// The compute-task section reader: any text gives the task records or a
// ParseError whose message renders.
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "kivo_syntax/tasks/parse.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tasks = kivo_syntax::tasks::parse::parse_tasks(kivo_fuzz::as_text(data, size));
  if (!tasks.ok()) (void)kivo_syntax::parser::errors::to_text(tasks.error());
  return 0;
}
