// Text helpers of the writers: UTF-8 well-formedness and the escapes that
// keep inserted names from breaking an SVG document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo_io::text {

// The length of the well-formed UTF-8 sequence at s[i] (i < s.size()), or 0.
size_t sequence_at(std::string_view s, size_t i);
bool valid_utf8(std::string_view bytes);

// "&", "<", ">" and '"' as character references, for SVG text and attributes.
std::string xml_escaped(std::string_view text);
// Safe inside an XML comment: no two dashes in a row ("--" becomes "- -").
// Every comment of the writers has text or a blank after the inserted
// value, so a value ending in a dash cannot end the comment with one.
std::string comment_safe(std::string_view text);

}  // namespace kivo_io::text
