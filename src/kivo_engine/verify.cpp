/*
 * Searches a registry for each expected tuning name and collects the missing ones, and forwards
 * source checks and flattening to the layers that do the work. The completeness check without
 * arguments hands the central registry to the one that takes a span, so tests can run the same
 * search on altered lists. The remaining two functions keep no state here and pass the callee's
 * result straight back.
 */
#include "kivo_engine/verify.hpp"

#include <fmt/core.h>

#include "kivo_extern/providers.hpp"
#include "kivo_schema/src_layer.hpp"

namespace kivo_engine::verify {

// Names must match byte for byte; extra entries and their order in the registry do not matter.
// Values are not compared, so a changed value gives no finding.
std::vector<VerifyError> check_tuning_registry_complete_in(std::span<const kivo_core::tuning::Entry> registry) {
  kivo_core::diag::Findings findings("verify_tuning_centralized");
  for (std::string_view name : kivo_core::tuning::EXPECTED_TUNING_KEYS) {
    bool declared = false;
    for (const auto& entry : registry) {
      if (entry.name == name) {
        declared = true;
        break;
      }
    }
    if (declared) continue;
    findings.add(kivo_core::diag::Severity::Error, "I30", fmt::format("tuning::{}", name),
                 fmt::format("`tuning::{}` is no longer declared in the tuning registry: the single-source-of-truth "
                             "contract is broken, the value now lives somewhere else, and the cache key of "
                             "generated code can no longer follow it",
                             name),
                 fmt::format("re-add `{}` to the tuning registry under the same name and value, or update "
                             "EXPECTED_TUNING_KEYS and document the rename",
                             name));
  }
  return std::move(findings).into_items();
}

std::vector<VerifyError> check_tuning_registry_complete() {
  return check_tuning_registry_complete_in(kivo_core::tuning::registry());
}

kivo_core::Result<void, std::vector<VerifyError>> verify_src_named(std::string_view text,
                                                                   const kivo_syntax::ast::Document& doc,
                                                                   std::string_view file) {
  return kivo_core::diag::enforce(kivo_schema::src_layer::check_src_named(text, doc, file));
}

kivo_core::Result<kivo_flat::flat::Flat, kivo_flat::flat::FlatError> flatten(
    const kivo_hir::Hir& hir, const kivo_hir::Model& model, const kivo_flat::flat::driver::Overrides& overrides) {
  // Has to precede the driver call. Its outcome is not looked at here, so flattening runs either
  // way.
  kivo_extern::providers::ensure_installed_or_warn();
  return kivo_flat::flat::driver::flatten(hir, model, overrides);
}

}  // namespace kivo_engine::verify
