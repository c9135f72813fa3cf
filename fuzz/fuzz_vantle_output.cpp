// libFuzzer harness: the parsers of what `kivo` prints (check summary, solve
// and simulate JSON, the whitespace-table fallback) on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kivo_vantle::parse_check_summary(text);
  (void)kivo_vantle::parse_solve_output(text);
  if (!kivo_vantle::parse_simulate_output(text)) (void)kivo_vantle::series_from_table(text);
  return 0;
}
