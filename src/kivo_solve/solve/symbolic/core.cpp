// Gathering the parts of a symbolic Jacobian from a causal form, the mode
// choice, and the build profile line.
#include "kivo_solve/solve/symbolic/core.hpp"

#include <cstdlib>

#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"

namespace kivo_solve::solve::symbolic {

using namespace kivo_core::rexpr;

// Unknowns follow the order of causal.torn, and that position is the column number the builders
// use to index unknowns.
SymJacParts SymJacParts::of(const kivo_flat::flat::types::Flat& flat, const Causal& causal) {
  SymJacParts p;
  {
    kivo_core::profile::Stage stage("solve/symjac_rows");
    p.rows = causal.cached_symbolic_rows(flat).rows;
  }
  p.unknowns.reserve(causal.torn.size());
  for (uint32_t u : causal.torn) p.unknowns.push_back(flat.vars[u].sym);
  {
    kivo_core::profile::Stage stage("solve/symjac_incidence");
    auto cow = causal.incidence_cow(flat);
    p.incidence = causal::incidence_of(cow);
  }
  return p;
}

SymJacCore build_symbolic_core(const kivo_flat::flat::types::Flat& flat, const Causal& causal, double alpha) {
  return build_symbolic_core_from(SymJacParts::of(flat, causal), alpha);
}

SymJacCore build_symbolic_core_from(SymJacParts parts, double alpha) {
  // Read before unknowns is moved into the builder; the count is passed on separately as the
  // column limit.
  const size_t ncols = parts.unknowns.size();
  // One list per row, whatever the incidence holds: surplus lists are ignored, and rows without
  // one keep an empty list and get no entries.
  std::vector<std::vector<uint32_t>> cols(parts.rows.size());
  for (size_t i = 0; i < parts.rows.size() && i < parts.incidence.size(); ++i) cols[i] = std::move(parts.incidence[i]);
  if (build::reverse_enabled())
    return build::build_symbolic_core_reverse(std::move(parts.rows), std::move(parts.unknowns), cols, ncols, alpha);
  return build::build_symbolic_core_forward(std::move(parts.rows), std::move(parts.unknowns), cols, ncols, alpha);
}

// Walks the tree on an explicit stack, so depth costs heap memory rather than call stack, and
// stops at the first opaque derivative. The stack holds pointers into e, which must stay unchanged
// meanwhile.
bool mentions_opaque(const RExpr& e) {
  std::vector<const RExpr*> work{&e};
  while (!work.empty()) {
    const RExpr* n = work.back();
    work.pop_back();
    if (n->is<OpaqueDerivative>()) return true;
    for (size_t i = 0; i < n->arity(); ++i) work.push_back(&child_at(*n, i));
  }
  return false;
}

// Counts occurrences, not distinct symbols: x + x gives 2.
uint64_t count_row_syms(std::span<const RExpr> rows) {
  uint64_t n = 0;
  for (const auto& r : rows) r.for_each_sym([&](SymId) { ++n; });
  return n;
}

// The builders call this after setting the form but pass row_syms in, computed before the rows
// were moved. The environment check comes first because counting symbols walks every entry tree.
void note_build_profile(const build::JacForm& form, uint64_t row_syms) {
  if (!std::getenv("KIVO_PROFILE")) return;
  uint64_t table_nodes = 0;
  std::string detail;
  if (const auto* t = std::get_if<build::JacForm::Trees>(&form.v)) {
    uint64_t entry_syms = 0;
    for (const auto& row : t->entries)
      for (const auto& [c, e] : row) e.for_each_sym([&](SymId) { ++entry_syms; });
    table_nodes = t->nodes;
    detail = fmt::format("entry_sym_occurrences={} entry_node_occurrences={}", entry_syms, t->nodes);
  } else {
    const auto& d = std::get<build::JacForm::Dag>(form.v);
    // This is the size of the shared graph, where a node used by several entries counts once,
    // while the tree branch counts each occurrence. The two figures therefore measure different
    // things for the same Jacobian.
    table_nodes = d.table.dag.size();
    detail = fmt::format("dag_nodes={} dag_entry_nodes={}", d.table.dag.size(), d.table.entry_reachable());
  }
  kivo_core::sink::linef("[prof] symjac rows={} row_sym_occurrences={} entries={} table_nodes={} {}",
                         form.rows().size(), row_syms, form.entries(), table_nodes, detail);
}

}  // namespace kivo_solve::solve::symbolic
