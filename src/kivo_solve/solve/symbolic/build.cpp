// Forward and reverse construction of symbolic Jacobian forms.
#include "kivo_solve/solve/symbolic/build.hpp"

#include <cstdlib>
#include <cstring>

#include "kivo_core/profile.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_flat/diff/row.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/reverse.hpp"
#include "kivo_solve/solve/symbolic/core.hpp"
#include "kivo_solve/solve/symbolic/subst.hpp"

namespace kivo_solve::solve::symbolic::build {

namespace {

// Unset means on, and so does every value except the three spelled out here: strcmp is
// case-sensitive, so "FALSE" or an empty value leaves the switch on.
bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return !(v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "false") == 0 || std::strcmp(v, "off") == 0));
}

// SIZE_MAX is a threshold no row count reaches, so one external function that is not deterministic
// is enough to keep the row maps below serial. It is asked again on each build, unlike the
// switches, which are cached.
size_t par_minimum() { return kivo_eval::registry::extern_all_deterministic() ? kivo_core::tuning::PAR_DIFF_MIN : SIZE_MAX; }

// Expected entries: incident columns below the column count, each occurrence.
uint64_t expected_entries(size_t nrows, const std::vector<std::vector<uint32_t>>& cols, size_t ncols) {
  // Applies the same filter as forward_row_trees, so the two counts can be compared. For one row
  // with columns {0, 2, 2, 5} and ncols 3 the result is 3: the repeated 2 counts twice and 5 is
  // dropped.
  uint64_t n = 0;
  for (size_t i = 0; i < nrows && i < cols.size(); ++i)
    for (uint32_t c : cols[i]) n += c < ncols;
  return n;
}

// A row without an incidence list gets an empty span and so yields no entries, in line with the
// loop bound of expected_entries. The span borrows from cols, which must outlive it.
std::span<const uint32_t> cols_of(const std::vector<std::vector<uint32_t>>& cols, size_t i) {
  return i < cols.size() ? std::span<const uint32_t>(cols[i]) : std::span<const uint32_t>();
}

// Counts the nodes of the entries only, not those of the rows, and does so before the entries are
// moved into the form.
JacForm::Trees trees_form(std::vector<RExpr> rows, std::vector<TreeRow> entries) {
  uint64_t nodes = 0;
  for (const auto& row : entries)
    for (const auto& [c, e] : row) nodes += subst::count_nodes(e);
  return JacForm::Trees{std::move(rows), std::move(entries), nodes};
}

}  // namespace

// Counts stored pairs in either form, so a column listed twice in a row counts twice.
size_t JacForm::entries() const {
  size_t n = 0;
  if (const auto* t = std::get_if<Trees>(&v))
    for (const auto& r : t->entries) n += r.size();
  else
    for (const auto& r : std::get<Dag>(v).table.entries) n += r.size();
  return n;
}

// The tree form hands out a copy of its entries. The graph form expands each entry's node by
// itself, keeping rows, columns and their order, so the result can be far larger than the graph
// when entries share nodes.
std::vector<TreeRow> JacForm::entries_as_trees() const {
  if (const auto* t = std::get_if<Trees>(&v)) return t->entries;
  const auto& table = std::get<Dag>(v).table;
  std::vector<TreeRow> out;
  out.reserve(table.entries.size());
  for (const auto& row : table.entries) {
    TreeRow r;
    r.reserve(row.size());
    for (const auto& [c, id] : row) r.emplace_back(c, table.dag.to_expr(id));
    out.push_back(std::move(r));
  }
  return out;
}

uint64_t JacForm::note_visits(uint64_t visits) const {
  if (const auto* t = std::get_if<Trees>(&v)) visits = t->nodes;
  kivo_core::profile::bump("symjac_entry_visits", visits);
  return visits;
}

const std::vector<RExpr>& JacForm::rows() const {
  if (const auto* t = std::get_if<Trees>(&v)) return t->rows;
  return std::get<Dag>(v).rows;
}

bool reverse_enabled() {
  static const bool on = switch_on("KIVO_SYMJAC_REVERSE");
  return on;
}

// The registry answer is frozen together with the environment switch at the first call, so
// external functions declared later do not change the chosen form.
bool dag_enabled() {
  static const bool on = switch_on("KIVO_SYMJAC_DAG") && kivo_eval::registry::extern_all_deterministic();
  return on;
}

