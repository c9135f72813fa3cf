// Readers of the `<task>` children that carry a study's payload: sample
// tables, design size, surrogate, perturbations, metrics, estimates,
// decisions, objective, constraints, hyper-parameters and initial state.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/tasks/task.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::tasks::study {

using kivo_core::Result;
using parser::ParseError;
using xml::Node;

// `<samples>`: one x row and one y row per `<sample>`; replaces an earlier
// table when it holds at least one sample.
Result<void, ParseError> read_samples(Node element, Task& task);
// `<sampling size>`: the design's sample count, required.
Result<void, ParseError> read_sampling(Node element, Task& task);
// `<surrogate method degree>`, defaulting to ("lsq", 1).
Result<void, ParseError> read_surrogate(Node element, Task& task);
// `<perturb name fraction>`: appends one perturbation.
Result<void, ParseError> read_perturb(Node element, Task& task);
// `<metrics>`: appends the name of each `<metric>`.
Result<void, ParseError> read_metrics(Node element, Task& task);
// `<estimate>`: appends one parameter to estimate.
Result<void, ParseError> read_estimate(Node element, Task& task);
// `<decision>`: appends one decision variable.
Result<void, ParseError> read_decision(Node element, Task& task);
// `<objective direction>`: the objective text and its direction.
Result<void, ParseError> read_objective(Node element, Task& task);
// `<constraints>`: appends the text of each `<constraint>`.
Result<void, ParseError> read_constraints(Node element, Task& task);
// `<hyperParams>`: appends each non-empty `<param name value>`.
Result<void, ParseError> read_hyper_params(Node element, Task& task);
// `<initialState>`: the start values of an estimation task, declared once.
Result<void, ParseError> read_initial_state(Node element, Task& task);

}  // namespace kivo_syntax::tasks::study
