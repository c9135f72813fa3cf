/*
 * Pins the exact wording of TaskError values. One table pairs each error with its full message and
 * compares it through text() and through fmt formatting, so the two routes cannot drift apart. A
 * second test covers the debug form, which names the variant and its fields, and the bare variant
 * name. Messages are compared whole, so a changed dash, backtick or space fails a row.
 */
#include "kivo_task/tasks/errors.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_task::tasks {
namespace {

// The NotConverged rows fix the number format: six digits after the point and an exponent without
// plus sign or zero padding. 2500 reads 2.500000e3, 0.0012345678 rounds to 1.234568e-3, and
// infinity reads inf with no exponent.
TEST(TaskErrors, DisplayTexts) {
  // Shared by both UnknownKind rows. The order of the kinds counts, because it is part of the
  // compared message.
  const std::string names =
      "simulate, sensitivity, estimation, optimize, control, surrogate, validation, forecast, data, decision";
  struct Case {
    TaskError e;
    std::string want;
  };
  // The rejected kind is printed in double quotes with inner quotes escaped, so a"b appears as
  // a\"b, and an empty kind still shows as a pair of quotes. Solver errors are appended in their
  // own wording after the task prefix.
  const std::vector<Case> cases = {
      {TaskError::UnknownKind{"t", ""},
       "compute-task 't': kind is missing or unknown (got \"\") — accepted `kind=` values are: " + names +
           " (see `kivo_syntax::TaskKind::as_str`)"},
      {TaskError::UnknownKind{"t", "a\"b"},
       "compute-task 't': kind is missing or unknown (got \"a\\\"b\") — accepted `kind=` values are: " + names +
           " (see `kivo_syntax::TaskKind::as_str`)"},
      {TaskError::NotConverged{"opt", "optimize", 2500},
       "compute-task 'opt' (kind=optimize): did not converge; last_residual=2.500000e3 (raise tolerance or check "
       "input)"},
      {TaskError::NotConverged{"opt", "optimize", 1e-12},
       "compute-task 'opt' (kind=optimize): did not converge; last_residual=1.000000e-12 (raise tolerance or check "
       "input)"},
      {TaskError::NotConverged{"o", "control", 0.0012345678},
       "compute-task 'o' (kind=control): did not converge; last_residual=1.234568e-3 (raise tolerance or check "
       "input)"},
      {TaskError::NotConverged{"o", "optimize", std::numeric_limits<double>::infinity()},
       "compute-task 'o' (kind=optimize): did not converge; last_residual=inf (raise tolerance or check input)"},
      {TaskError::ForbiddenField{"d", "data", "tspan"},
       "compute-task 'd' (kind=data): `tspan` is not allowed on a data task"},
      {TaskError::InvalidField{"c", "control", "output", "why"},
       "compute-task 'c' (kind=control): <output> is invalid — why"},
      {TaskError::MissingField{"c", "decision", "objective"},
       "compute-task 'c' (kind=decision): required <objective> is missing"},
      {TaskError::NoSystemRoot{"t", "", "(empty)"},
       "compute-task 't': target '' not resolved — source document has root <(empty)> and no system was supplied "
       "via --source / <system> sibling"},
      {TaskError::FlattenFailed{"t", "P", "connected port parameter `p` conflicts: 1 vs 2"},
       "compute-task 't': flatten of target 'P' failed: connected port parameter `p` conflicts: 1 vs 2"},
      {TaskError::SimulateFailed{"s", kivo_solve::solve::SolveError::NotSquare{3, 2}},
       "compute-task 's' (kind=simulate): solver failed: not square: 3 equations vs 2 unknowns"},
      {TaskError::SensitivityFailed{"s", "k", "minus", kivo_solve::solve::SolveError::NotSquare{3, 2}},
       "compute-task 's' (kind=sensitivity): minus-fraction simulate of 'k' failed: not square: 3 equations vs 2 "
       "unknowns"},
      {TaskError::NonCanonicalAttr{"s", "control", "mode", "MPC", "mpc"},
       "compute-task 's' (kind=control): non-canonical attribute `mode=MPC` rejected — canonical form is `mpc`"},
      {TaskError::NotImplemented{"e", "estimation", "not available yet in this build"},
       "compute-task 'e' (kind=estimation): not implemented yet — not available yet in this build"},
  };
  for (const Case& c : cases) {
    // All rows share the same two checks, so the trace tells which row failed.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.e.text(), c.want);
    // Formatting runs through the fmt formatter of TaskError, a separate entry point from text().
    EXPECT_EQ(fmt::format("{}", c.e), c.want);
  }
}

TEST(TaskErrors, DebugFormNamesVariantAndFields) {
  // The expected value is a raw string, so its backslashes are literal: the name holds one
  // backslash and the debug form shows two.
  EXPECT_EQ(TaskError(TaskError::InvalidField{"t\\", "data", "data", "r \"q\""}).debug(),
            R"(InvalidField { name: "t\\", kind: "data", field: "data", reason: "r \"q\"" })");
  // A whole number keeps its ".0" here, unlike the exponent form used in the message.
  EXPECT_EQ(TaskError(TaskError::NotConverged{"o", "optimize", 2.0}).debug(),
            R"(NotConverged { name: "o", kind: "optimize", last_residual: 2.0 })");
  // The wrapped solver error is nested in its own debug form, with field names, not as its message
  // text.
  EXPECT_EQ(TaskError(TaskError::SimulateFailed{"s", kivo_solve::solve::SolveError::NotSquare{3, 2}}).debug(),
            R"(SimulateFailed { name: "s", source: NotSquare { eqs: 3, unknowns: 2 } })");
  EXPECT_EQ(TaskError(TaskError::MissingPerturb{"p"}).variant_name(), "MissingPerturb");
}

}  // namespace
}  // namespace kivo_task::tasks
