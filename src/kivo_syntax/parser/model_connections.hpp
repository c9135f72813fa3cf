// Readers of a model's wiring sections: `connections` (with its connection
// loops) and `connectRules`.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// A `connections` (or `topology`) section: `connection` children go to
// `model.connections`, `for` loops to `model.conn_loops`; other children are
// skipped. A connection without both endpoints is refused, never dropped.
Result<void, ParseError> read_connections(Node section, ast::Model& model);

// A `connectRules` section: every child named exactly `rule` goes to
// `model.connect_rules`; other children are skipped.
Result<void, ParseError> read_connect_rules(Node section, ast::Model& model);

}  // namespace kivo_syntax::parser::model
