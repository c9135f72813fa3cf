// Raw-text patch: a lenient second reading of a document's XML text that
// appends the unit definitions, port types and port variables the parsed
// syntax tree lacks. It only appends; it never changes what the parser built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_hir/library/errors.hpp"
#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_hir::library {

// The language's namespace URI, compared byte for byte.
inline constexpr std::string_view kLanguageNamespace = "https://qelvo.org/kivo/v1";

// True when the element or one of its ancestors lies in the language's namespace.
bool is_canonical_ns(const kivo_syntax::xml::Tree& tree, kivo_syntax::xml::Node element);

// An attribute value as a constant: trimmed; empty gives none; a decimal
// number gives Num; exactly "true"/"false" gives Bool; anything else Text.
std::optional<kivo_syntax::ast::Value> parse_value(std::string_view text);

// Appends to `doc` what the text declares and the tree lacks; errors are
// `Parse` with `label` as the path.
kivo_core::Result<void, LibraryError> patch_units_and_ports_str(std::string_view text,
                                                                const std::string& label,
                                                                kivo_syntax::ast::Document& doc);

// The same over the text's XML tree, already read.
kivo_core::Result<void, LibraryError> patch_units_and_ports_tree(const kivo_syntax::xml::Tree& tree,
                                                                 const std::string& label,
                                                                 kivo_syntax::ast::Document& doc);

// patch_units_and_ports_str under a second name, for callers holding the text.
kivo_core::Result<void, LibraryError> patch_str(std::string_view text, const std::string& label,
                                                kivo_syntax::ast::Document& doc);

// Reads the file whole as UTF-8 (`Io` on failure) and patches `doc` with it.
kivo_core::Result<void, LibraryError> patch_file(const std::string& path,
                                                 kivo_syntax::ast::Document& doc);

}  // namespace kivo_hir::library
