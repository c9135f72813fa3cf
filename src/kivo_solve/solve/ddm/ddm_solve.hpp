// The steady state of a partitioned system by domain decomposition: the
// system is cut into one zone per partition, each crosslink pins its
// destination to a new parameter of its zone (the cut parameter), and the
// coordinator searches the coupling values for which every pinned value
// equals what the source zone computes. The converged zones are solved once
// more and their unknowns returned by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/sym.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_solve/solve/ddm/error.hpp"
#include "kivo_solve/solve/ddm/zones.hpp"

namespace kivo_solve::solve::ddm {

struct DdmOptions {
  double tol = 1e-9;  // on the Euclidean norm of the coupling residual
  uint32_t max_iter = 50;
};

struct DdmSolution {
  // (dotted path in its zone, value) of every unknown of every zone, sorted
  // by name byte by byte.
  std::vector<std::pair<std::string, double>> values;
  uint32_t iterations = 0;
  double residual = 0.0;
  uint32_t zones = 0;
  uint32_t cuts = 0;
  bool converged = true;
};

// The flat model of one zone, with the property provider installed first.
kivo_core::Result<kivo_flat::flat::Flat, DdmError> flatten_zone(const kivo_hir::Hir& hir, const ZoneBuild& zone);

// The symbol of a dotted path in a flattened zone (split at every ".").
kivo_core::Result<kivo_core::SymId, DdmError> lookup(const kivo_flat::flat::Flat& zone, std::string_view path);

// Solves the partitioned system `model` of `hir`; neither is changed.
kivo_core::Result<DdmSolution, DdmError> solve_ddm_model(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                         DdmOptions options);
// The steps after flattening: `flats` are the zones of `plan` flattened, in
// zone order.
kivo_core::Result<DdmSolution, DdmError> solve_zones(ZonePlan plan, std::vector<kivo_flat::flat::Flat> flats,
                                                     DdmOptions options);
// The same for the model at `model_index` in the set (a valid index).
kivo_core::Result<DdmSolution, DdmError> solve_ddm(const kivo_hir::Hir& hir, size_t model_index,
                                                   DdmOptions options);

}  // namespace kivo_solve::solve::ddm
