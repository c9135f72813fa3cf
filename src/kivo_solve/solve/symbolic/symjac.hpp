// SymJac: the analytic sparse Jacobian of a causal form over its torn
// unknowns, built once (or taken from the reuse store) and evaluated at many
// iterates into triplets or a dense matrix.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_solve/solve/causal.hpp"
#include "kivo_solve/solve/env.hpp"
#include "kivo_solve/solve/symbolic/build.hpp"

namespace kivo_solve::solve::symbolic {

using Triplet = std::tuple<uint32_t, uint32_t, double>;

struct SymJacStructure {
  std::vector<RExpr> rows;
  std::vector<build::TreeRow> entries;
  std::vector<SymId> cols;
  uint64_t reverse_rows = 0;
  uint64_t nodes = 0;
  bool ok = false;
};

struct SymJac {
  DerivApprox approx;
  std::vector<SymId> cols;
  std::shared_ptr<const build::JacForm> form;
  const kivo_flat::flat::types::Flat* flat = nullptr;
  const Causal* causal = nullptr;
  std::span<const double> base;
  double time = 0.0;
  bool ok = false;

  // Never fails; an unusable form comes back with ok false.
  static SymJac build(const kivo_flat::flat::types::Flat& flat, const Causal& causal, std::span<const double> base,
                      const DerivApprox& approx, double time);

  // Declined (none) when ok is false; else the entries × scale with diag on
  // the diagonal, row-major, or the first failing entry's error.
  std::optional<kivo_core::Result<std::vector<Triplet>, SolveError>> triplets(std::span<const double> x, double scale,
                                                                              double diag) const;
  std::optional<kivo_core::Result<std::vector<std::vector<double>>, SolveError>> dense(std::span<const double> x,
                                                                                       double scale,
                                                                                       double diag) const;
  SolveError entry_error(uint32_t row, uint32_t col, kivo_eval::EvalError source) const;
};

SymJacStructure symbolic_jacobian_structure(const kivo_flat::flat::types::Flat& flat, const Causal& causal,
                                            const DerivApprox& approx);

}  // namespace kivo_solve::solve::symbolic
