// The BDF simulation entry: lowering, the structural gate, residual tapes,
// Jacobian pattern and colouring, and the choice of the path that runs.
#include "kivo_solve/solve/integrator/bdf_sim.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <iterator>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
#include <stdexcept>
#include <system_error>

#include "kivo_core/node_pool.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/rexpr_children.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_solve/solve/init.hpp"
#include "kivo_solve/solve/integrator/bdf_reduce.hpp"
#include "kivo_solve/solve/integrator/bdf_relay.hpp"
#include "kivo_solve/solve/linear.hpp"
#include "kivo_structure/lowering.hpp"

namespace kivo_solve::solve::integrator::bdf_sim {

using kivo_flat::flat::types::VarRole;

namespace {

std::atomic<HighIndexBdfFn> g_high_index{nullptr};

SolveError structure(std::string text) { return SolveError(SolveError::Structure{std::move(text)}); }

}  // namespace

void set_high_index_bdf(HighIndexBdfFn fn) { g_high_index.store(fn); }
HighIndexBdfFn high_index_bdf() { return g_high_index.load(); }

BdfTapeFunctions::BdfTapeFunctions(const Flat& flat, BdfPrepared& prepared, std::vector<double> base_table,
                                   TakeProgram)
    : BdfTapeFunctions(flat, prepared, std::move(base_table), &prepared) {}

BdfTapeFunctions::BdfTapeFunctions(const Flat& flat, const BdfPrepared& prepared, std::vector<double> base_table)
    : BdfTapeFunctions(flat, prepared, std::move(base_table), nullptr) {}

BdfTapeFunctions::BdfTapeFunctions(const Flat& flat, const BdfPrepared& prepared, std::vector<double> base_table,
                                   BdfPrepared* take)
    : base_(std::move(base_table)), flat_(flat), prep_(prepared), take_(take), entries_(prepared.pattern.size()) {
  const std::size_t syms = base_.size();
  const std::size_t n = prep_.continuous.size();
  const bool whole_program = prep_.whole_program();
  // Only the tapes one by one perturb copies of y and y'.
  if (!whole_program) {
    y_work_.assign(n, 0.0);
    yp_work_.assign(n, 0.0);
  }
  program_ = &prep_.program;
  slots_ = prep_.slots;
  time_at_ = prep_.time_slot;
  if (!whole_program || !gather_reads()) {
    r_values_ = base_;
    r_derivs_.assign(syms, 0.0);
    j_values_ = base_;
    j_derivs_.assign(syms, 0.0);
  }
  into.residual = [this, whole_program](double t, std::span<const double> y, std::span<const double> yp,
                                        std::vector<double>& out) -> kivo_core::Result<void, std::string> {
    if (!whole_program) {
      auto f = bdf::eval_bdf_tapes(flat_.foreign_objects, t, y, yp, base_, prep_.slots, prep_.is_diff(),
                                   prep_.time_slot, prep_.tapes, r_values_, r_derivs_);
      if (!f) return kivo_core::err(std::move(f).error());
      out = std::move(f).value();
      return kivo_core::Ok{};
    }
    load(r_values_, r_derivs_, t, y, yp);
    const kivo_eval::Env env{r_values_, r_derivs_, kivo_eval::RuntimeContext::capture(flat_.foreign_objects)};
    out.resize(program_->rows());
    std::size_t failed = 0;
    if (!program_->run(env, scratch_, out, failed)) return kivo_core::err(kivo_eval::render(scratch_.error));
    return kivo_core::Ok{};
  };
  into.jacobian = [this, whole_program](double t, std::span<const double> y, std::span<const double> yp,
                                        double alpha,
                                        std::vector<bdf::Triplet>& out) -> kivo_core::Result<void, std::string> {
    if (!whole_program) {
      auto j = bdf::assemble_bdf_colored_jacobian(
          flat_.foreign_objects, t, y, yp, alpha, base_, prep_.slots, prep_.is_diff(), prep_.time_slot,
          prep_.tapes, prep_.quotient_groups, prep_.quotient_entries, entries_, j_values_, j_derivs_,
          y_work_, yp_work_, prep_.fixed);
      if (!j) return kivo_core::err(std::move(j).error());
      out = std::move(j).value();
      return kivo_core::Ok{};
    }
    // The list has at most one entry per position of the pattern: sized
    // for all of them once, it never grows by doubling.
    if (out.capacity() < entries_) out.reserve(entries_);
    std::vector<double>& values = reads_prepared_rows() ? j_values_ : r_values_;
    std::vector<double>& derivs = reads_prepared_rows() ? j_derivs_ : r_derivs_;
    load(values, derivs, t, y, yp);
    const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(flat_.foreign_objects)};
    return bdf::assemble_bdf_colored_jacobian_into(env, *program_, scratch_, y, yp, alpha, slots_,
                                                   prep_.is_diff(), values, derivs, prep_.quotient_groups,
                                                   prep_.quotient_entries, prep_.fixed, f0_, f1_, out);
  };
  residual = [this](double t, std::span<const double> y,
                    std::span<const double> yp) -> kivo_core::Result<std::vector<double>, std::string> {
    std::vector<double> out;
    if (auto r = into.residual(t, y, yp, out); !r) return kivo_core::err(std::move(r).error());
    return out;
  };
  jacobian = [this](double t, std::span<const double> y, std::span<const double> yp,
                    double alpha) -> kivo_core::Result<std::vector<bdf::Triplet>, std::string> {
    std::vector<bdf::Triplet> out;
    out.reserve(entries_);
    if (auto r = into.jacobian(t, y, yp, alpha, out); !r) return kivo_core::err(std::move(r).error());
    return out;
  };
}

