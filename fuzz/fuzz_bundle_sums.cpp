// The checksum-list reader and the UTF-8 checks that guard it.
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "kivo_bundle/files.hpp"
#include "kivo_bundle/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  const auto sums = kivo_bundle::parse_sums(text);
  for (const auto& [path, sum] : sums)
    if (path.size() + sum.size() > text.size()) __builtin_trap();
  const bool valid = kivo_bundle::files::check_utf8(text).ok();
  // The replacing decoder changes exactly the invalid texts.
  if (valid != (kivo_bundle::files::lossy_utf8(text) == text)) __builtin_trap();
  if (!kivo_bundle::files::check_utf8(kivo_bundle::files::lossy_utf8(text)).ok()) __builtin_trap();
  return 0;
}
