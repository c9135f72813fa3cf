// Scoped `within` blocks: equations written in an instance's own names.
#pragma once

#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/ast/equation.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::within {

using kivo_core::Result;
using xml::Node;

// Appends the `equation` children of a `within` element, each carrying the
// block's scope, to `equations`.
Result<void, ParseError> push_within_block(Node within, std::vector<ast::Equation>& equations);

// Rewrites every scoped equation of the document into its instance's flat
// names and removes the instance type's equations that they override.
void resolve_within_scope(ast::Document& doc);

}  // namespace kivo_syntax::parser::within
