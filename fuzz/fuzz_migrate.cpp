// The migration engine and its report. A sound run changes only the bytes
// of its sites: the rewritten text has the projected length.
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "kivo_migrate/rewrite.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  auto r = kivo_migrate::rewrite::run(text, "fuzz.kivo");
  if (!r.ok()) return 0;
  if (r->sites.empty() == r->rewritten.has_value()) __builtin_trap();
  if (r->rewritten) {
    int64_t expected = static_cast<int64_t>(text.size());
    for (const auto& s : r->sites)
      expected += static_cast<int64_t>(s.canonical.size()) - static_cast<int64_t>(s.byte_span.second - s.byte_span.first);
    if (static_cast<int64_t>(r->rewritten->size()) != expected) __builtin_trap();
  }
  (void)kivo_migrate::rewrite::render_markdown(*r);
  return 0;
}
