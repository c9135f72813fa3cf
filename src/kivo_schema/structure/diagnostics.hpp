// Structural diagnostics of a flat model for `inspect`: states without an
// ODE residual, ODE residuals against states, and the squareness of the
// algebraic part. Purely structural: expressions are never evaluated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/rexpr.hpp"

namespace kivo_flat::flat::types {
struct Flat;
}

namespace kivo_schema::structure {

using kivo_core::ids::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::types::Flat;

struct MissingOdeInfo {
  std::string name;  // flat name, path joined with "__"
  std::vector<size_t> candidates;
  std::vector<size_t> with_derivative;
  std::vector<size_t> local_defs;
  SymId sym;
};

enum class SquareVerdict { Square, UnderSpecified, OverSpecified, StructurallySingular };

// "square", "under-specified", "over-specified", "structurally-singular".
std::string_view to_text(SquareVerdict v);

struct SquareReport {
  std::vector<std::string> in_no_residual;
  std::vector<size_t> orphan_residuals;
  std::vector<std::string> alg_names;
  size_t alg_residuals = 0;
  size_t alg_unknowns = 0;
  SquareVerdict verdict = SquareVerdict::Square;
};

// Per-state marks of one diagnostic run; a new pass only advances `epoch`.
struct Stamps {
  std::vector<uint32_t> mention;
  std::vector<uint32_t> touch;
  std::vector<uint32_t> level;
  uint32_t epoch = 0;

  void sized(size_t n);
  void advance();
};

struct EqTouch {
  std::vector<size_t> mentioned;
  std::vector<size_t> derived;
};

using SymPositions = std::unordered_map<SymId, std::vector<size_t>>;

// (ODE residuals, states).
std::pair<size_t, size_t> state_ode_balance(const Flat& flat);
std::vector<MissingOdeInfo> diagnose_missing_odes(const Flat& flat);
SquareReport diagnose_algebraic_squareness(const Flat& flat);

void note_scan_nodes(uint64_t n);
uint64_t take_scan_nodes();

bool mentions(const RExpr& e, SymId s);
bool has_deriv_of(const RExpr& e, SymId s);
std::optional<std::pair<SymId, RExpr>> deriv_coeff_local(const RExpr& e);
std::unordered_set<SymId> named_symbols(const std::vector<RExpr>& exprs);
SymPositions sym_positions(const std::vector<SymId>& syms);
std::optional<SymId> explicit_ode_of_one(const RExpr& e, const std::vector<SymId>& states, const SymPositions& pos,
                                         Stamps& stamps);
// e = coefficient · der(x) + rest, or nothing when e is not of that form.
std::optional<std::pair<RExpr, RExpr>> linear_in_deriv_one(const RExpr& e, SymId x);
EqTouch touch_states(const RExpr& e, const SymPositions& pos, Stamps& stamps);

}  // namespace kivo_schema::structure
