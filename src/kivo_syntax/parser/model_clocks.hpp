// Readers of a model's `clocks` sections, lone `clock` elements and `observe`
// groups, and the decimal-literal reader the model section readers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// One `clock` element: (name, interval). The name is the raw `name` ("c"
// when absent); the interval is the `interval` attribute (1 when absent).
// An interval that is not a positive decimal literal (text such as "1/100",
// blanks around it, an empty value, nan, zero or a negative number) is
// refused with ParseError::Invalid instead of being read as 1.
Result<std::pair<std::string, double>, ParseError> parse_clock(Node element);

// A `clocks` section: every `clock` child is appended to `model.clocks`; any
// other element child is refused with ParseError::Unsupported.
Result<void, ParseError> read_clocks(Node section, ast::Model& model);

// A `clock` element directly inside the model, appended to `model.clocks`.
Result<void, ParseError> read_clock(Node element, ast::Model& model);

// An `observe` element: one group appended to `model.observes`, also when
// it has no entries. `var` children without a non-empty `path`, and other
// children, are left out. Never fails.
void read_observe(Node element, ast::Model& model);

}  // namespace kivo_syntax::parser::model
