// Readers of connection endpoints, connections and connect rules.
#pragma once

#include <optional>
#include <string_view>

#include "kivo_core/init_schedule.hpp"
#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/connections.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::systems {

using kivo_core::Result;
using xml::Node;

// Splits a dotted path at every '.': the first piece is the instance, the
// rest the path. Nothing is trimmed; never fails.
kivo_core::Endpoint parse_endpoint(std::string_view text);

// A `connection` or `crosslink` element into `out`, a connection as
// default-constructed; false, with `out` untouched, when `from` or `to` is
// missing. Filling the caller's record spares a copy of it per connection.
bool parse_connect(Node element, ast::Connection& out);

// One `rule` element of a connectRules section.
Result<ast::ConnectRule, ParseError> parse_connect_rule(Node element);

}  // namespace kivo_syntax::parser::systems
