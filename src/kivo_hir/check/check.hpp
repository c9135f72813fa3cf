// The resolution rule checks (the pass "verify_hir"): every rule family that
// runs over a resolved model set, and the combined resolve-and-check entry.
// The checks only report; whether a finding stops anything is the caller's
// decision.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/result.hpp"
#include "kivo_hir/check/expr_walk.hpp"
#include "kivo_hir/errors.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_hir/records.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace kivo_hir::check {

using kivo_core::diag::Findings;
using kivo_core::diag::Severity;
using kivo_core::diag::VerifyError;

// The pass name every finding of these checks carries.
inline constexpr std::string_view kPass = "verify_hir";

// Runs every rule family over `hir` in a fixed order and returns the
// findings in order of first occurrence. Never fails and changes nothing.
// Up to `workers` threads share the reference walk of a large model.
std::vector<VerifyError> check_hir(const Hir& hir, size_t workers = 1);

// ---- Events and state machines -------------------------------------------

// The role of an event-action target written in model `m`: a plain name is
// a parameter, variable, port (Algebraic) or selector (Discrete) of `m`; a
// dotted path descends through instances of `m`. None when it names nothing.
std::optional<Role> event_target_role(std::span<const Model> models, const Model& m,
                                      std::string_view target);

// The event-action targets (I7 errors, IE1, IE2), then the discrete
// defaults (IE3) of one model.
void check_model_events(std::span<const Model> models, const Model& m, Findings& findings);

// The findings of one state machine (IE8, IE9, IE10) and of every machine
// nested in it, depth first.
void check_sm_recursive(const StateMachine& sm, Findings& findings);

// Adds the machine's name and its state names, then those of each nested
// machine, depth first.
void insert_sm_scope(const StateMachine& sm, Scope& scope);

// ---- Reference scopes and unresolved references ---------------------------

// A copy of `global` with the model's own names: declarations, ports,
// instances, clocks, selectors, state machines and their states, loop
// variables and every comprehension variable of its expressions.
ModelScope build_model_scope(const Model& m, const Scope& global);

// The I7 warnings of one model: every reference whose first segment is not
// in `scope`. `suggest` is the model's suggestion flag: set here before the
// walk, cleared by the first unresolved reference that is scored.
void check_hir_refs(const Model& m, const ModelScope& scope, bool& suggest, Findings& findings);

// From this many equations on, check_model_refs given several workers
// splits its walk into runs of at least kRefExprsPerRun expressions, one
// thread each.
inline constexpr size_t kParallelRefEquations = 8192;
inline constexpr size_t kRefExprsPerRun = 4096;

// The I7 warnings of one model, as build_model_scope and check_hir_refs
// give them, in one walk over its expressions, on up to `workers` threads
// for a large model; the findings are the same for any count.
void check_model_refs(const Model& m, const Scope& global, Findings& findings, size_t workers = 1);

// At most one finding for one reference; the first unresolved reference of a
// model (while `suggest` is set and the scope is small) gets name
// suggestions and clears the flag.
void report_unresolved_ref(const ModelScope& scope, std::span<const std::string> segments,
                           std::string_view model_name, bool& suggest, Findings& findings);

namespace suggest {

// At most three names of `scope` close to `name`: within two edits, or one
// a prefix of the other; by distance, then name. Independent of the set's
// iteration order.
std::vector<std::string> suggestions(std::string_view name, const Scope& scope);
// The same over every name a model sees.
std::vector<std::string> suggestions(std::string_view name, const ModelScope& scope);

// The edit distance counted over Unicode characters, case-sensitive.
size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace suggest

// ---- Array checks --------------------------------------------------------

// Dimension entries that name nothing (I25a).
void check_hir_array_shape(const Hir& hir, Findings& findings);
// Reduction axes outside an array's rank (I25b).
void check_hir_array_axis(const Hir& hir, Findings& findings);
// Operands of arithmetic whose shapes cannot combine (I25c).
void check_hir_array_shape_consistency(const Hir& hir, Findings& findings);
// Constant indices outside an axis (I25d).
void check_hir_array_index(const Hir& hir, Findings& findings);
// The four array rules in the order above, reading each model's arrays once.
void check_hir_arrays(const Hir& hir, Findings& findings);

}  // namespace kivo_hir::check

namespace kivo_hir {

// Resolves the document and runs the rule checks on the result. A resolution
// failure is returned unchanged and no check runs; findings never fail.
Result<std::pair<Hir, std::vector<kivo_core::diag::VerifyError>>, HirError> build(
    const kivo_syntax::ast::Document& doc);

}  // namespace kivo_hir
