// Readers of port types (`portType` elements) and of the per-port attribute
// checks of a model's `port` elements, plus the role words of declarations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/ports.hpp"
#include "kivo_syntax/ast/types.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::ports {

using kivo_core::Result;
using xml::Node;

// Reads one `portType` element: its attributes, doc references, port
// variables (inside `variables`), parameters, the carrier rules of stream
// variables and the conservation mode. The first failure is returned.
Result<ast::PortTypeDef, ParseError> parse_port_type(Node element);

// The role a word selects (compared in comparison form); words outside the
// table select Algebraic. Never fails.
ast::Role parse_role(std::string_view word);

// Fails with UnknownAttr on the first attribute of a `port` element that is
// none of name, portType, category, connectClass, size, portSet, description.
Result<void, ParseError> reject_unknown_port_attrs(Node element, std::string_view port_name);

// The nominal direction from `category` (trimmed, comparison form): absent,
// empty or bi is Bi; inlet and outlet as named; the legacy `direction=` and
// `dir=` spellings and any other value fail.
Result<ast::PortCategory, ParseError> parse_port_category(Node element);

// The trimmed `connectClass` value; nothing when the attribute is absent; a
// blank value fails.
Result<std::optional<std::string>, ParseError> parse_connect_class(Node element);

// The structural debug form of a declaration used in messages:
// `VarDecl { name: "x", ty: None, role: Algebraic, … }`, every field in
// declared order.
std::string debug_text(const ast::VarDecl& decl);

}  // namespace kivo_syntax::parser::ports
