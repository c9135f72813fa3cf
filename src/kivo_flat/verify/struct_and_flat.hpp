// The first exit-verification stage: structural then flat-layer findings of a
// finished model, enforced together.
#pragma once

#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::verify {

// Fails with the joined list ("verify_struct" findings, then "verify_flat")
// when any is an error; otherwise writes the warnings to the diagnostics sink
// (unless this thread silences warnings) and succeeds.
kivo_core::Result<void, std::vector<kivo_core::diag::VerifyError>> verify_struct_and_flat(
    const kivo_flat::flat::Flat& flat);

}  // namespace kivo_flat::verify
