// Constant folding of instance conditions (static exclusion), the split of
// a text at top-level commas and the test for built-in scalar type names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/surface_expr.hpp"

namespace kivo_hir {

// The expression as a double, or nothing when any part of it is not a
// number or boolean literal combined by negation, + - * / or power.
std::optional<double> const_eval_num(const kivo_core::Expr& e);

// The expression as a truth value, or nothing when it is not constant.
// Logical operators short-circuit, so `false and x` is false even though
// `x` is not constant; comparisons fold both sides as numbers.
std::optional<bool> const_eval_bool(const kivo_core::Expr& e);

// The segments of `text` between commas outside parentheses, each trimmed.
// Inner empty segments are kept; a blank last segment is dropped.
std::vector<std::string> split_top_commas(std::string_view text);

// True for exactly "real", "integer", "boolean", "string" and "complex".
bool is_builtin_scalar(std::string_view name);

}  // namespace kivo_hir
