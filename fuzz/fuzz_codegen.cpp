// The readers of outside text in code generation: the compiler's `-v`
// banner (its first non-blank line keys the cache), its error output cut to
// a character count, and the parallel-jobs value. Each result is checked
// against what its callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common.hpp"
#include "kivo_codegen/build.hpp"
#include "kivo_codegen/cache.hpp"

namespace {

size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

bool blank_at_ends(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  return !s.empty() && (ws.find(s.front()) != std::string_view::npos || ws.find(s.back()) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  const std::string id = kivo_codegen::cache::compiler_identity_text(text);
  if (id.empty() || blank_at_ends(id) || id.find('\n') != std::string::npos ||
      !kivo_codegen::cache::valid_utf8(id)) {
    std::abort();
  }
  const size_t limit = size == 0 ? 0 : data[0] % 64;
  const std::string cut = kivo_codegen::build::lossy_prefix(text, limit);
  if (!kivo_codegen::cache::valid_utf8(cut) || chars(cut) > limit) std::abort();
  if (const auto jobs = kivo_codegen::build::parse_jobs(text)) {
    if (*jobs == 0) std::abort();
  }
  return 0;
}
