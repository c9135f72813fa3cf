// The format check's cache reader; what it reads survives writing and
// reading again.
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "kivo_cli/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivo::format::FmtCache c = kivo::format::parse_cache(kivo_fuzz::as_text(data, size));
  const kivo::format::FmtCache again = kivo::format::parse_cache(kivo::format::cache_json(c));
  if (again.version != c.version || again.entries.size() > c.entries.size()) __builtin_trap();
  return 0;
}
