// Reader of a model's `stateMachine` elements: states with their equations,
// transitions with their flags and guards, and machines nested in states.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/events.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// Reads one `stateMachine` element (its own tag is not examined) with every
// machine nested inside its states. Names are not checked against each
// other; missing attributes give empty texts or defaults. Fails on a
// malformed `synchronize`, `immediate` or `priority`, a `condition` that
// does not parse, the legacy attribute spelling `initialstate`, and any
// equation that `collect_equation` rejects; the first failure in document
// order ends the whole read. Nesting is walked on an explicit stack.
Result<ast::StateMachine, ParseError> parse_state_machine(Node element);

}  // namespace kivo_syntax::parser::model