bool BdfTapeFunctions::gather_reads() {
  const std::size_t syms = base_.size();
  const std::size_t n = prep_.slots.size();
  // Symbols and entries are 32-bit in the tables below.
  if (syms >= kNotRead) return false;
  std::vector<uint32_t> entry(syms, kNotRead);
  std::vector<std::size_t> symbol_at;
  symbol_at.reserve(n + 1);
  auto add = [&](std::size_t sym) {
    if (sym >= syms || entry[sym] != kNotRead) return false;
    entry[sym] = static_cast<uint32_t>(symbol_at.size());
    symbol_at.push_back(sym);
    return true;
  };
  for (std::size_t i = 0; i < n; ++i)
    if (!add(prep_.slots[i])) return false;
  if (prep_.time_slot && !add(*prep_.time_slot)) return false;
  for (const uint32_t sym : prep_.program.read_symbols()) {
    if (sym >= syms) return false;
    if (entry[sym] == kNotRead) add(sym);
  }
  gathered_ = take_ ? std::move(take_->program).renumbered(entry) : prep_.program.renumbered(entry);
  gathered_slots_.resize(n);
  for (std::size_t i = 0; i < n; ++i) gathered_slots_[i] = i;
  r_values_.resize(symbol_at.size());
  for (std::size_t k = 0; k < symbol_at.size(); ++k) r_values_[k] = base_[symbol_at[k]];
  r_derivs_.assign(symbol_at.size(), 0.0);
  // The matrix runs over the residual's tables: every call writes t, y and
  // y' into them, and the matrix puts back each entry it perturbs before it
  // returns, so they hold the base values elsewhere whichever ran last.
  // Only the symbols read keep their entry: a few per row rather than one
  // per symbol of the model.
  entry_of_.reserve(symbol_at.size());
  for (std::size_t sym = 0; sym < syms; ++sym)
    if (entry[sym] != kNotRead) entry_of_.emplace_back(static_cast<uint32_t>(sym), entry[sym]);
  program_ = &gathered_;
  slots_ = gathered_slots_;
  if (prep_.time_slot) time_at_ = n;
  return true;
}

void BdfTapeFunctions::set_base(std::size_t index, double value) {
  if (!base_released_) base_[index] = value;
  std::size_t at = index;
  if (!reads_prepared_rows()) {
    const auto it = std::lower_bound(entry_of_.begin(), entry_of_.end(), index,
                                     [](const std::pair<uint32_t, uint32_t>& e, std::size_t sym) { return e.first < sym; });
    if (it == entry_of_.end() || it->first != index) return;
    at = it->second;
  }
  r_values_[at] = value;
  if (reads_prepared_rows()) j_values_[at] = value;
}

bool BdfTapeFunctions::release_base() {
  if (reads_prepared_rows()) return false;
  std::vector<double>().swap(base_);
  base_released_ = true;
  return true;
}

void BdfTapeFunctions::load(std::vector<double>& values, std::vector<double>& derivs, double t,
                            std::span<const double> y, std::span<const double> yp) const {
  if (time_at_) values[*time_at_] = t;
  const std::span<const bool> is_diff = prep_.is_diff();
  const std::size_t n = slots_.size();
  if (!reads_prepared_rows()) {
    // Unknown i sits at entry i.
    std::copy(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n), values.begin());
    for (std::size_t i = 0; i < n; ++i)
      if (is_diff[i]) derivs[i] = yp[i];
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    values[slots_[i]] = y[i];
    if (is_diff[i]) derivs[slots_[i]] = yp[i];
  }
}

