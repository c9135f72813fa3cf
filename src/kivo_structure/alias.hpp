// Alias elimination: unknowns declared equal by x = y rows are grouped, one
// representative kept per group (or every member replaced by the group's
// constant), and the alias and binding rows dropped.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_structure::alias {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;

// Substitution maps serve lookups only; they are never iterated where the
// order could show.
using SymMap = std::unordered_map<SymId, RExpr>;

struct AliasResult {
  Flat flat;
  std::vector<SymId> eliminated;  // ascending identifier
  SymMap definitions;             // Sym of the representative, or the group constant
};

// Never refuses; members of `preference` are preferred as representatives.
AliasResult alias_elimination_with_preference(const Flat& flat, const std::unordered_set<SymId>& preference);

// A structural copy in which every Sym node that is a key of the map becomes
// the mapped expression (not substituted again); Der nodes stay as they are.
// Not simplified. Runs on an explicit stack and shares unchanged subtrees.
RExpr substitute(const RExpr& e, const SymMap& map);

// Constants, truth values and every operation or call over them only.
bool is_const(const RExpr& e);

}  // namespace kivo_structure::alias
