// Reader of a model's `equations` sections: equation loops, case blocks, if
// blocks, within blocks and plain equations (text, `raw` or MathML markup).
#pragma once

#include <cstddef>
#include <string>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// Reads one `equations` element into `model`, appending to `eq_loops`,
// `cases`, `equations` and `skipped_clauses`. The children are walked four
// times: `for` loops, then `case` blocks, then `if` blocks (each becomes one
// equation with an IfElse right-hand side), then `within` blocks and plain
// `equation` elements. Plain equations are appended last, after joining
// continuation lines, applying guards and splitting at `;`. An
// inequality constraint among them is dropped with a warning line on the
// diagnostics sink and a note in `skipped_clauses`; any other unreadable
// equation fails the read. On failure the model is partly filled and must
// be discarded by the caller.
Result<void, ParseError> read_equations(Node section, ast::Model& model);

// Sections with at least this many plain `equation` elements have their
// joined clauses parsed on several threads; the model receives exactly what
// reading them on one thread gives.
inline constexpr size_t parallel_equations_min = 4096;
// The joined clauses of one window: the threads read one window while the
// next is gathered, so a section holds at most two windows of clauses and
// one of results at once. Enough to keep every thread busy, few enough that
// a section of a million equations never holds its clauses all together.
inline constexpr size_t parallel_equations_window = 8192;

// As above, on at most `threads` threads (the processors, at most 8, above);
// 0 or 1 reads everything on the calling thread.
Result<void, ParseError> read_equations(Node section, ast::Model& model, unsigned threads);

// Appends the visible text of the subtree at `node` to `buffer`: for every
// element in document order (the node first), the content of its first
// child when that is a text node, followed by one blank; a text or comment
// node contributes its own content. Text after a child element inside the
// same parent is not collected. Uses an explicit stack, so nesting depth is
// unbounded.
void collect_mathml_text(Node node, std::string& buffer);

}  // namespace kivo_syntax::parser::model