namespace {

// bdf_base_table over `nsyms` symbols, for a model whose symbol table may
// be gone.
std::vector<double> base_table_of(const Flat& flat, std::size_t nsyms, std::span<const double> x) {
  std::vector<double> base(nsyms, 0.0);
  for (const auto& [sym, value] : flat.params)
    if (sym.index() < base.size()) base[sym.index()] = value;
  for (std::size_t j = 0; j < flat.vars.size(); ++j)
    if (flat.vars[j].role == VarRole::Discrete) base[flat.vars[j].sym.index()] = x[j];
  return base;
}

}  // namespace

std::vector<double> bdf_base_table(const Flat& flat, std::span<const double> x) {
  return base_table_of(flat, flat.symbols.size(), x);
}

namespace {

using kivo_core::SymId;
using kivo_core::rexpr::Kind;
using kivo_core::rexpr::RExpr;
namespace rx = kivo_core::rexpr;
using bdf_reduce::fixed_value;

// Column colours of `rows` as groups and per-colour entries.
void colour(std::span<const std::vector<std::size_t>> rows, std::size_t n,
            std::vector<std::vector<std::size_t>>& groups, std::vector<std::vector<Position>>& entries) {
  const std::vector<uint32_t> colors = linear::color_columns(rows, n);
  std::size_t ncolors = 0;
  for (uint32_t c : colors) ncolors = std::max<std::size_t>(ncolors, c + 1);
  groups.assign(ncolors, {});
  for (std::size_t c = 0; c < n; ++c) groups[colors[c]].push_back(c);
  entries = bdf::build_color_entries(rows, colors, ncolors);
}

}  // namespace

namespace {

// fixed_row_coefficients into `merged`, on the caller's scratch lists, so a
// pass over every row of a network allocates once; false for a row without
// fixed coefficients.
bool fixed_row_coefficients_into(const RExpr& row, std::span<const std::size_t> column_of,
                                 std::span<const bool> is_diff, std::span<const bool> is_param,
                                 std::span<const double> param_values, std::vector<RowCoefficient>& terms,
                                 std::vector<std::pair<const RExpr*, double>>& stack,
                                 std::vector<RowCoefficient>& merged) {
  terms.clear();
  stack.clear();
  merged.clear();
  auto column = [&](SymId s) -> std::optional<std::size_t> {
    if (s.index() < column_of.size() && column_of[s.index()] < is_diff.size()) return column_of[s.index()];
    return std::nullopt;
  };
  const bool linear = bdf_reduce::linear_walk(row, is_param, param_values, stack, [&](const RExpr& x, double scale) {
    switch (x.kind()) {
      case Kind::Const:
        return true;
      case Kind::Sym: {
        const SymId s = x.get<rx::Sym>().sym;
        if (auto c = column(s)) {
          terms.push_back({*c, scale, 0.0});
          return true;
        }
        return s.index() < is_param.size() && is_param[s.index()];
      }
      case Kind::Der: {
        const auto& d = x.get<rx::Der>();
        const auto c = column(d.sym);
        if (!c || d.order != 1) return false;
        if (is_diff[*c]) terms.push_back({*c, 0.0, scale});
        return true;
      }
      default:
        return false;
    }
  });
  if (!linear) return false;
  std::sort(terms.begin(), terms.end(), [](const RowCoefficient& a, const RowCoefficient& b) { return a.col < b.col; });
  for (const RowCoefficient& t : terms) {
    if (!merged.empty() && merged.back().col == t.col) {
      merged.back().dy += t.dy;
      merged.back().dyp += t.dyp;
    } else {
      merged.push_back(t);
    }
  }
  for (const RowCoefficient& m : merged)
    if (!std::isfinite(m.dy) || !std::isfinite(m.dyp)) return false;
  return true;
}

}  // namespace

std::optional<std::vector<RowCoefficient>> fixed_row_coefficients(const RExpr& row,
                                                                  std::span<const std::size_t> column_of,
                                                                  std::span<const bool> is_diff,
                                                                  std::span<const bool> is_param,
                                                                  std::span<const double> param_values) {
  std::vector<RowCoefficient> terms, merged;
  std::vector<std::pair<const RExpr*, double>> stack;
  if (!fixed_row_coefficients_into(row, column_of, is_diff, is_param, param_values, terms, stack, merged))
    return std::nullopt;
  return merged;
}

namespace {

// prepare_bdf, and prepare_bdf_releasing_rows when `owned` is the model;
// the model has `nsyms` symbols (its table may be gone).
BdfPrepared prepare(const Flat& lowered, Flat* owned, std::size_t nsyms) {
  BdfPrepared p;
  p.continuous.reserve(static_cast<std::size_t>(std::count_if(
      lowered.vars.begin(), lowered.vars.end(), [](const auto& v) { return v.role != VarRole::Discrete; })));
  for (std::size_t j = 0; j < lowered.vars.size(); ++j)
    if (lowered.vars[j].role != VarRole::Discrete) p.continuous.push_back(j);
  const std::size_t n = p.continuous.size();
  p.is_diff_flags = std::make_unique<bool[]>(n);
  p.slots.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& v = lowered.vars[p.continuous[i]];
    p.is_diff_flags[i] = v.role == VarRole::State;
    p.slots[i] = v.sym.index();
  }

