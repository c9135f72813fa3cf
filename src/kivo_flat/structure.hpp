// Structural diagnosis of a flat model: the incidence of residual rows on the
// structural unknowns, the unknowns and rows a maximum matching leaves over,
// and a modeller-facing explanation of why an unknown stays unmatched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "kivo_core/ids.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_flat/graph.hpp"

namespace kivo_flat::structure {

using kivo_core::SymId;
using kivo_flat::flat::Flat;
using kivo_core::rexpr::RExpr;

// Structural unknown's symbol -> its column (position among the structural
// unknowns, in `vars` order).
using ColumnMap = std::unordered_map<SymId, graph::Index>;

// The unknowns of `vars` whose role is not Discrete, in `vars` order.
std::vector<SymId> structural_unknowns(const Flat& flat);
// The column map of structural_unknowns(flat); a symbol listed twice keeps
// its first column.
ColumnMap column_map(const Flat& flat);

// One list per residual row of `eqs`: the columns of the mapped symbols it
// mentions (Der(x) counts as x), ascending, each once.
graph::Adjacency incidence(const Flat& flat, const ColumnMap& columns);

struct Diagnosis {
  std::vector<SymId> unmatched_unknowns;           // ascending column
  std::vector<std::uint32_t> unmatched_equations;  // ascending row
  friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};

struct UnmatchedKind {
  // No residual mentions the unknown.
  struct Unreferenced {
    friend bool operator==(const Unreferenced&, const Unreferenced&) = default;
  };
  // Every row that mentions it also mentions another structural unknown.
  struct Tied {
    std::vector<std::string> rows;      // rendered rows, ascending row
    std::vector<std::string> partners;  // dotted names, first appearance
    std::vector<std::string> holder;    // dotted names the matching gave those rows
    friend bool operator==(const Tied&, const Tied&) = default;
  };
  // Some rows mention it and no other structural unknown.
  struct Contested {
    std::vector<std::string> rows;  // those rows, rendered, ascending
    friend bool operator==(const Contested&, const Contested&) = default;
  };
  using Variant = std::variant<Unreferenced, Tied, Contested>;
  Variant v;

  UnmatchedKind() = default;
  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, UnmatchedKind>>>
  UnmatchedKind(Alt&& alt) : v(std::forward<Alt>(alt)) {}
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  friend bool operator==(const UnmatchedKind&, const UnmatchedKind&) = default;
};

struct Unmatched {
  SymId sym;
  UnmatchedKind kind;
  friend bool operator==(const Unmatched&, const Unmatched&) = default;
};

// Unmatched unknowns and rows of a maximum matching, computed afresh. With
// KIVO_PROFILE present in the environment (read at every call) writes the
// "[struct]" timing line to the diagnostics sink.
Diagnosis diagnose(const Flat& flat);

// One explanation per given symbol, in the given order. Every symbol must be
// a structural unknown of the model.
std::vector<Unmatched> explain_unmatched(const Flat& flat, std::span<const SymId> syms);

// One gauge pin: row `row` of eqs was replaced by sym - value.
struct GaugeFix {
  SymId sym;
  size_t row = 0;
  double value = 0.0;
  friend bool operator==(const GaugeFix&, const GaugeFix&) = default;
};

// Pins the free common level of connected potentials: in every component of
// connected unknowns with exactly one unmatched unknown and one unmatched
// row, no reference row, and rows invariant under a common shift, that row
// becomes unknown - start value. A pin is kept only when it lowers the
// number of unmatched unknowns and rows. Returns the kept pins in order.
std::vector<GaugeFix> normalize_gauges(Flat& flat);
// The summed partials of every row in `rows` with respect to the members
// vanish (a constant of magnitude at most 1e-12).
bool shift_invariant(std::span<const SymId> members, std::span<const RExpr> rows);

// Each item in backticks, joined with ", ".
std::string quote_list(std::span<const std::string> items);

// The explanation sentence, without the unknown's own name.
std::string to_text(const UnmatchedKind& kind);

}  // namespace kivo_flat::structure

template <>
struct fmt::formatter<kivo_flat::structure::UnmatchedKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_flat::structure::UnmatchedKind& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_flat::structure::to_text(k), ctx);
  }
};
