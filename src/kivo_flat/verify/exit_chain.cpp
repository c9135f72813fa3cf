// Exit-verifier chain: runs the stages in their fixed order (nothing stops it
// early), counts every error and applies the precedence of stage failures.
#include "kivo_flat/verify/exit_chain.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_flat/verify/boundaries.hpp"
#include "kivo_flat/verify/code_layer.hpp"
#include "kivo_flat/verify/core_layer.hpp"
#include "kivo_flat/verify/struct_and_flat.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat {

using kivo_core::diag::Severity;
using kivo_core::diag::VerifyError;
using Findings = std::vector<VerifyError>;
namespace verify = kivo_flat::verify;

namespace {

// The result shape of a stage that only reports: always a success.
using ListResult = kivo_core::Result<Findings, kivo_core::Ok>;

// Counts list entries, not occurrences: a finding merged from two repeats still adds one.
std::uint64_t error_count(const Findings& list) {
  return static_cast<std::uint64_t>(std::count_if(
      list.begin(), list.end(), [](const VerifyError& e) { return e.severity == Severity::Error; }));
}

}  // namespace

kivo_core::Result<void, FlatError> run_exit_verifiers(const Flat& flat, const kivo_hir::Hir& hir,
                                                      std::optional<std::uint64_t>& verify_count,
                                                      const std::unordered_set<kivo_core::SymId>* undeclared_given) {
  using kivo_core::profile::timed;
  // Results are examined only after the last stage has run, so the count covers later stages even
  // when this one fails. On success its warnings are already printed inside this call, ahead of
  // those from stages 3 to 7.
  auto stage1 = timed("verify/struct+flat", [&] { return verify::verify_struct_and_flat(flat); });
  auto stage2 = timed("verify/core", [&] {
    return kivo_core::diag::enforce(verify::core_layer::check_core(hir, flat));
  });
  auto stage3 = timed("verify/simplify",
                      [&] { return ListResult(verify::boundaries::verify_simplify_idempotent(flat)); });
  auto stage4 = timed("verify/depth",
                      [&] { return ListResult(verify::boundaries::verify_expr_depth_guard(flat)); });
  // Owns the set when the caller gave none, and lives to the end of the function so that the
  // reference below stays valid. Building it here falls outside the time measured for stage 5.
  std::optional<verify::boundaries::SymSet> computed;
  if (undeclared_given == nullptr) computed.emplace(verify::boundaries::undeclared_referenced(flat));
  const verify::boundaries::SymSet& undeclared = undeclared_given != nullptr ? *undeclared_given : *computed;
  auto stage5 = timed("verify/undeclared", [&] {
    return ListResult(verify::boundaries::verify_undeclared_with(flat, {}, undeclared));
  });
  auto stage6 = timed("verify/dimensions",
                      [&] { return ListResult(verify::boundaries::verify_dimensions(flat, hir)); });
  auto stage7 = timed("verify/code-cachekey", [&] {
    return ListResult(verify::code_layer::verify_code_cache_key(
        flat, hir, verify::code_layer::CacheKeyFields::all_participating()));
  });

  Findings combined;
  // Moves the findings out in stage order, which becomes the order of printing and of the returned
  // list; the stage lists must not be read after this.
  for (auto* stage : {&stage3, &stage4, &stage5, &stage6, &stage7}) {
    Findings& list = stage->value();
    combined.insert(combined.end(), std::make_move_iterator(list.begin()),
                    std::make_move_iterator(list.end()));
  }

  std::uint64_t errors = error_count(combined);
  // The lists of the first two stages have to be counted before the returns below move them away.
  if (!stage1.ok()) errors += error_count(stage1.error());
  if (!stage2.ok()) errors += error_count(stage2.error());
  // Stored ahead of the returns, so a failing run reports its count too.
  verify_count = errors;

  if (!stage1.ok()) return kivo_core::err(FlatError(FlatError::Verify{std::move(stage1).error()}));
  if (!stage2.ok()) return kivo_core::err(FlatError(FlatError::Verify{std::move(stage2).error()}));

  const bool quiet = kivo_core::diag::warnings_suppressed();
  // Warnings ahead of the first error are printed; that error moves the whole list out and returns
  // at once, since the loop cannot go on over a moved-from vector. With an I26 error followed by
  // an I27 warning, nothing is printed and both are returned.
  for (const VerifyError& e : combined) {
    if (e.severity == Severity::Error)
      return kivo_core::err(FlatError(FlatError::Verify{std::move(combined)}));
    if (!quiet) kivo_core::sink::line(kivo_core::diag::to_text(e));
  }
  return kivo_core::Ok{};
}

}  // namespace kivo_flat::flat
