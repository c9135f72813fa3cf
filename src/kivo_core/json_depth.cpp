/*
 * Walks the text byte by byte with a count of open brackets and an in-string flag, and gives up at
 * the first bracket past the limit.
 */
#include "kivo_core/json_depth.hpp"

#include <fmt/format.h>

namespace kivo_core::json_depth {

std::optional<std::string> nesting_fault(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character never closes the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return fmt::format("nesting deeper than {} arrays and objects (at byte {})", kMaxJsonDepth, i);
        }
        break;
      case ']':
      case '}':
        // Text such as "]]" would otherwise wrap the unsigned count and make the next "[" look too
        // deep.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace kivo_core::json_depth
