// libFuzzer harness: the workbench's JSON reader on any text, and its writer
// read back. A parsed string written by json_string must parse to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kivo_vantle::parse_json(text);
  if (value && value->is_string()) {
    auto again = kivo_vantle::parse_json(kivo_vantle::json_string(value->text));
    if (!again || !again->is_string() || again->text != value->text) std::abort();
  }
  if (value && value->is_number()) {
    auto again = kivo_vantle::parse_json(kivo_vantle::json_number(value->number));
    if (!again || !again->is_number()) std::abort();
  }
  (void)kivo_vantle::decode_utf8_lossy(text);
  return 0;
}
