// Reader of a project manifest: the `project` root element into a Project
// record of system references.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/project.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::project {

using kivo_core::Result;
using xml::Node;

// Reads the `project` element. Its `computeTasks` and `scenarioChain`
// children are accepted and left to their own readers; any other child, a
// reference without a non-blank `name` or `src`, and a repeated reference
// name are refused.
Result<ast::Project, ParseError> parse_project(Node element);

}  // namespace kivo_syntax::parser::project
