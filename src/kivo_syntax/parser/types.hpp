// Readers of variable types and declared quantities.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/types.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::types {

using kivo_core::Result;
using xml::Node;

// Reads the `type` children of a variable-types section (descending into
// children named types…) and appends them to `out`.
Result<void, ParseError> collect_types(Node section, std::vector<ast::TypeDef>& out);

// Reads one `type` element.
Result<ast::TypeDef, ParseError> parse_type(Node element);

// A constant attribute value: trimmed; nothing for an empty text; Num for a
// decimal literal, Bool for exactly true/false, Text otherwise.
std::optional<ast::Value> parse_value(std::string_view text);

// Reads one declared quantity with `role` unless the element settles its
// own; `extra` lists further attribute names this element may carry.
Result<ast::VarDecl, ParseError> parse_vardecl_extra(Node element, ast::Role role,
                                                     std::span<const std::string_view> extra);
// The same into `out`, a declaration as default-constructed (so that a
// list grows in place); on failure `out` holds part of the declaration.
Result<void, ParseError> read_vardecl_into(Node element, ast::Role role,
                                          std::span<const std::string_view> extra, ast::VarDecl& out);

}  // namespace kivo_syntax::parser::types
