// The exit-verifier chain that checks a finished flat model before any later
// stage sees it: seven timed stages, their precedence and the error count.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_hir {
struct Hir;
}

namespace kivo_flat::flat {

// Runs every stage, stores the number of error findings met in `verify_count`
// (also when zero) and fails with FlatError::Verify: stage 1's list when it
// failed, else stage 2's, else the combined list of stages 3 to 7 when it
// holds an error. Warnings go to the diagnostics sink unless this thread
// silences them. `undeclared`, when given, is
// verify::boundaries::undeclared_referenced(flat) computed by the caller on
// rows, events, variables and parameters that have not changed since.
kivo_core::Result<void, FlatError> run_exit_verifiers(
    const Flat& flat, const kivo_hir::Hir& hir, std::optional<std::uint64_t>& verify_count,
    const std::unordered_set<kivo_core::SymId>* undeclared = nullptr);

}  // namespace kivo_flat::flat
