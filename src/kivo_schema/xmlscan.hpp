// A lenient scanner over raw XML text: tags one after the other (comments,
// character data, declarations and processing instructions skipped), the
// top-level sections of the root, and one attribute out of a tag's text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo_schema::xmlscan {

// One tag found in the text; offsets are byte offsets of ASCII characters.
struct RawTag {
  std::string_view name;  // as written, a view of the scanned text; for a closing tag the name after "</"
  size_t start = 0;   // the tag's "<"
  size_t end = 0;     // the tag's closing ">"
  bool is_close = false;
  bool self_closing = false;
};

// The first tag that begins at or after `from`; nothing when none is left or
// the rest of the text is unterminated.
std::optional<RawTag> scan_tag(std::string_view text, size_t from);

// The first ">" at or after `start` outside a quoted value.
std::optional<size_t> tag_end(std::string_view text, size_t start);

// The opening tags directly inside the root element, in document order.
std::vector<std::pair<std::string, size_t>> top_level_children(std::string_view text);

// The value of the attribute `name` in the text of one tag ("<" to ">"),
// matched by its whole name outside quoted values, with optional white space
// around "="; the value is returned as written (no entity expansion), as a
// view of `tag_text`.
std::optional<std::string_view> attr_value(std::string_view tag_text, std::string_view name);

// "file:line:col" of `offset` (clamped to the text length), 1-based, columns
// counted in characters.
std::string loc(std::string_view text, std::string_view file, size_t offset);

}  // namespace kivo_schema::xmlscan
