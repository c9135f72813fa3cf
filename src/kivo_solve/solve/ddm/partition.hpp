// Domain decomposition of a system that declares no partitions, along an
// assignment of its instances to numbered parts: the assignment is checked,
// a partitioned copy of the system is built (one partition "auto{id}" per
// part, every connection between parts a crosslink) and solved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_solve/solve/ddm/ddm_solve.hpp"

namespace kivo_solve::solve::ddm {

// (instance name, part id from 1), in any order.
using PartAssignment = std::pair<std::string, uint32_t>;

// The partitioned copy of the model at `model_index` under `assignment`, or
// the first refusal.
kivo_core::Result<kivo_hir::Model, DdmError> auto_model(const kivo_hir::Hir& hir, size_t model_index,
                                                       std::span<const PartAssignment> assignment);

// solve_ddm_model on auto_model; its result or error unchanged.
kivo_core::Result<DdmSolution, DdmError> solve_ddm_auto(const kivo_hir::Hir& hir, size_t model_index,
                                                        std::span<const PartAssignment> assignment,
                                                        DdmOptions options);

}  // namespace kivo_solve::solve::ddm
