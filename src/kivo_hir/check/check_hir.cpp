/*
 * Runs the rule families over a resolved model set into one shared findings list, whose order
 * follows the order of the calls. The combined entry resolves a document first and hands the
 * result to the same checks with the default single worker.
 */
#include <utility>

#include "kivo_hir/check/check.hpp"
#include "kivo_hir/check/rules.hpp"
#include "kivo_hir/resolve.hpp"

namespace kivo_hir::check {

std::vector<VerifyError> check_hir(const Hir& hir, size_t workers) {
  Findings findings(kPass);

  const Scope global = expr_walk::global_scope(hir);
  for (const Model& m : hir.models) check_model_refs(m, global, findings, workers);

  check_units(hir, findings);
  check_enum_defaults(hir, findings);
  check_library_uses(hir, findings);
  check_external_functions(hir, findings);

  for (const Model& m : hir.models) check_model_events(hir.models, m, findings);
  // A second pass over the models, so the event findings of all models come before the first
  // state-machine finding.
  for (const Model& m : hir.models)
    for (const StateMachine& sm : m.state_machines) check_sm_recursive(sm, findings);

  check_lookup_tables(hir, findings);

  check_hir_arrays(hir, findings);

  return std::move(findings).into_items();
}

}  // namespace kivo_hir::check

namespace kivo_hir {

Result<std::pair<Hir, std::vector<kivo_core::diag::VerifyError>>, HirError> build(
    const kivo_syntax::ast::Document& doc) {
  KIVO_TRY_ASSIGN(Hir hir, resolve(doc));
  auto findings = check::check_hir(hir);
  // The checks have already read hir here; moving it into the pair before they ran would leave
  // them a moved-from model set.
  return std::pair{std::move(hir), std::move(findings)};
}

}  // namespace kivo_hir