  // Columns of each row: the continuous unknowns it names, plain or under a
  // time derivative.
  std::optional<kivo_core::profile::Stage> stage;
  stage.emplace("bdf/prepare/pattern");
  // The structural incidence of the rows, gathered straight into the row
  // lists: a symbol's column is that of its first continuous unknown.
  {
    std::vector<std::size_t> first_column(nsyms, n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t s = p.slots[i];
      if (s >= first_column.size()) first_column.resize(s + 1, n);
      if (first_column[s] == n) first_column[s] = i;
    }
    p.rows.resize(lowered.eqs.size());
    std::vector<std::size_t> cols;
    std::vector<const RExpr*> walk;
    std::size_t entries = 0;
    for (std::size_t r = 0; r < lowered.eqs.size(); ++r) {
      cols.clear();
      kivo_core::rexpr::for_each_sym_inline(lowered.eqs[r], walk, [&](SymId s) {
        if (s.index() < first_column.size() && first_column[s.index()] != n) cols.push_back(first_column[s.index()]);
      });
      std::sort(cols.begin(), cols.end());
      cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
      p.rows[r].assign(cols.begin(), cols.end());
      entries += cols.size();
    }
    // The pattern is held for the whole run: it is sized exactly rather
    // than grown by doubling.
    p.pattern.reserve(entries);
    for (std::size_t r = 0; r < p.rows.size(); ++r)
      for (std::size_t c : p.rows[r]) p.pattern.emplace_back(r, c);
  }
  // Rows in order, each with ascending distinct columns, give the pattern
  // sorted already; the sort stays for any other list.
  if (!std::is_sorted(p.pattern.begin(), p.pattern.end())) std::sort(p.pattern.begin(), p.pattern.end());
  p.pattern.erase(std::unique(p.pattern.begin(), p.pattern.end()), p.pattern.end());

  // Rows with fixed coefficients (most rows of a network: connection
  // equalities, sums of flows, linear branch laws) give their entries once;
  // only the others are coloured. A node joining many branches would
  // otherwise need one colour per branch. The per-symbol tables go before
  // the colouring, the rows left to colour before the tapes are compiled.
  // Each row's coloured columns: all of them for a row without fixed
  // coefficients, none for a row whose coefficients cover its pattern.
  std::vector<std::vector<std::size_t>> colored_rows(p.rows.size());
  {
    std::vector<std::size_t> column_of(nsyms, n);
    for (std::size_t i = 0; i < n; ++i)
      if (p.slots[i] < nsyms) column_of[p.slots[i]] = i;
    std::vector<bool> param_flags(nsyms, false);
    std::vector<double> param_values(nsyms, 0.0);
    for (const auto& [sym, value] : lowered.params) {
      if (sym.index() >= nsyms) continue;
      param_flags[sym.index()] = true;
      param_values[sym.index()] = value;
    }
    const std::unique_ptr<bool[]> is_param = std::make_unique<bool[]>(nsyms);
    for (std::size_t s = 0; s < nsyms; ++s) is_param[s] = param_flags[s];
    stage.reset();
    stage.emplace("bdf/prepare/fixed_rows");
    // Each fixed entry is one of the pattern's (a row's coefficients are
    // merged per column and kept only where the pattern names the column),
    // so the pattern's size bounds the list, which the run holds throughout.
    p.fixed.reserve(p.pattern.size());
    std::vector<RowCoefficient> terms, coeffs;
    std::vector<std::pair<const RExpr*, double>> walk;
    std::vector<std::size_t> seen;
    // Fixed entries name their row and column in 32 bits.
    const bool narrow = n < UINT32_MAX && p.rows.size() < UINT32_MAX;
    for (std::size_t r = 0; r < p.rows.size(); ++r) {
      const std::vector<std::size_t>& cols = p.rows[r];
      if (!narrow || r >= lowered.eqs.size() ||
          !fixed_row_coefficients_into(lowered.eqs[r], column_of, p.is_diff(), {is_param.get(), nsyms},
                                       param_values, terms, walk, coeffs)) {
        colored_rows[r] = cols;
        continue;
      }
      // The coefficients must cover the row's pattern: a column the pattern
      // names but the walk does not see stays with the difference quotients.
      seen.clear();
      for (const RowCoefficient& c : coeffs) seen.push_back(c.col);
      if (!std::includes(seen.begin(), seen.end(), cols.begin(), cols.end()))
        std::set_difference(cols.begin(), cols.end(), seen.begin(), seen.end(), std::back_inserter(colored_rows[r]));
      for (const RowCoefficient& c : coeffs)
        if (std::binary_search(cols.begin(), cols.end(), c.col))
          p.fixed.push_back({static_cast<uint32_t>(r), static_cast<uint32_t>(c.col), c.dy, c.dyp});
    }
    // Rows left to the difference quotients leave room unused.
    if (p.fixed.size() < p.fixed.capacity()) p.fixed.shrink_to_fit();

  }
  stage.reset();
  stage.emplace("bdf/prepare/colour");
  colour(p.rows, n, p.color_groups, p.color_entries);
  colour(colored_rows, n, p.quotient_groups, p.quotient_entries);
  std::vector<std::vector<std::size_t>>().swap(colored_rows);
  // A colour without entries (its columns lie in no coloured row) perturbs
  // nothing that is read, and the iteration matrix skips it: its columns,
  // all of them when every row has fixed coefficients, are not kept.
  {
    std::size_t kept = 0;
    for (std::size_t g = 0; g < p.quotient_groups.size(); ++g) {
      if (p.quotient_entries[g].empty()) continue;
      if (kept != g) {
        p.quotient_groups[kept] = std::move(p.quotient_groups[g]);
        p.quotient_entries[kept] = std::move(p.quotient_entries[g]);
      }
      ++kept;
    }
    p.quotient_groups.resize(kept);
    p.quotient_entries.resize(kept);
  }

