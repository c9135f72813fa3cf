// Checks around loading and flattening a document: the tuning-registry
// check that every load runs, and two entry points that bundle two steps
// each.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_flat/flat/driver.hpp"

namespace kivo_syntax::ast {
struct Document;
}

namespace kivo_engine::verify {

using kivo_core::diag::VerifyError;

// One error finding "I30" of pass "verify_tuning_centralized" at
// "tuning::NAME" for every expected name the central registry does not
// declare, in the order of EXPECTED_TUNING_KEYS; empty when all are there.
std::vector<VerifyError> check_tuning_registry_complete();
// The same check against a given registry.
std::vector<VerifyError> check_tuning_registry_complete_in(std::span<const kivo_core::tuning::Entry> registry);

// The raw-text source checks of a document, ended with `enforce`: any error
// finding fails with all findings, warnings are printed.
kivo_core::Result<void, std::vector<VerifyError>> verify_src_named(std::string_view text,
                                                                   const kivo_syntax::ast::Document& doc,
                                                                   std::string_view file);

// Flattening with the property provider installed first (warning once when
// it cannot be).
kivo_core::Result<kivo_flat::flat::Flat, kivo_flat::flat::FlatError> flatten(
    const kivo_hir::Hir& hir, const kivo_hir::Model& model, const kivo_flat::flat::driver::Overrides& overrides);

}  // namespace kivo_engine::verify
