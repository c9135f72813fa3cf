// FullProblem: the whole square flat model as a numeric problem: one tape per
// residual row, one tape per symbolic Jacobian entry, and the value template
// every evaluation starts from.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_eval/tape.hpp"
#include "kivo_flat/flat/specialize.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/equilibrate.hpp"
#include "kivo_numeric/row_lists.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::full_problem {

using kivo_core::RExpr;
using kivo_eval::tape::EvalTape;
using kivo_flat::flat::types::Flat;

using Triplet = std::tuple<uint32_t, uint32_t, double>;

// One symbolic Jacobian entry: its column and either a constant value (most
// entries of a network's Jacobian: the partials of linear terms) or the
// index of its tape among the row's tapes.
struct JacEntry {
  static constexpr uint32_t kConstant = UINT32_MAX;
  uint32_t col = 0;
  uint32_t tape = kConstant;
  double value = 0.0;
  bool constant() const { return tape == kConstant; }
};

// A row's entries in column order, and the tapes of its entries that are not
// constant: a row of constant partials holds no tape at all.
struct JacRow {
  std::vector<JacEntry> entries;
  std::vector<EvalTape> tapes;
  std::size_t size() const { return entries.size(); }
  // The entry's value at `env`; false with the tape's error in `scratch`.
  bool value(const JacEntry& e, const kivo_eval::Env& env, kivo_eval::tape::TapeScratch& scratch, double& v) const {
    if (e.constant()) {
      v = e.value;
      return true;
    }
    return scratch.try_run(tapes[e.tape], env, v);
  }
};

// A row of the problem's Jacobian as stored: its entries, whose tape
// indexes count within the row's own tapes.
struct JacRowView {
  std::span<const JacEntry> entries;
  std::span<const EvalTape> tapes;
  std::size_t size() const { return entries.size(); }
};

struct RowPartials {
  JacRow row;
  bool ok = true;
  uint64_t syms = 0;
};

// The row's symbolic partials by the given columns, simplified and compiled.
// The optional counters receive the differentiation and simplification
// times in microseconds.
RowPartials compile_row_partials(const Flat& flat, const RExpr& row, std::span<const uint32_t> cols,
                                 std::span<const uint32_t> unknowns, std::atomic<uint64_t>* partial_us,
                                 std::atomic<uint64_t>* simplify_us);

// Per residual row the columns it mentions, ascending, the columns being the
// non-Discrete variables in order (a symbol listed twice keeps its first
// column): the model's structural incidence, scanned in parallel on large
// models.
using Incidence = std::vector<std::vector<uint32_t>>;
Incidence problem_incidence(const Flat& flat);
// The same rows packed into one list.
kivo_numeric::RowLists packed_problem_incidence(const Flat& flat);

// Whether every folded row takes the one-walk linear form of its partials
// with a positive coefficient on its own column: the symbolic Jacobian that
// FullProblem::build forms from `incidence` (packed_problem_incidence(flat))
// then holds a diagonal of positive constants. Read without building it.
bool linear_positive_diagonal(const Flat& flat, kivo_numeric::RowListsView incidence);

// KIVO_PROFILE present and KIVO_PROF_JACSYM_DETAIL not "0", "off" or "false";
// read once.
bool jacsym_detail();

struct FullProblem {
  std::vector<uint32_t> unknowns;  // positions in vars, one per column
  // problem_incidence(flat), all rows in one list.
  kivo_numeric::RowLists incidence;
  // The symbolic Jacobian, row after row in two lists: row r's entries are
  // jac_entries from jac_start[r] to jac_start[r + 1], the tapes of those
  // that are not constant jac_tapes from jac_tape_start[r] on (an entry's
  // tape index counts within its row's tapes). One list each keeps the
  // rows together in memory and lets an evaluation run many tapes per call.
  // The starts count in 32 bits (one per row, kept for the whole solve).
  std::vector<JacEntry> jac_entries;
  std::vector<EvalTape> jac_tapes;
  std::vector<uint32_t> jac_start, jac_tape_start;
  std::vector<EvalTape> row_tapes;
  // The residual rows as one program, built from row_tapes at their
  // kProgramAfter-th evaluation: a steady solve that ends in a few
  // evaluations runs the tapes one by one rather than pay for the program.
  // Copies share it; a program of another row count than row_tapes' is not
  // used.
  static constexpr uint32_t kProgramAfter = 8;
  struct RowProgramSlot {
    std::mutex mu;
    std::atomic<uint32_t> runs{0};
    std::atomic<const kivo_eval::tape::RowProgram*> ready{nullptr};
    std::optional<kivo_eval::tape::RowProgram> program;
  };
  std::shared_ptr<RowProgramSlot> row_program = std::make_shared<RowProgramSlot>();
  std::optional<kivo_flat::flat::specialize::SpecializedProblem> specialized;
  // Per specialised row: (column, index into its partials), the partials of
  // Discrete variables left out.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> specialized_cols;
  std::vector<double> base_values;
  std::vector<double> x0;
  std::vector<double> deriv_values;
  uint64_t nnz = 0;
  bool sym_ok = true;
  // Per symbol its column (UINT32_MAX for none; a symbol listed twice keeps
  // its first column), so row rebuilds look up only the rows' own symbols.
  std::vector<uint32_t> col_of_sym;
  // Whether the residual tapes, and the Jacobian's tapes, read only the
  // values and apply arithmetic and the inline built-ins (no call of any
  // other function): such tapes of a large problem are run over ranges of
  // rows in parallel.
  bool rows_pure = false;
  bool jac_pure = false;

