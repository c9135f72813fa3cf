// The shape of a residual row: its tree with each distinct symbol replaced by
// a slot, so that rows of one shape (the rows of a difference stencil, the
// equations of repeated components) are differentiated once and the others
// take the same partials (their compiled tapes) with their own symbols.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kivo_core/rexpr.hpp"

namespace kivo_flat::diff::row_shape {

using kivo_core::RExpr;
using kivo_core::SymId;

// Rows with more distinct symbols than this are not given a shape (the slot
// lookup is a linear search, and such rows rarely repeat).
inline constexpr size_t kMaxSlots = 32;

struct Shape {
  // The pre-order walk of the tree (kind, constant bits, call names, slot
  // numbers) followed by the slot of each differentiation column.
  std::vector<uint64_t> tokens;
  // The symbol of each slot, slots numbered in order of first appearance.
  std::vector<SymId> slots;
  uint64_t hash = 0;
};

// Fills `out` with the shape of `row` differentiated by `cols`. False when
// the row's partials are not a function of its shape alone, or it is not
// worth one: the row holds a time derivative, an opaque derivative, a call of
// an external or property function, more than kMaxSlots distinct symbols, or
// a column it does not mention. Two rows of equal tokens have partials that
// differ only in the symbols of their slots: differentiating and simplifying
// compare symbols only with one another and never look at their identities.
// With `check_calls` false the calls' names are taken as they are, without
// asking the registry: for a row whose tokens are then compared with those of
// a row that passed the check.
bool shape_of(const RExpr& row, std::span<const SymId> cols, Shape& out, bool check_calls = true);

// As shape_of, with the hash left 0: for a row whose tokens are compared in
// full with those of rows met before, and hashed only when they match none.
bool shape_tokens(const RExpr& row, std::span<const SymId> cols, Shape& out, bool check_calls = true);

// The hash shape_of gives a row of these tokens.
uint64_t tokens_hash(std::span<const uint64_t> tokens);

}  // namespace kivo_flat::diff::row_shape
