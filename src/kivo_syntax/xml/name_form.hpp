// The comparison form of XML names: the reader matches element and attribute
// names regardless of letter case and of '-' and '_' (`modelType`,
// `model_type` and `ModelType` are one name).
#pragma once

#include <string>
#include <string_view>

namespace kivo_syntax::xml {

// The one-character lower-case mapping of a code point (glibc's UTF-8
// classes beyond ASCII). U+0130, whose full mapping has two characters, is
// left to the callers.
char32_t lower_simple(char32_t cp);

// Appends the comparison form of `name`: every '-' and '_' removed, every
// other character in its full lower-case mapping (U+0130 becomes "i" and a
// combining dot above). Bytes that are no UTF-8 are copied as they are.
void append_comparison_form(std::string& out, std::string_view name);

}  // namespace kivo_syntax::xml
