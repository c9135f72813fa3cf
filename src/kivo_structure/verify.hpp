// Consistency check of an index-reduction result against the model it was
// computed from, reported as verification findings.
#pragma once

#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/pantelides.hpp"

namespace kivo_structure::verify {

// All findings share one code and location, so at most one comes back,
// counting every rule that fired.
std::vector<kivo_core::diag::VerifyError> check_pantelides(const kivo_flat::flat::Flat& flat,
                                                           const pantelides::Pantelides& p);

// check_pantelides, then enforcement of its findings.
kivo_core::Result<void, std::vector<kivo_core::diag::VerifyError>> verify_pantelides(
    const kivo_flat::flat::Flat& flat, const pantelides::Pantelides& p);

}  // namespace kivo_structure::verify