  stage.reset();
  stage.emplace("bdf/prepare/tapes");
  p.tapes.reserve(lowered.eqs.size());
  if (owned == nullptr) {
    for (const auto& row : lowered.eqs) p.tapes.push_back(EvalTape::compile(row));
  } else {
    // Each tree goes as soon as its tape is made (the rows with parameters
    // folded in share its nodes), and the nodes' memory goes back to the
    // system before the program is built beside the tapes.
    std::vector<RExpr>& eqs = owned->eqs;
    std::vector<RExpr>& folded = owned->folded_eqs;
    const auto drop = [](RExpr& e) { const RExpr gone = std::move(e); };
    // The slabs whose nodes are all gone are given back every few thousand
    // rows, so that the tapes grow into the room the trees leave instead of
    // beside all of them.
    constexpr std::size_t kRowsPerRelease = 4096;
    for (std::size_t r = 0; r < eqs.size(); ++r) {
      p.tapes.push_back(EvalTape::compile(eqs[r]));
      drop(eqs[r]);
      if (r < folded.size()) drop(folded[r]);
      if ((r + 1) % kRowsPerRelease == 0) kivo_core::node_pool::release_free_slabs();
    }
    std::vector<RExpr>().swap(eqs);
    std::vector<RExpr>().swap(folded);
    kivo_core::node_pool::release_free_slabs();
  }
  try {
    p.program = kivo_eval::tape::RowProgram::build(p.tapes);
  } catch (const std::logic_error&) {
    // Past the joint tables' limits the rows run tape by tape.
    p.program = {};
  }
  if (owned != nullptr && p.program.rows() == p.tapes.size()) {
    std::vector<EvalTape>().swap(p.tapes);
    p.tapes_in_program = true;
  }
  if (lowered.time) p.time_slot = lowered.time->index();
  return p;
}

}  // namespace

BdfPrepared prepare_bdf(const Flat& lowered) { return prepare(lowered, nullptr, lowered.symbols.size()); }

BdfPrepared prepare_bdf_releasing_rows(Flat& lowered) { return prepare(lowered, &lowered, lowered.symbols.size()); }

namespace {

// Widens the core's rows (the continuous unknowns) to rows over `vars`,
// the discrete unknowns keeping their start values, for the caller's sink.
class WidenedRows final : public PointSink {
 public:
  WidenedRows(std::vector<double> full, std::span<const std::size_t> continuous, PointSink& out)
      : full_(std::move(full)), continuous_(continuous), out_(out) {}
  void take(double time, std::span<const double> row) override {
    for (std::size_t i = 0; i < continuous_.size(); ++i) full_[continuous_[i]] = row[i];
    out_.take(time, full_);
  }
  void discard() override { out_.discard(); }

