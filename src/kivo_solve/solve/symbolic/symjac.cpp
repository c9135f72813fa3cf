// Building symbolic Jacobians through the reuse store and evaluating them.
#include "kivo_solve/solve/symbolic/symjac.hpp"

#include <bit>

#include <fmt/format.h>

#include "kivo_core/profile.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/symbolic/cache.hpp"
#include "kivo_solve/solve/symbolic/core.hpp"

namespace kivo_solve::solve::symbolic {

namespace {

using RowResult = kivo_core::Result<std::vector<std::pair<uint32_t, double>>, SolveError>;

// The form of rows that were refused as too large: nothing to evaluate.
std::shared_ptr<const build::JacForm> empty_form() {
  // A tree form with zero rows keeps the `form` pointer non-null, so code that looks at `form->v`
  // on a declined Jacobian still finds a valid, empty object.
  return std::make_shared<const build::JacForm>(build::JacForm{build::JacForm::Trees{{}, {}, 0}});
}

}  // namespace

// The result keeps pointers to `flat` and `causal` and a view of `base`, so all three must outlive
// it. `base` and `time` play no part in building; they are read when `triplets` or `dense`
// evaluates, which is why one stored form can serve calls that differ in them.
SymJac SymJac::build(const kivo_flat::flat::types::Flat& flat, const Causal& causal, std::span<const double> base,
                     const DerivApprox& approx, double time) {
  kivo_core::profile::Stage stage("solve/symjac_build");
  kivo_core::profile::bump("symjac_call", 1);
  const double alpha = approx.shift();
  // `ok` starts out false, so the early returns below hand back a Jacobian that declines to be
  // evaluated.
  SymJac out{approx, {}, nullptr, &flat, &causal, base, time, false};
  if (causal.untorn_loops > 0 && alpha != 0.0) {
    // Rows of an untorn loop are the model's own sparse equations: coloured
    // differences take a few residual evaluations per Jacobian, where the
    // symbolic form, whose entries hold the step's shift, would be rebuilt
    // for every new step size of a time-stepping run.
    out.form = empty_form();
    return out;
  }
  const causal::SymbolicRows* rows = nullptr;
  {
    kivo_core::profile::Stage s("solve/symjac_rows");
    rows = &causal.cached_symbolic_rows(flat);
  }
  if (!rows->ok) {
    // Substituted rows too large to form: Newton falls back to differences.
    out.form = empty_form();
    return out;
  }
  // Without the reuse store no key is needed, so the core is built straight from the causal form
  // and the hashing below is skipped.
  if (!cache::reuse_enabled()) {
    kivo_core::profile::bump("symjac_build", 1);
    SymJacCore core = build_symbolic_core(flat, causal, alpha);
    out.cols = std::move(core.cols);
    out.ok = core.ok;
    out.form = std::make_shared<const build::JacForm>(std::move(core.form));
    return out;
  }
  SymJacParts parts;
  parts.rows = rows->rows;
  // This loop fixes the order of the unknowns, and that order goes into both the key and the
  // build.
  for (uint32_t u : causal.torn) parts.unknowns.push_back(flat.vars[u].sym);
  {
    kivo_core::profile::Stage s("solve/symjac_incidence");
    auto cow = causal.incidence_cow(flat);
    parts.incidence = causal::incidence_of(cow);
  }
  // The key copies the unknowns and incidence, because `parts` is moved into the build further
  // down. It takes the bits of `alpha`, the one thing the build uses from `approx`, so a new shift
  // misses the store. The parameter hash does the same for changed parameter values.
  cache::SymJacKey key{parts.unknowns, parts.incidence, rows->fingerprints, std::bit_cast<uint64_t>(alpha),
                       cache::params_hash(flat), cache::extern_hash()};
  // A hit can carry `ok` false, since failed builds are stored as well; the caller then declines
  // at once without another attempt at the build.
  if (auto hit = cache::symjac_lookup(key)) {
    kivo_core::profile::bump("symjac_hit", 1);
    kivo_core::profile::note("symjac reuse hit",
                             fmt::format("entries={} ok={}", hit->form->entries(), hit->ok ? "true" : "false"));
    out.cols = std::move(hit->cols);
    out.form = std::move(hit->form);
    out.ok = hit->ok;
    return out;
  }
  kivo_core::profile::bump("symjac_build", 1);
  SymJacCore core = build_symbolic_core_from(std::move(parts), alpha);
  out.form = std::make_shared<const build::JacForm>(std::move(core.form));
  out.ok = core.ok;
  // The entry shares `out.form` with this result and copies `core.cols`, so it has to be stored
  // before the columns are moved out below.
  cache::symjac_store(std::move(key), cache::SymJacEntry{core.cols, out.form, core.ok});
  out.cols = std::move(core.cols);
  return out;
}

// The name falls back to the column number when `col` lies past `cols` or its symbol has an empty
// dotted name: column 3 of a three-column Jacobian is reported as `#3`.
SolveError SymJac::entry_error(uint32_t row, uint32_t col, kivo_eval::EvalError source) const {
  std::string name;
  if (col < cols.size()) name = flat->symbols.dotted(cols[col]);
  if (name.empty()) name = fmt::format("#{}", col);
  return SolveError::JacobianEval{row, col, std::move(name), std::move(source)};
}

std::optional<kivo_core::Result<std::vector<Triplet>, SolveError>> SymJac::triplets(std::span<const double> x,
                                                                                    double scale,
                                                                                    double diag) const {
  using R = kivo_core::Result<std::vector<Triplet>, SolveError>;
  // An empty optional means there is no symbolic form to use, while an error inside the result
  // means the form exists but failed at this iterate. Callers have to tell the two apart.
  if (!ok) return std::nullopt;
  auto envd = causal->env(*flat, x, base, approx, time);
  if (!envd.ok()) return R(kivo_core::err(std::move(envd).error()));
  const kivo_eval::Env env{envd->values, envd->derivs, kivo_eval::RuntimeContext::capture(flat->foreign_objects)};
  std::vector<Triplet> out;
  // Reserves one extra slot per row when `diag` is nonzero, because `add_diag` appends a diagonal
  // entry to a row that lacks one.
  out.reserve(form->entries() + (diag != 0.0 ? form->rows().size() : 0));
  if (const auto* d = std::get_if<build::JacForm::Dag>(&form->v)) {
    symdag::DagScratch scratch;
    // One pass evaluates the entries of all rows, so a subexpression shared between rows is
    // computed once. Errors are collected on the nodes and looked up below in row order, which
    // makes the reported error the first one in that order.
    const symdag::DagValues vals = d->table.eval_entries(env, scratch);
    kivo_core::profile::bump("symjac_entry_visits", vals.visits);
    std::vector<std::pair<uint32_t, double>> row;
    for (uint32_t r = 0; r < d->table.entries.size(); ++r) {
      row.clear();
      for (const auto& [c, id] : d->table.entries[r]) {
        if (auto e = vals.error_of(d->table.dag, id)) return R(kivo_core::err(entry_error(r, c, std::move(*e))));
        row.emplace_back(c, vals.values[id] * scale);
      }
      // The entries are scaled before the diagonal is added, so `diag` itself is not scaled: an
      // entry of 3 on the diagonal with scale 0.5 and diag 1 gives 2.5.
      for (const auto& [c, v] : build::add_diag(r, std::move(row), diag)) out.emplace_back(r, c, v);
      row = {};
    }
    return R(std::move(out));
  }
  const auto& t = std::get<build::JacForm::Trees>(form->v);
  form->note_visits(0);
  auto eval_row = [&](size_t r) -> RowResult {
    std::vector<std::pair<uint32_t, double>> row;
    row.reserve(t.entries[r].size() + 1);
    for (const auto& [c, e] : t.entries[r]) {
      auto v = kivo_eval::eval(e, env);
      if (!v.ok()) return kivo_core::err(entry_error(static_cast<uint32_t>(r), c, std::move(v).error()));
      row.emplace_back(c, *v * scale);
    }
    return build::add_diag(static_cast<uint32_t>(r), std::move(row), diag);
  };
  // Rows run in parallel only for large forms, and only if every external function is
  // deterministic. Otherwise the minimum becomes `SIZE_MAX`, a row count no system reaches.
  const bool parallel = form->entries() >= 200000 && kivo_eval::registry::extern_all_deterministic();
  auto rows = kivo_numeric::par::par_map_min(t.entries.size(), parallel ? kivo_core::tuning::PAR_MIN : SIZE_MAX, eval_row);
  // Rows are collected by index, not by completion, so the triplets stay row-major and the error
  // returned is that of the lowest failing row.
  for (size_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].ok()) return R(kivo_core::err(std::move(rows[r]).error()));
    for (const auto& [c, v] : *rows[r]) out.emplace_back(static_cast<uint32_t>(r), c, v);
  }
  return R(std::move(out));
}

