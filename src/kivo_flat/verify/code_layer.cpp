// The cache-key field table and the I30 check over it.
#include "kivo_flat/verify/code_layer.hpp"

#include <fmt/format.h>

namespace kivo_flat::verify::code_layer {

using kivo_core::diag::Findings;
using kivo_core::diag::Severity;
using kivo_core::diag::VerifyError;

// Lists every field that may take part in the key, each paired with a text naming its source.
// `all_participating` turns the names into a field map, while `required_fields` picks the subset
// that the check enforces. The table is built once, on the first call, and lives until the program
// ends, so callers may keep the reference.
const std::vector<std::pair<std::string_view, std::string_view>>& participating_fields() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"extern_decl_hash", "kivo-extern::CacheKeyInputs.extern_decl_hash"},
      {"library_hash", "kivo-extern::CacheKeyInputs.library_hash"},
      {"abi_version", "kivo-extern::CacheKeyInputs.abi_version"},
      {"target_triple", "kivo-extern::CacheKeyInputs.target_triple"},
      {"flags", "kivo-extern::CacheKeyInputs.flags"},
      {"hir_hash", "verify::code_layer::CacheKeyInputs.hir_hash"},
      {"flat_hash", "verify::code_layer::CacheKeyInputs.flat_hash"},
      {"flat_eqs_len", "verify::code_layer::CacheKeyInputs.flat_hash.len(eqs)"},
      {"flat_vars_len", "verify::code_layer::CacheKeyInputs.flat_hash.len(vars)"},
      {"flat_unit_of_hash", "verify::code_layer::CacheKeyInputs.flat_hash.unit_of"},
      {"flat_ordered_sets_hash", "verify::code_layer::CacheKeyInputs.flat_hash.ordered_sets"},
      {"tuning_hash", "verify::code_layer::CacheKeyInputs.tuning_hash"},
      {"newton_tol_rel", "tuning::NEWTON_TOL_REL (AOT must inline the literal)"},
      {"newton_max_iters", "tuning::NEWTON_MAX_ITERS (AOT must inline the literal)"},
      {"line_search_trials", "tuning::LINE_SEARCH_TRIALS (AOT must inline the literal)"},
      {"line_search_backtrack", "tuning::LINE_SEARCH_BACKTRACK (AOT must inline the literal)"},
      {"fd_step_rel", "tuning::FD_STEP_REL (AOT must inline the literal)"},
      {"sparse_lu_min", "tuning::SPARSE_LU_MIN (AOT must inline the literal)"},
      {"sparse_singular_tol", "tuning::SPARSE_SINGULAR_TOL (AOT must inline the literal)"},
      {"ladder_perturb", "tuning::LADDER_PERTURB (AOT must inline the literal)"},
      {"homotopy_steps", "tuning::HOMOTOPY_STEPS (AOT must inline the literal)"},
      {"full_system_min", "tuning::FULL_SYSTEM_MIN (AOT must inline the literal)"},
      {"event_time_eps", "tuning::EVENT_TIME_EPS (AOT must inline the literal)"},
      {"adaptive_budget", "tuning::ADAPTIVE_BUDGET (AOT must inline the literal)"},
      {"par_diff_min", "tuning::PAR_DIFF_MIN (AOT must inline the literal)"},
      {"par_threads", "tuning::PAR_THREADS (AOT must inline the literal)"},
  };
  return table;
}

// A subset of the participating fields: 20 of the 26. The line-search fields,
// `sparse_singular_tol`, the two length fields and `flat_ordered_sets_hash` are left out, so
// dropping one of them from a key raises no finding. A name added here must also be in the
// participating table, or even the map from `all_participating` would fail the check.
const std::vector<std::string_view>& required_fields() {
  static const std::vector<std::string_view> names = {
      "extern_decl_hash", "library_hash",   "abi_version",      "target_triple",
      "flags",            "hir_hash",       "flat_hash",        "flat_unit_of_hash",
      "tuning_hash",      "newton_tol_rel", "newton_max_iters", "fd_step_rel",
      "sparse_lu_min",    "ladder_perturb", "homotopy_steps",   "full_system_min",
      "event_time_eps",   "adaptive_budget", "par_diff_min",    "par_threads",
  };
  return names;
}

CacheKeyFields CacheKeyFields::all_participating() {
  CacheKeyFields out;
  // Only the name goes into the map; the source text is ignored. Names must stay unique in the
  // table, because `emplace` silently drops a repeated one.
  for (const auto& [name, source] : participating_fields()) out.fields.emplace(name, true);
  return out;
}

std::vector<VerifyError> verify_code_cache_key(const kivo_flat::flat::Flat&, const kivo_hir::Hir&,
                                               const CacheKeyFields& fields) {
  Findings f("verify_code_cachekey");
  // Walks the required names rather than the given map, so findings follow the order of that list
  // and extra entries in the map are ignored. An empty map gives one finding for each of the 20
  // names.
  for (std::string_view name : required_fields()) {
    const auto it = fields.fields.find(std::string(name));
    // A field flagged false counts the same as an absent one. With `tuning_hash` erased and
    // `line_search_trials` set to false, only `tuning_hash` is reported, since the other is not
    // required.
    if (it != fields.fields.end() && it->second) continue;
    f.add(Severity::Error, "I30", fmt::format("cache_key[{}]", name),
          fmt::format("AOT cache key is missing field `{}` — a change to it would silently "
                      "produce wrong answers from a stale cache",
                      name),
          "add the field to the AOT cache key (kivo-extern::CacheKeyInputs); see "
          "docs/design/verify-code-l6-design.md §3.2 for the schema");
  }
  return std::move(f).into_items();
}

}  // namespace kivo_flat::verify::code_layer
