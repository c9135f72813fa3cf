// Observe lists: the observe declarations of the system and its composite
// sub-models resolved into columns of time, unknowns and parameters.
#pragma once

#include <span>
#include <string>

#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::observe {

// Appends the lists of `model` (instance path `prefix`) and of its
// sub-models, depth first, to flat.observes. Entries that name neither time,
// an unknown nor a parameter are left out. Never fails.
void resolve_observes(const kivo_hir::Hir& hir, const kivo_hir::Model& model, std::span<const std::string> prefix,
                      types::Flat& flat);

}  // namespace kivo_flat::flat::observe