std::optional<kivo_core::Result<std::vector<std::vector<double>>, SolveError>> SymJac::dense(
    std::span<const double> x, double scale, double diag) const {
  using R = kivo_core::Result<std::vector<std::vector<double>>, SolveError>;
  if (!ok) return std::nullopt;
  const size_t nr = std::holds_alternative<build::JacForm::Dag>(form->v)
                        ? std::get<build::JacForm::Dag>(form->v).table.entries.size()
                        : std::get<build::JacForm::Trees>(form->v).entries.size();
  // The diagonal update below writes `m[r][r]` for every row, so there must be at least as many
  // columns as rows. Fewer rows than columns are accepted.
  if (nr > cols.size()) return R(kivo_core::err(SolveError(SolveError::NotSquare{nr, cols.size()})));
  auto envd = causal->env(*flat, x, base, approx, time);
  if (!envd.ok()) return R(kivo_core::err(std::move(envd).error()));
  const kivo_eval::Env env{envd->values, envd->derivs, kivo_eval::RuntimeContext::capture(flat->foreign_objects)};
  std::vector<std::vector<double>> m(nr, std::vector<double>(cols.size(), 0.0));
  if (const auto* d = std::get_if<build::JacForm::Dag>(&form->v)) {
    symdag::DagScratch scratch;
    const symdag::DagValues vals = d->table.eval_entries(env, scratch);
    kivo_core::profile::bump("symjac_entry_visits", vals.visits);
    for (uint32_t r = 0; r < nr; ++r) {
      for (const auto& [c, id] : d->table.entries[r]) {
        if (auto e = vals.error_of(d->table.dag, id)) return R(kivo_core::err(entry_error(r, c, std::move(*e))));
        m[r][c] = vals.values[id] * scale;
      }
      // The diagonal comes after the row's entries because those are assigned, not added, and
      // would overwrite it.
      m[r][r] += diag;
    }
  } else {
    const auto& t = std::get<build::JacForm::Trees>(form->v);
    for (uint32_t r = 0; r < nr; ++r) {
      for (const auto& [c, e] : t.entries[r]) {
        auto v = kivo_eval::eval(e, env);
        if (!v.ok()) return R(kivo_core::err(entry_error(r, c, std::move(v).error())));
        m[r][c] = *v * scale;
      }
      m[r][r] += diag;
    }
  }
  return R(std::move(m));
}

SymJacStructure symbolic_jacobian_structure(const kivo_flat::flat::types::Flat& flat, const Causal& causal,
                                            const DerivApprox& approx) {
  SymJacStructure out;
  if (!causal.cached_symbolic_rows(flat).ok) return out;
  // Builds afresh without consulting or filling the reuse store. It also has no exception for
  // untorn loops, so it can return a structure where `SymJac::build` would decline.
  SymJacCore core = build_symbolic_core(flat, causal, approx.shift());
  out.rows = core.form.rows();
  out.entries = core.form.entries_as_trees();
  out.cols = std::move(core.cols);
  out.reverse_rows = core.reverse_rows;
  out.nodes = core.nodes;
  out.ok = core.ok;
  return out;
}

}  // namespace kivo_solve::solve::symbolic