 private:
  std::vector<double> full_;
  std::span<const std::size_t> continuous_;
  PointSink& out_;
};

// Before an integration without events starts, what it no longer reads
// goes, in two steps so that the largest part is gone before the tape
// functions build their tables. First, once the base table is made, the
// lowered model keeps only its unknowns, time and foreign objects (the
// tapes and the rebuilding of stored points read those) and the
// preparation its tables without the row lists and whole-pattern colouring.
void release_model_rows(Flat& lowered, BdfPrepared& prep) {
  Flat kept;
  kept.vars = std::move(lowered.vars);
  kept.time = lowered.time;
  kept.foreign_objects = std::move(lowered.foreign_objects);
  lowered = std::move(kept);
  // Swapped out, not assigned `{}`: that assignment clears a vector but
  // keeps its storage.
  std::vector<std::vector<std::size_t>>().swap(prep.rows);
  std::vector<std::vector<std::size_t>>().swap(prep.color_groups);
  std::vector<std::vector<Position>>().swap(prep.color_entries);
  kivo_core::node_pool::release_free_slabs();
}

// Then the preparation's tapes and row program and the functions' base
// table, when the functions run a gathered copy of their own; last, the
// pages of what was freed go back to the system, so that the rows and
// trees of the model as flattened do not stay resident for the whole run.
void release_prepared_tapes(BdfPrepared& prep, BdfTapeFunctions& fns) {
  if (!fns.reads_prepared_rows()) {
    std::vector<EvalTape>().swap(prep.tapes);
    prep.program = {};
    fns.release_base();
    // The gathered program holds unknown i at entry i: the unknowns' slots
    // in the symbol table are read no more.
    std::vector<std::size_t>().swap(prep.slots);
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The tables of a model the run owns that only flattening and the naming
// of instances read (scopes, arrays, port parameters, connected pairs,
// declared units): they go before the lowering when the run was given the
// model, else as soon as the lowering's copy is made, before the search
// for derivatives, the reduction and the preparation add theirs.
void release_naming_tables(Flat& lowered) {
  std::vector<kivo_flat::flat::types::Scope>().swap(lowered.scopes);
  lowered.scope_index = {};
  lowered.sym_scope = {};
  lowered.arrays = {};
  lowered.array_dims = {};
  lowered.port_param_syms = {};
  std::vector<std::pair<SymId, SymId>>().swap(lowered.connected_pairs);
  lowered.declared_units = {};
}

// A run without events finds no symbol by its path: the index screen, the
// lowering, the start, the reduction and their errors read paths by id (an
// index reduction that adds symbols has the indexes built again). A large
// table's indexes (several MB) go before the screen and the start build
// their lists, which would otherwise stand on top of them.
void release_symbol_index(Flat& model) {
  constexpr std::size_t kReleaseFrom = std::size_t{1} << 16;
  if (!model.events.empty() || model.symbols.size() < kReleaseFrom) return;
  model.symbols.release_index();
}

BdfRun run_bdf(const Flat& flat, double t0, double t1, const BdfOptions& options,
               std::optional<std::span<const double>> start, PointSink* sink) {
  if (!(t0 < t1)) return kivo_core::err(structure("simulate_bdf: tspan end must exceed start"));
  Flat* taken = options.give_up_model ? options.give_up_model() : nullptr;
  if (taken == &flat) release_symbol_index(*taken);
  IndexScreen screen;
  if (flat.events.empty()) {
    const bool any_algebraic = std::any_of(flat.vars.begin(), flat.vars.end(),
                                           [](const auto& v) { return v.role == VarRole::Algebraic; });
    if (HighIndexBdfFn hand_over = high_index_bdf(); any_algebraic && hand_over) {
      if (auto run = [&] {
            kivo_core::profile::Stage stage("bdf/index");
            return hand_over(flat, t0, t1, options, start, screen);
          }()) {
        // The index-reduced run holds its points: hand them over after it.
        if (sink != nullptr && *run) kivo_numeric::trajectory::hand_over_held((*run)->first, *sink);
        return std::move(*run);
      }
    }
  }

  if (taken == &flat) release_naming_tables(*taken);
  std::optional<kivo_structure::lowering::MatchedAsIs> as_is;
  if (screen.matched_as_is)
    as_is = kivo_structure::lowering::MatchedAsIs{screen.regular_as_is, screen.first_state_derivatives};
  auto lowered_r = [&] {
    kivo_core::profile::Stage stage("bdf/lower");
    if (taken == &flat) return kivo_structure::lowering::lower_impl(std::move(*taken), as_is);
    if (as_is) return kivo_structure::lowering::lower_impl(Flat(flat), as_is);
    return kivo_structure::lowering::lower_impl(flat);
  }();
  if (!lowered_r) return kivo_core::err(structure(kivo_structure::lowering::to_text(lowered_r.error())));
  Flat& lowered = lowered_r->flat;
  if (options.model_released) options.model_released();
  if (taken != &flat) {
    release_naming_tables(lowered);
    release_symbol_index(lowered);
  }
  // The lowering's matching already shows a regular structure; otherwise
  // the check runs and names what is missing or redundant.
  if (!lowered_r->structurally_regular) {
    kivo_core::profile::Stage stage("bdf/check_structure");
    if (auto gate = init::check_structure(lowered); !gate) return kivo_core::err(std::move(gate).error());
  }

  const std::size_t continuous = static_cast<std::size_t>(std::count_if(
      lowered.vars.begin(), lowered.vars.end(), [](const auto& v) { return v.role != VarRole::Discrete; }));
  if (continuous == 0 || continuous != lowered.eqs.size())
    return kivo_core::err(SolveError(SolveError::NotSquare{lowered.eqs.size(), continuous}));

  // Algebraic unknowns far from their values (z = x*x with x = 1e11 and z
  // starting at 1) leave their columns below the round-off of the
  // difference quotients in the integrator's own consistent start, so the
  // start is made consistent first. The declared initial values act on the
  // whole model (through the unknowns the reduction takes out as well); the
  // integrator then runs on the model without its trivial rows, whose
  // remaining algebraic unknowns are solved from the starting states, and
  // every stored point gets the eliminated unknowns back.
  const bool given = start && start->size() == lowered.vars.size();
  std::vector<double> full_start;
  if (given) {
    full_start.assign(start->begin(), start->end());
  } else {
    kivo_core::profile::Stage stage("bdf/declared_start");
    auto declared = bdf_declared_start(lowered, t0);
    if (!declared) return kivo_core::err(std::move(declared).error());
    full_start = std::move(declared).value();
  }
  // Without events the consistent start above is the last reader of the
  // rows with the parameters folded in: the reduction, the start of the
  // algebraic unknowns and the tapes read the rows as written. They go
  // before the reduction builds its tables and trees, which take their
  // memory (a reduction that removes rows gives the reduced rows again).
  if (lowered.events.empty()) std::vector<RExpr>().swap(lowered.folded_eqs);
  bdf_reduce::BdfReduction reduction = [&] {
    kivo_core::profile::Stage stage("bdf/reduce");
    // The heap keeps the pages that flattening and lowering freed, and the
    // node pools their free slabs: they go back to the system before the
    // reduction's tables are built, so that they stay out of its peak and
    // out of the rest of the run.
    kivo_core::node_pool::release_free_slabs();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    return bdf_reduce::reduce_trivial_rows(lowered);
  }();
  std::optional<bdf_reduce::BdfExpansion> expansion;
  if (!reduction.empty()) {
    kivo_core::profile::Stage stage("bdf/expansion");
    expansion.emplace(lowered, reduction);
    full_start = expansion->project(full_start);
    // The expansion holds the definitions in its own forms and the width of
    // a full row: the trees and the unknowns before the reduction go before
    // the preparation builds the integrator's tables.
    std::vector<RExpr>().swap(reduction.definitions);
    std::vector<std::size_t>().swap(reduction.eliminated);
    std::vector<kivo_flat::flat::types::VarInfo>().swap(reduction.full_vars);
  }
  if (!given) {
    kivo_core::profile::Stage stage("bdf/algebraic_start");
    auto solved = bdf_algebraic_start(lowered, t0, std::move(full_start));
    if (!solved) return kivo_core::err(std::move(solved).error());
    full_start = std::move(solved).value();
  }

  // Without events nothing reads the rows' trees once their tapes are made,
  // nor the symbols' paths from here on (the start and its errors were the
  // last to name them): the preparation and the base table need only their
  // count, and the table goes before they build theirs.
  const std::size_t nsyms = lowered.symbols.size();
  if (lowered.events.empty()) lowered.symbols = kivo_core::sym::Symbols();
  BdfPrepared prep = [&] {
    kivo_core::profile::Stage stage("bdf/prepare");
#if defined(__GLIBC__)
    // The reduction's search tables and the trees it replaced left free
    // pages among the live ones; they go back to the system before the
    // preparation's lists and tapes are built, which otherwise stand on top
    // of them.
    malloc_trim(0);
#endif
    return lowered.events.empty() ? prepare(lowered, &lowered, nsyms) : prepare_bdf(lowered);
  }();
  const std::size_t n = prep.continuous.size();
  // A caller's sink gets full rows of the model before the reduction.
  std::optional<bdf_reduce::ExpandedRows> expanded;
  PointSink* out_sink = sink;
  if (sink != nullptr && expansion) {
    expanded.emplace(*expansion, expansion->width(), *sink);
    out_sink = &*expanded;
  }
  if (!lowered.events.empty()) {
    kivo_core::profile::Stage stage("bdf/integrate");
    auto run = simulate_bdf_with_events(lowered, t0, t1, options, std::span<const double>(full_start), prep, out_sink);
    if (run && sink != nullptr) run->first.sink = sink;
    if (run && expansion && sink == nullptr) expansion->expand(run->first);
    return run;
  }

  const std::vector<double>& start_values = full_start;
  std::vector<double> y0(n);
  for (std::size_t i = 0; i < n; ++i) y0[i] = start_values[prep.continuous[i]];
  std::vector<double> base_table = base_table_of(lowered, nsyms, start_values);
  release_model_rows(lowered, prep);
  BdfTapeFunctions fns(lowered, prep, std::move(base_table), BdfTapeFunctions::TakeProgram{});
  release_prepared_tapes(prep, fns);

  // The sparse solver's analysis of the pattern runs on a helper thread
  // while the start is made consistent. It starts once the tape functions
  // are built: run beside their building, its work arrays would add to the
  // run's peak memory. Nothing reads the pattern after the analysis (the
  // tape functions hold its size), so the helper frees it, and the
  // integrator, which then takes the solver made ahead, is given none.
  std::future<kivo_core::Result<bdf::BdfLinearSolver, SolveError>> solver_ahead;
  if (n > options.dense_max) {
    try {
      solver_ahead = std::async(std::launch::async, [&prep, n, dense_max = options.dense_max] {
        auto made = bdf::BdfLinearSolver::create(n, prep.pattern, dense_max);
        std::vector<Position>().swap(prep.pattern);
        return made;
      });
    } catch (const std::system_error&) {
      // No thread: the integrator analyses the pattern itself.
    }
  }
  const std::span<const Position> pattern =
      solver_ahead.valid() ? std::span<const Position>() : std::span<const Position>(prep.pattern);

  if (sink != nullptr) {
    // Nothing else reads the start values from here on: the widened rows
    // are written over them (the discrete unknowns keep their start values).
    WidenedRows widened(std::move(full_start), prep.continuous, *out_sink);
    kivo_core::profile::Stage stage("bdf/integrate");
    // Widening, rebuilding and writing a point overlap the next steps when
    // the caller allows it and the rebuilding runs no tapes.
    std::optional<bdf_relay::PointRelay> relay;
    if (options.sink_apart && !(expanded && expanded->runs_tapes())) relay.emplace(widened);
    PointSink* const points = relay ? static_cast<PointSink*>(&*relay) : &widened;
    auto run = bdf::integrate_bdf_dae_sparse_with_stop_inner(fns.residual, fns.jacobian, y0, std::nullopt,
                                                             prep.is_diff(), t0, t1, pattern, options, nullptr,
                                                             &fns.into, points, &solver_ahead);
    if (relay) relay->finish();
    if (run) run->first.sink = sink;
    return run;
  }
  auto run = [&] {
    kivo_core::profile::Stage stage("bdf/integrate");
    return bdf::integrate_bdf_dae_sparse_with_stop_inner(fns.residual, fns.jacobian, y0, std::nullopt, prep.is_diff(),
                                                         t0, t1, pattern, options, nullptr, &fns.into, nullptr,
                                                         &solver_ahead);
  }();
  if (!run) return kivo_core::err(std::move(run).error());
  kivo_core::profile::Stage stage("bdf/output");
  auto [core, stats] = std::move(run).value();
  Trajectory out;
  out.t = std::move(core.t);
  out.steps = core.steps;
  out.y.reserve(core.y.size());
  std::vector<double> reduced_row;
  for (std::size_t k = 0; k < core.y.size(); ++k) {
    std::vector<double>& row = core.y[k];
    if (expansion) {
      reduced_row = start_values;
      for (std::size_t i = 0; i < n; ++i) reduced_row[prep.continuous[i]] = row[i];
      std::vector<double> full(expansion->width());
      expansion->expand(out.t[k], reduced_row, full);
      out.y.push_back(std::move(full));
    } else {
      std::vector<double> full = start_values;
      for (std::size_t i = 0; i < n; ++i) full[prep.continuous[i]] = row[i];
      out.y.push_back(std::move(full));
    }
    // The integrator's row is not needed again: give its memory back before
    // the next full row is built.
    std::vector<double>().swap(row);
  }
  return std::pair<Trajectory, BdfStats>(std::move(out), stats);
}

}  // namespace

BdfRun simulate_bdf_with_stats(const Flat& flat, double t0, double t1, const BdfOptions& options,
                               std::optional<std::span<const double>> start) {
  return run_bdf(flat, t0, t1, options, start, nullptr);
}

BdfRun simulate_bdf_with_stats_into(const Flat& flat, double t0, double t1, const BdfOptions& options,
                                    std::optional<std::span<const double>> start, PointSink& sink) {
  return run_bdf(flat, t0, t1, options, start, &sink);
}

kivo_core::Result<Trajectory, SolveError> simulate_bdf(const Flat& flat, double t0, double t1,
                                                       const BdfOptions& options,
                                                       std::optional<std::span<const double>> start) {
  auto r = simulate_bdf_with_stats(flat, t0, t1, options, start);
  if (!r) return kivo_core::err(std::move(r).error());
  return std::move(r->first);
}

}  // namespace kivo_solve::solve::integrator::bdf_sim
