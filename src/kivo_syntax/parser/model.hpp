// The model reader: one `modelType` or `system` element into a Model record,
// dispatching each child section to the reader that owns it.
#pragma once

#include <optional>
#include <string>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// Reads one model element with the kind its element implies. The source
// directory is handed to the annotation reader.
Result<ast::Model, ParseError> parse_model(Node element, ast::ModelKind kind,
                                           const std::optional<std::string>& source_dir);

}  // namespace kivo_syntax::parser::model
