// Shapes of array expressions for the array checks: computed only at the top
// of an expression, from the dimension entries of the model's arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo_core/surface_expr.hpp"
#include "kivo_hir/check/expr_walk.hpp"

namespace kivo_hir::check::shape {

// One axis: a literal size, or none for an axis of any size.
using Axis = std::optional<uint64_t>;
// The empty list is a scalar.
using Shape = std::vector<Axis>;

// Array name → its dimension entries as written.
using ArrayDims =
    std::unordered_map<std::string, std::vector<std::string>, ScopeHash, std::equal_to<>>;

// The entry without leading and trailing ASCII white space.
std::string_view trimmed(std::string_view entry);

// Whether an entry spells an unsigned decimal literal: trimmed, optional
// leading "+", then at least one decimal digit, of any length.
bool is_decimal_literal(std::string_view entry);

// The size an entry spells: a decimal literal whose value fits in 64 bits;
// none otherwise (a digit string beyond the range is no size).
std::optional<uint64_t> literal_size(std::string_view entry);

// The shape of `e`, or none when it cannot be determined.
std::optional<Shape> expr_shape(const kivo_core::surface_expr::Expr& e, const ArrayDims& arrays);

// Same number of axes and, axis by axis, equal sizes or one of any size; an
// empty list on either side is always compatible.
bool shapes_compatible(const Shape& a, const Shape& b);

// "scalar", or "[3, ?]".
std::string shape_str(const Shape& s);

}  // namespace kivo_hir::check::shape
