// The resolution driver: a parsed document (libraries merged in) to the
// resolved model set, or the first resolution error.
#pragma once

#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_hir/errors.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace kivo_hir {

// Discretises domain models, builds the name tables, checks functions and
// foreign methods, interns member paths, resolves every model in document
// order and rejects models that contain themselves. The document is not
// changed. Timing lines (KIVO_PROFILE) and partition notes go to the
// diagnostics sink.
Result<Hir, HirError> resolve(const kivo_syntax::ast::Document& doc);
// The same for a document the caller hands over: the resolved set takes its
// records (declarations, equations, expressions) rather than copies, and
// what remains of the document is freed before this returns. The result and
// the messages are those of `resolve`.
Result<Hir, HirError> resolve_owned(kivo_syntax::ast::Document doc);

// Extern binding and derivative names of one function, named `name` in
// messages.
Result<void, HirError> validate_function_decl(std::string_view name,
                                              const kivo_syntax::ast::FunctionDef& f);

// Every call of a top-level function in the models' own equations and the
// functions' bodies has as many arguments as the function has inputs.
Result<void, HirError> check_calls(const Hir& hir, const kivo_syntax::ast::Document& doc);

// No top-level function reaches itself through calls. Each function is
// explored once (a cleared function reaches no cycle), so the walk is
// linear in the call graph while reporting the cycle a walk along every
// path would report first.
Result<void, HirError> check_cycles(const Hir& hir);

// No model contains itself through instances that are not statically
// excluded.
Result<void, HirError> check_type_containment(const Hir& hir);

}  // namespace kivo_hir
