// Reader of a model's `events` sections: `when` and `elsewhen` elements with
// their `assign` and `reinit` actions, numbered into chains of alternatives.
#pragma once

#include <cstdint>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/events.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// Reads one `when` or `elsewhen` element and the `elsewhen` alternatives
// nested in it, appending one Event each to `events`, depth-first in
// document order (an event before its alternatives). With `in_chain` set,
// every one of them gets `chain`; otherwise an element with alternatives
// takes the value of `counter` as its chain number and advances it. On
// failure the events appended so far stay; the caller drops the document.
// Nesting is walked on an explicit stack.
Result<void, ParseError> parse_when(Node element, std::vector<ast::Event>& events, bool in_chain,
                                    uint32_t chain, uint32_t& counter);

// Reads one `events` section: each `when` or `elsewhen` child with
// parse_when, linking `elsewhen` siblings into the chain of the `when` (or
// `elsewhen`) before them; numbering starts at 1 in every section. Any
// other element child is refused.
Result<void, ParseError> read_events(Node section, std::vector<ast::Event>& events);

}  // namespace kivo_syntax::parser::model
