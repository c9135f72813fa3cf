// Readers of the `<task>` children that set the time window, the solver, the
// reported or fitted outputs and the observation tables.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/tasks/task.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::tasks::run_settings {

using kivo_core::Result;
using parser::ParseError;
using xml::Node;

// `<tspan from to>`: `to` is required, `from` defaults to 0; replaces an
// earlier span. The two ends are not compared.
Result<void, ParseError> read_tspan(Node element, Task& task);

// `<solver name steps>`: both replace what an earlier `<solver>` set, an
// absent attribute clearing its field.
Result<void, ParseError> read_solver(Node element, Task& task);

// `<output>`, `<outputs>` or `<outputList>`: the element's own name, then its
// `<var>`/`<output>` children, each appended with its weight.
Result<void, ParseError> read_outputs(Node element, Task& task);

// `<data source cols format>`: appends one DataRef.
Result<void, ParseError> read_data(Node element, Task& task);

}  // namespace kivo_syntax::tasks::run_settings