// Differentiates one row with respect to all its kept columns in a single partials_row call.
// Entries follow the order of cols, and a partial that comes back empty is left out, which the
// builders notice as a count below expected_entries.
TreeRow forward_row_trees(const RExpr& row, std::span<const uint32_t> cols, std::span<const SymId> unknowns,
                          size_t ncols, double alpha) {
  // The filter must run before the symbol lookup: columns at or above ncols are never used to
  // index unknowns.
  std::vector<uint32_t> kept;
  for (uint32_t c : cols)
    if (c < ncols) kept.push_back(c);
  TreeRow out;
  if (kept.empty()) return out;
  std::vector<SymId> syms;
  syms.reserve(kept.size());
  for (uint32_t c : kept) syms.push_back(unknowns[c]);
  auto partials = kivo_flat::diff::partial::partials_row(row, syms, alpha);
  // partials runs parallel to kept, not to cols, so the column number has to be read from kept.
  for (size_t i = 0; i < kept.size(); ++i)
    if (partials[i]) out.emplace_back(kept[i], partials[i]->simplify());
  return out;
}

SymJacCore build_symbolic_core_forward(std::vector<RExpr> rows, std::vector<SymId> unknowns,
                                       const std::vector<std::vector<uint32_t>>& cols, size_t ncols, double alpha) {
  return build_symbolic_core_forward_as(std::move(rows), std::move(unknowns), cols, ncols, alpha, dag_enabled());
}

// Differentiates the rows independently, possibly in parallel, then gathers the lists serially
// into trees or into one shared graph. The form is filled in even when ok ends up false, so
// callers must look at ok before relying on the entries.
SymJacCore build_symbolic_core_forward_as(std::vector<RExpr> rows, std::vector<SymId> unknowns,
                                          const std::vector<std::vector<uint32_t>>& cols, size_t ncols, double alpha,
                                          bool dag) {
  const size_t minimum = par_minimum();
  kivo_core::profile::Stage stage("solve/symjac_diff");
  auto lists = kivo_numeric::par::par_map_min(rows.size(), minimum, [&](size_t i) {
    return forward_row_trees(rows[i], cols_of(cols, i), unknowns, ncols, alpha);
  });
  const uint64_t expected = expected_entries(rows.size(), cols, ncols);
  uint64_t produced = 0;
  // Counted here because both branches below give up lists or rows: the tree branch moves them
  // into the form.
  for (const auto& l : lists) produced += l.size();
  // Counted only for the profile line (a walk of every row).
  const uint64_t row_syms = std::getenv("KIVO_PROFILE") ? count_row_syms(rows) : 0;
  SymJacCore core;
  if (!dag) {
    // One opaque derivative anywhere clears ok, so the search leaves both loops at the first hit.
    // It has to come before trees_form takes the lists.
    bool opaque = false;
    for (const auto& l : lists) {
      for (const auto& [c, e] : l)
        if ((opaque = mentions_opaque(e))) break;
      if (opaque) break;
    }
    JacForm::Trees t = trees_form(std::move(rows), std::move(lists));
    core.nodes = t.nodes;
    kivo_core::profile::bump("symjac_table_nodes", t.nodes);
    core.form.v = std::move(t);
    core.ok = !opaque;
  } else {
    JacForm::Dag d{};
    {
      kivo_core::profile::Stage intern("solve/symjac_intern");
      // Interning is serial since every row adds to the same graph. The ids of all entries are
      // collected so that the opaque check runs once over the graph instead of once per tree.
      std::vector<symdag::NodeId> all;
      d.table.entries.reserve(lists.size());
      for (const auto& l : lists) {
        std::vector<std::pair<uint32_t, symdag::NodeId>> row;
        row.reserve(l.size());
        for (const auto& [c, e] : l) {
          row.emplace_back(c, d.table.dag.intern_tree_counted(e).first);
          all.push_back(row.back().second);
        }
        d.table.entries.push_back(std::move(row));
      }
      d.opaque = d.table.dag.mentions_opaque(all);
    }
    d.rows = std::move(rows);
    // The size is read while d still owns the graph; after the move into core.form it would no
    // longer be reliable.
    core.nodes = d.table.dag.size();
    kivo_core::profile::bump("symjac_table_nodes", d.table.dag.size());
    core.ok = !d.opaque;
    core.form.v = std::move(d);
  }
  note_build_profile(core.form, row_syms);
  // A missing partial makes the whole core unusable. With columns {0, 1, 4} and ncols 3, two
  // entries are expected; if one partial is empty, only one is produced and ok becomes false.
  if (produced != expected) core.ok = false;
  core.cols = std::move(unknowns);
  return core;
}

SymJacCore build_symbolic_core_reverse(std::vector<RExpr> rows, std::vector<SymId> unknowns,
                                       const std::vector<std::vector<uint32_t>>& cols, size_t ncols, double alpha) {
  return build_symbolic_core_reverse_as(std::move(rows), std::move(unknowns), cols, ncols, alpha, dag_enabled());
}

