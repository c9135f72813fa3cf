// Symbolic Jacobian construction from a causal form: gathering the parts and
// choosing the mode.
#pragma once

#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/symbolic/build.hpp"

namespace kivo_solve::solve::symbolic {

struct SymJacParts {
  std::vector<RExpr> rows;
  std::vector<SymId> unknowns;
  std::vector<std::vector<uint32_t>> incidence;

  // Empty rows when the causal form's symbolic rows were refused as too large.
  static SymJacParts of(const kivo_flat::flat::types::Flat& flat, const Causal& causal);
};

SymJacCore build_symbolic_core(const kivo_flat::flat::types::Flat& flat, const Causal& causal, double alpha);
SymJacCore build_symbolic_core_from(SymJacParts parts, double alpha);

bool mentions_opaque(const RExpr& e);
uint64_t count_row_syms(std::span<const RExpr> rows);
void note_build_profile(const build::JacForm& form, uint64_t row_syms);

}  // namespace kivo_solve::solve::symbolic
