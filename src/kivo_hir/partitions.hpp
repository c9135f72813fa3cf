// Partitions of a model: own partition declarations merged by id, partition
// numbers stamped on crosslinks, and the checks of the partitioning.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "kivo_core/result.hpp"
#include "kivo_hir/decls.hpp"
#include "kivo_hir/errors.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_hir/records.hpp"
#include "kivo_syntax/ast/ports.hpp"

namespace kivo_hir {

// The resolved model type of an instance, for the unknowns of a system.
// The default reads `hir.models`; model-type resolution supplies one that
// also covers types declared later in the document, which are not in the
// set yet while the current model resolves.
using ModelSource = std::function<Result<const Model*, HirError>(ModelId)>;

// Turns each own declaration into a Partition; one whose id is already in
// `acc.partitions` replaces the first such entry in place, others append.
Result<void, HirError> apply_own_partitions(const Hir& hir,
                                            std::span<const kivo_syntax::ast::PartitionDecl> decls,
                                            DeclAccumulators& acc);

// Writes the partition of each end's instance onto every crosslink, then,
// when the model declares partitions, runs check_partition_links. Notes on
// partitions without instances go to the diagnostics sink, or, when `notes`
// is given, are appended to it instead, each line ended by a newline.
Result<void, HirError> stamp_partition_links(DeclAccumulators& acc, const Hir& hir,
                                             const ModelSource& source = {},
                                             std::string* notes = nullptr);

Result<void, HirError> check_partition_links(std::span<const Instance> instances,
                                             std::span<const Connection> connections,
                                             std::span<const Partition> partitions,
                                             const Hir& hir, const ModelSource& source = {},
                                             std::string* notes = nullptr);

}  // namespace kivo_hir
