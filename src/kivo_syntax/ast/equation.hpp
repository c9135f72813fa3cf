// Equation records of the syntax tree: plain equations, equation loops,
// conditional blocks and documentation references.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/boxed.hpp"
#include "kivo_syntax/ast/optional_text.hpp"

namespace kivo_syntax::ast {

using kivo_core::Span;
using kivo_core::surface_expr::Expr;

// One residual equation lhs = rhs. A document may hold millions, so the
// optional texts take a pointer each.
struct Equation {
  BoxedText desc;       // description; empty when none
  OptionalText domain;  // domain tag, trimmed; absent when not given or blank
  OptionalText scope;   // the scope of a `within` block
  Expr lhs;
  Expr rhs;
  Span span;
};

// An equation loop: `var` runs over `range` (a range such as 1..3 or the
// name of an ordered set, kept as written).
struct EqFor {
  std::string var;
  std::string range;
  std::vector<Equation> body;
  Span span;
};

struct CaseBranch {
  std::string value;  // raw `value` attribute, "0" when absent
  std::vector<Equation> equations;
  Span span;
};

// A conditional block selecting one branch by the value of `on`.
struct Case {
  std::string on;
  std::vector<CaseBranch> branches;
  Span span;
};

// A two-branch block; the reader turns every `if` block into one equation,
// so lists of these stay empty in its result.
struct IfBlock {
  Expr cond;
  std::vector<Equation> then_eqs;
  std::vector<Equation> else_eqs;
};

// A documentation reference from a `doc` element.
struct DocRef {
  std::string ref;  // never empty
  std::string summary;
  std::optional<std::string> title;
  Span span;
};

}  // namespace kivo_syntax::ast