// Sweeps each row in reverse on one shared graph, uses forward differentiation for rows the sweep
// declines, then compacts the graph and renumbers the entries. The graph is used even when as_dag
// is false; it is then expanded into trees at the end.
SymJacCore build_symbolic_core_reverse_as(std::vector<RExpr> rows, std::vector<SymId> unknowns,
                                          const std::vector<std::vector<uint32_t>>& cols, size_t ncols, double alpha,
                                          bool as_dag) {
  // Inverse of unknowns, from symbol index to column. If a symbol occurred twice, the later column
  // would win.
  std::unordered_map<uint32_t, uint32_t> column_of;
  for (uint32_t c = 0; c < unknowns.size(); ++c) column_of[unknowns[c].index()] = c;
  kivo_core::profile::Stage stage("solve/symjac_diff");
  symdag::SymDag dag;
  std::vector<std::vector<std::pair<uint32_t, symdag::NodeId>>> entries(rows.size());
  std::vector<size_t> fallback;
  {
    // The sweep runs serially because all rows extend the same graph. A row without a result keeps
    // an empty entry list and is noted by its index for the fallback.
    reverse::Reverse rev(dag);
    for (size_t i = 0; i < rows.size(); ++i) {
      auto r = rev.row(rows[i].simplify(), cols_of(cols, i), unknowns, column_of, alpha, ncols);
      if (r) entries[i] = std::move(*r);
      else fallback.push_back(i);
    }
  }
  const uint64_t reverse_rows = rows.size() - fallback.size();
  kivo_core::profile::bump("symjac_reverse_rows", reverse_rows);
  if (!fallback.empty()) {
    // Only the differentiation may run in parallel. Interning into the shared graph waits for the
    // serial loop below, where k indexes the fallback list and fallback[k] the original row.
    auto lists = kivo_numeric::par::par_map_min(fallback.size(), par_minimum(), [&](size_t k) {
      const size_t i = fallback[k];
      return forward_row_trees(rows[i], cols_of(cols, i), unknowns, ncols, alpha);
    });
    for (size_t k = 0; k < fallback.size(); ++k)
      for (const auto& [c, e] : lists[k]) entries[fallback[k]].emplace_back(c, dag.intern_tree_counted(e).first);
  }
  std::vector<symdag::NodeId> all;
  for (const auto& row : entries)
    for (const auto& [c, id] : row) all.push_back(id);
  // The new graph has its own numbering, so old ids must not be used with it. Both walks visit
  // entries in the same row order, which is what pairs them up: with rows of 2 and 1 entries,
  // renumbered[2] belongs to the first entry of the second row.
  auto [compact, renumbered] = dag.compact_fold(all);
  size_t k = 0;
  for (auto& row : entries)
    for (auto& [c, id] : row) id = renumbered[k++];
  const bool opaque = compact.mentions_opaque(renumbered);
  const uint64_t expected = expected_entries(rows.size(), cols, ncols);
  // Taken after the fallback, so it covers swept and fallback rows alike.
  const uint64_t produced = all.size();
  // Counted only for the profile line (a walk of every row).
  const uint64_t row_syms = std::getenv("KIVO_PROFILE") ? count_row_syms(rows) : 0;
  SymJacCore core;
  if (!as_dag) {
    std::vector<TreeRow> trees;
    trees.reserve(entries.size());
    for (const auto& row : entries) {
      TreeRow r;
      for (const auto& [c, id] : row) r.emplace_back(c, compact.to_expr(id));
      trees.push_back(std::move(r));
    }
    JacForm::Trees t = trees_form(std::move(rows), std::move(trees));
    core.nodes = t.nodes;
    kivo_core::profile::bump("symjac_table_nodes", t.nodes);
    core.form.v = std::move(t);
  } else {
    kivo_core::profile::Stage intern("solve/symjac_intern");
    // Size and opaque flag are both taken before compact is moved into the form.
    core.nodes = compact.size();
    kivo_core::profile::bump("symjac_table_nodes", compact.size());
    core.form.v = JacForm::Dag{symdag::SymDagTable{std::move(compact), std::move(entries)}, opaque, std::move(rows)};
  }
  note_build_profile(core.form, row_syms);
  core.ok = !opaque && produced == expected;
  core.reverse_rows = reverse_rows;
  core.cols = std::move(unknowns);
  return core;
}

}  // namespace kivo_solve::solve::symbolic::build

namespace kivo_solve::solve::symbolic::build {

// Stops at the first match, so a repeated column receives d once: row 1 with {(1, 2), (1, 3)} and
// d 4 becomes {(1, 6), (1, 3)}, and the sum over the column is still right.
std::vector<std::pair<uint32_t, double>> add_diag(uint32_t row, std::vector<std::pair<uint32_t, double>> list,
                                                  double d) {
  if (d == 0.0) return list;
  for (auto& [c, v] : list)
    if (c == row) {
      v += d;
      return list;
    }
  list.emplace_back(row, d);
  return list;
}

}  // namespace kivo_solve::solve::symbolic::build
