// Reader of foreign objects: one `foreignObject` element with its methods,
// each a list of `set` statements.
#pragma once

#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/functions.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::foreign_objects {

using kivo_core::Result;
using xml::Node;

// Reads one `foreignObject` element. Refusals are complete Unsupported
// messages; errors of a statement's path pass through unchanged. A `set`
// without `value` has the value 0; a value that is not an expression is
// refused.
Result<ast::ForeignObject, ParseError> parse_foreign_object(Node element);

// Appends each `foreignObject` child of a `foreignObjects` section; other
// children are skipped. Objects read before a failure stay in `out`.
Result<void, ParseError> collect_foreign_objects(Node section,
                                                 std::vector<ast::ForeignObject>& out);

}  // namespace kivo_syntax::parser::foreign_objects
