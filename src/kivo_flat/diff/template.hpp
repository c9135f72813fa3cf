// Jacobian row templates: rows that are the same equation written for
// different instances of one model share one set of partial derivatives.
// Every row is hashed in a canonical form in which each symbol is a numbered
// placeholder; one representative per shape is differentiated, and each row
// keeps only the binding of its placeholders to its own symbols and columns.
//
// (The namespace cannot carry the module's name `template`, a keyword.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::diff::templates {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;

// One row's binding to its template.
struct RowBinding {
  // (Jacobian column, placeholder) for every incidence column whose unknown
  // occurs in the row, in the order of the row's incidence list.
  std::vector<std::pair<size_t, uint32_t>> columns;
  // (placeholder, the row's own symbol), one per placeholder.
  std::vector<std::pair<SymId, SymId>> bound_symbols;
  size_t template_index = 0;  // into TemplatePlan::templates
};

// (placeholder, simplified partial of the canonical row by it); an empty
// list marks a template for which some partial cannot be formed.
using Template = std::vector<std::pair<SymId, RExpr>>;

struct TemplatePlan {
  std::vector<RowBinding> bindings;  // one per row of eqs
  std::vector<Template> templates;
  uint64_t row_count = 0;
  uint64_t template_count = 0;
  uint64_t reused_rows = 0;     // rows that took over an existing template
  uint64_t built_templates = 0;
  // The model's foreign objects, which partials may call.
  std::shared_ptr<const std::vector<kivo_syntax::ast::ForeignObject>> foreign_objects;

  // The Jacobian entries (column, value) of one row at the given values (one
  // per symbol of the model, indexed by SymId), with every derivative read
  // as 0; the first evaluation error is returned unchanged.
  kivo_eval::EvalResult<std::vector<std::pair<size_t, double>>> eval_row(
      size_t row, std::span<const double> values) const;
  // The same, with the values yielded by a function.
  kivo_eval::EvalResult<std::vector<std::pair<size_t, double>>> eval_row(
      size_t row, const std::function<std::span<const double>()>& values) const;
};

// Builds the plan of every row of flat.eqs. incidence[r] lists the Jacobian
// columns of row r; columns[c] is the index into flat.vars of column c.
// Rows whose symbols lie in two or more instance scopes (or in a scope and
// outside every scope) get templates of their own. Never fails.
TemplatePlan build_template_plan(const Flat& flat, std::span<const std::vector<size_t>> incidence,
                                 std::span<const size_t> columns);

// The expressions moved out of the list, each slot left holding Const(0.0).
std::vector<RExpr> take_all(std::span<RExpr> list);

}  // namespace kivo_flat::diff::templates
