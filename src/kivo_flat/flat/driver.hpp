// The flattening driver: the system model of a resolved document turned into
// one verified flat equation system, stage by stage in a fixed order.
#pragma once

#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/settings.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::driver {

using types::Flat;
using types::FlatError;
// (instance path joined with ".", member name) -> value; "" is the system.
using Overrides = settings::SetsMap;

struct FlattenOptions {
  // Runs the dimension check leniently (problems only recorded in
  // dimension_problems) whatever KIVO_UNIT_STRICT says.
  bool lenient_dimensions = false;
  // The flattened model itself, handed over by a caller that reads none of
  // its connections once it is flattened: its connection list is freed as
  // soon as the connection stages have read it (before the connection rows
  // are made), so a large network's list is not held alongside the rows and
  // the rest of the flat model. Ignored when it is not the model being
  // flattened.
  kivo_hir::Model* give_up_connections = nullptr;
  // Set by a caller that finds no symbol of an event-free model by its path
  // once it is flattened (a BDF run reads paths by id): the symbol table's
  // lookup indexes, several MB for a large network, are freed before the
  // folding and the gauge build their tables beside the rows rather than
  // only when the run starts. Every find still gives its answer.
  bool release_symbol_index = false;
};

// The flat model of `model`, the document's settings overridden by
// `overrides`; the first failing stage's error otherwise.
kivo_core::Result<Flat, FlatError> flatten(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                           const Overrides& overrides, const FlattenOptions& options = {});
// flatten with this thread's warnings silenced for the call; the silencer's
// previous state is restored on every exit.
kivo_core::Result<Flat, FlatError> flatten_quiet(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                 const Overrides& overrides, const FlattenOptions& options = {});
// Undeclared when some referenced symbol is not known (names beginning
// "__" are skipped); the names sorted and without repeats.
kivo_core::Result<void, FlatError> check_undeclared_with(const std::vector<std::vector<std::string>>& paths,
                                                         const std::unordered_set<kivo_core::SymId>& known,
                                                         const std::unordered_set<kivo_core::SymId>& referenced);
kivo_core::Result<void, FlatError> check_undeclared_with(const kivo_core::sym::Symbols& symbols,
                                                         const std::unordered_set<kivo_core::SymId>& known,
                                                         const std::unordered_set<kivo_core::SymId>& referenced);

}  // namespace kivo_flat::flat::driver

namespace kivo_flat::flat {
using driver::flatten;
using driver::flatten_quiet;
using driver::FlattenOptions;
}  // namespace kivo_flat::flat
