// Text helpers of the task layer: the debug list form of names and the
// UTF-8 validity test; trimming and ASCII lower case come from the schema
// checks' helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/text.hpp"
#include "kivo_schema/text.hpp"

namespace kivo_task {

using kivo_schema::ascii_lower;
using kivo_schema::trim;

// ["a", "b"]: each text in double quotes with backslash escapes.
inline std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    kivo_core::text::append_debug_quoted(out, items[i]);
  }
  return out + "]";
}

inline bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto cp = kivo_core::text::decode_utf8(s, i);
    if (!cp.valid) return false;
    i += cp.len;
  }
  return true;
}

}  // namespace kivo_task
