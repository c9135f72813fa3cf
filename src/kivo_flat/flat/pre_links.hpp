// Small services of flattening over resolved expressions and the flat model:
// previous-value symbols of pre/previous, the logical-condition test, the
// clocks of clocked operators (with the cross-clock refusal), link rows and
// a disjoint-set structure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::pre_links {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using types::ClockSpec;
using types::Flat;
using types::FlatError;

// (previous-value symbol, the argument whose value before an event it holds),
// one entry per symbol in the order of first occurrence.
using PreBindings = std::vector<std::pair<SymId, RExpr>>;

// Every pre(x) / previous(x) with one argument replaced by the one-segment
// symbol "__pre__" + the rendered (rewritten) argument; the arguments of
// opaque derivatives are not entered.
RExpr extract_pre_rec(const RExpr& expr, kivo_core::sym::Symbols& symbols, PreBindings& bindings);

// Some call is named exactly "or", "and" or "not".
bool contains_logical(const RExpr& expr);

// Adds the clocks of the expression's sample(value, clock), previous and
// firstTick operators to `out` (bit-identical clocks once); a hold or
// noClock whose first argument mixes two or more clocks is CrossClock.
// Nothing happens when the model declares no clock and no symbol is clocked.
kivo_core::Result<void, FlatError> collect_clocks(const Flat& flat, std::span<const kivo_hir::Clock> clocks,
                                                  std::span<const std::string> prefix, const RExpr& expr,
                                                  std::vector<ClockSpec>& out);

// The CrossClock error of the instance at `prefix`.
FlatError cross_clock(std::span<const std::string> prefix, size_t clocks);

// One connected pair and one row a - b per link of the model; Link when an
// endpoint names no symbol (earlier links stay applied).
kivo_core::Result<void, FlatError> link_eqs(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                            std::span<const std::string> prefix, Flat& flat);

// Disjoint sets over dense positions, with path halving and no ranks.
struct UnionFind {
  std::vector<uint32_t> parent;

  uint32_t make();
  uint32_t find(uint32_t a);
  // Joins the sets of two positions returned by make (anything else aborts).
  void unite(uint32_t a, uint32_t b);
};

}  // namespace kivo_flat::flat::pre_links
