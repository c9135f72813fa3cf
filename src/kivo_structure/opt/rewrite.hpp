// The optimisation passes and the services they share: pinned symbols, the
// structural check of a candidate, alias elimination (O1), copy propagation
// (O2), constant folding (O3) and dead variable and equation removal (O4).
// Every pass leaves its input untouched and returns a rewritten copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/alias.hpp"
#include "kivo_structure/opt/purity.hpp"

namespace kivo_structure::opt::rewrite {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;
using alias::SymMap;
using purity::SymSet;

// Eliminated symbols with their definitions, in ascending symbol order.
using Eliminated = std::map<SymId, RExpr>;

// The symbols the model uses outside its equations (time, state initial
// values, stream and complex-part tables, events), which no pass may eliminate.
SymSet pinned_syms(const Flat& flat);

// Balance of equations and non-discrete unknowns, then one dangling-reference
// finding per equation that mentions a symbol that is neither an unknown, a
// parameter nor the time; success or the finding texts in order.
kivo_core::Result<void, std::vector<std::string>> verify_core(const Flat& flat);

// The symbol substitution of the passes (the same operation as
// alias::substitute).
inline RExpr subst(const RExpr& e, const SymMap& map) { return alias::substitute(e, map); }

// O1: alias elimination, or the text of a C5 or C6 refusal.
kivo_core::Result<alias::AliasResult, std::string> run_o1(const Flat& flat, const SymSet& pinned);

// Definitions of more resolved nodes than this are not propagated.
inline constexpr std::size_t kMaxResolvedNodes = 1000;
// Recorded definitions have at most this many nodes.
inline constexpr std::size_t kMaxDefinitionNodes = 24;

struct O2Result {
  Flat flat;
  SymMap eliminated;  // resolved definitions of the removed unknowns
  std::vector<std::string> notes;
};
// O2: copy propagation of small call-free definitions.
O2Result run_o2(const Flat& flat, const SymSet& pinned);

using ParamMap = kivo_flat::flat::types::OrderedMap<SymId, double>;
// Constant folding of one expression; `count` rises by one per rule fired.
RExpr fold_expr(const RExpr& e, const ParamMap& params, uint64_t& count);

struct O3Result {
  Flat flat;
  uint64_t count = 0;
  std::vector<std::string> notes;  // always empty
};
// O3: parameters and constant operations folded into every row.
O3Result run_o3(const Flat& flat);

struct O4Result {
  Flat flat;
  std::vector<std::pair<SymId, double>> dead;  // in `vars` order, with start values
  uint64_t count = 0;
  std::vector<std::string> notes;
};
// O4: removes the unknowns and rows that no declared output, pinned symbol
// or eliminated definition needs, when they balance.
O4Result run_o4(const Flat& flat, const Eliminated& eliminated);

}  // namespace kivo_structure::opt::rewrite