  // Row r of the symbolic Jacobian (r below the row count).
  JacRowView jac_row(std::size_t r) const {
    return {std::span<const JacEntry>(jac_entries).subspan(jac_start[r], jac_start[r + 1] - jac_start[r]),
            std::span<const EvalTape>(jac_tapes).subspan(jac_tape_start[r], jac_tape_start[r + 1] - jac_tape_start[r])};
  }

  // Whether every row's symbolic Jacobian holds its diagonal entry as a
  // positive constant (false with specialised rows, whose partials are not
  // held as entries).
  bool constant_positive_diagonal() const;

  // `incidence`, when given, is packed_problem_incidence(flat), computed
  // earlier.
  static kivo_core::Result<FullProblem, SolveError> build(
      const Flat& flat, bool try_specialize, bool profile,
      std::optional<kivo_numeric::RowLists> incidence = std::nullopt);

  // The residual at x, in `storage`'s memory (its contents do not matter).
  kivo_core::Result<std::vector<double>, SolveError> eval_residual(const Flat& flat, std::span<const double> x,
                                                                   std::vector<double>& scratch,
                                                                   std::vector<double> storage = {}) const;
  std::optional<kivo_core::Result<std::vector<Triplet>, SolveError>> eval_triplets(const Flat& flat,
                                                                                  std::span<const double> x,
                                                                                  double scale, double diag,
                                                                                  std::vector<double>& scratch) const;
  // eval_triplets into the Newton method's triplet form, in `out`'s storage
  // (the entries it holds do not matter).
  std::optional<kivo_core::Result<void, SolveError>> eval_triplets_into(const Flat& flat, std::span<const double> x,
                                                                       double scale, double diag,
                                                                       std::vector<double>& scratch,
                                                                       std::vector<kivo_numeric::Triplet>& out) const;
  kivo_core::Result<std::vector<double>, SolveError> scatter_solution(const Flat& flat,
                                                                      std::span<const double> x) const;

  // Recompile the Jacobian tapes from folded_eqs after parameter changes.
  void rebuild_all_sym(const Flat& flat);
  void rebuild_rows_sym(const Flat& flat, std::span<const uint32_t> rows);

 private:
  // The rows' program once this evaluation is at least the kProgramAfter-th
  // (building it then), else null.
  const kivo_eval::tape::RowProgram* program_for_run() const;
  // Calls put(row, column, value) for every entry of scale·J + diag·I in
  // row order; the first failing entry's error ends it.
  template <class Put>
  std::optional<SolveError> eval_entries(const Flat& flat, std::span<const double> x, double scale, double diag,
                                         std::vector<double>& scratch, Put&& put) const;
  // The entries of the symbolic rows [first, last) at env, as eval_entries
  // gives them; the tapes run in windows that end at the range's last tape.
  template <class Put>
  std::optional<SolveError> eval_row_range(const kivo_eval::Env& env, double scale, double diag, uint32_t first,
                                           uint32_t last, Put&& put) const;
  // eval_triplets_into's entries of scale·J (no diagonal shift) written over
  // ranges of rows in parallel, each range into its own part of `out`.
  std::optional<SolveError> eval_triplets_parallel(const Flat& flat, std::span<const double> x, double scale,
                                                   std::vector<double>& scratch,
                                                   std::vector<kivo_numeric::Triplet>& out) const;
  std::optional<SolveError> prepare(const Flat& flat, std::span<const double> x, std::vector<double>& scratch) const;
};

}  // namespace kivo_solve::solve::full_problem

namespace kivo_solve::solve {
using full_problem::FullProblem;
}
