// Installation of a document's declared external functions: the process-wide
// declaration table, the external-dispatch hook and the external metadata.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/surface_expr.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_extern/extern_fn.hpp"
#include "kivo_syntax/ast/functions.hpp"

namespace kivo_extern::extern_ffi {

using kivo_eval::registry::CallAnswer;
using kivo_eval::registry::ExternDeriv;

// The declaration table.
struct Decls {
  std::map<std::string, ExternFn, std::less<>> fns;
  std::map<std::string, ExternDeriv, std::less<>> derivs;
  std::vector<std::string> search_dirs;
  std::vector<std::string> notices;
};

// The table with its reader-writer lock, created empty on first use.
struct DeclsLock {
  std::shared_mutex lock;
  Decls d;
};
DeclsLock& decls();

// Name of the derived derivative function of `order` for `name`.
std::string derived_name(uint32_t order, std::string_view name);

// A declared partial, written over the input names, as a tree over input
// positions (Sym(i) stands for input i). Absent when it uses anything else.
std::optional<kivo_core::RExpr> partial_over_positions(const kivo_core::surface_expr::Expr& expr,
                                                       std::span<const std::string> inputs);

// Installs the external functions among `functions` (the resolved model
// set's function definitions, in order), replacing the whole table, and
// registers the dispatch hook and the metadata with the evaluator.
void install(std::span<const kivo_syntax::ast::FunctionDef> functions,
             std::span<const std::string> search_dirs);

// The external-dispatch hook: no answer when `name` is not declared.
CallAnswer call(std::string_view name, std::span<const double> args);

std::vector<std::string> notices();
std::vector<std::string> declared_names();
bool all_deterministic();

// Metadata over the declaration table.
class Backend final : public kivo_eval::registry::ExternMetadata {
 public:
  bool is_extern(std::string_view name) const override;
  std::optional<ExternDeriv> deriv(std::string_view name) const override;
  std::optional<std::string> deriv_symbol(std::string_view name, uint32_t order) const override;
  std::vector<std::string> declared_names() const override;
  bool all_deterministic() const override;
};

extern const Backend BACKEND;

namespace detail {
// Whether the calling thread currently holds a registry (for tests).
bool thread_has_registry();
}  // namespace detail

}  // namespace kivo_extern::extern_ffi
