// Building and evaluating the whole-system problem, and its Jacobian rebuilds.
#include "kivo_solve/solve/full_problem.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_core/tuning.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_flat/diff/row.hpp"
#include "kivo_flat/diff/row_shape.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_numeric/huge_pages.hpp"
#include "kivo_numeric/par.hpp"

namespace kivo_solve::solve::full_problem {

using kivo_flat::flat::types::VarRole;

namespace {

// Row tapes compile cheaply, so their compilation goes parallel only from
// this many rows on.
constexpr size_t kRowTapeParMin = 8192;

using Clock = std::chrono::steady_clock;

void add_us(std::atomic<uint64_t>* counter, Clock::time_point from) {
  if (!counter) return;
  const auto d = Clock::now() - from;
  if (d.count() < 0) return;
  counter->fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

std::vector<uint32_t> unknown_vars(const Flat& flat) {
  std::vector<uint32_t> out;
  out.reserve(flat.vars.size());
  for (uint32_t i = 0; i < flat.vars.size(); ++i)
    if (flat.vars[i].role != VarRole::Discrete) out.push_back(i);
  return out;
}

// Symbol index -> column (UINT32_MAX for none; a symbol listed twice keeps
// its first column), one slot per symbol of the table.
std::vector<uint32_t> column_map(const Flat& flat, std::span<const uint32_t> unknowns) {
  std::vector<uint32_t> m(flat.symbols.size(), UINT32_MAX);
  for (uint32_t c = 0; c < unknowns.size(); ++c) {
    const uint32_t s = flat.vars[unknowns[c]].sym.index();
    if (s >= m.size()) m.resize(s + 1, UINT32_MAX);
    if (m[s] == UINT32_MAX) m[s] = c;
  }
  return m;
}

// Rows are cheap to scan, so the scan goes parallel only from as many rows as
// the row tapes' compilation does.
// The columns of one row, ascending, on the calling thread's list (valid
// until its next call on this thread).
std::span<const uint32_t> row_columns(const RExpr& row, std::span<const uint32_t> map) {
  thread_local std::vector<uint32_t> cols;
  cols.clear();
  row.for_each_sym([&](kivo_core::SymId s) {
    if (s.index() < map.size() && map[s.index()] != UINT32_MAX) cols.push_back(map[s.index()]);
  });
  std::sort(cols.begin(), cols.end());
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  return cols;
}

std::vector<std::vector<uint32_t>> row_incidence(std::span<const RExpr> rows, std::span<const uint32_t> map) {
  return kivo_numeric::par::par_map_min(rows.size(), kRowTapeParMin, [&](size_t r) {
    const auto cols = row_columns(rows[r], map);
    return std::vector<uint32_t>(cols.begin(), cols.end());
  });
}

// row_incidence packed into one list: consecutive runs of rows are scanned
// in parallel, each into a list of its own, and the runs joined in order.
kivo_numeric::RowLists packed_incidence(std::span<const RExpr> rows, std::span<const uint32_t> map) {
  constexpr size_t kRun = 4096;
  const size_t runs = (rows.size() + kRun - 1) / kRun;
  auto parts = kivo_numeric::par::par_map_min(runs, kRowTapeParMin / kRun, [&](size_t k) {
    kivo_numeric::RowLists part;
    for (size_t r = k * kRun; r < std::min(rows.size(), (k + 1) * kRun); ++r) part.push_row(row_columns(rows[r], map));
    return part;
  });
  size_t entries = 0;
  for (const auto& part : parts) entries += part.entries();
  kivo_numeric::RowLists out;
  out.reserve(rows.size(), entries);
  for (const auto& part : parts) out.append(part);
  return out;
}

// From this many rows on, the rows of a problem whose tapes are pure run
// over consecutive ranges in parallel: below it, starting the threads costs
// about what the rows do.
constexpr size_t kParEvalMin = 32768;

// Starting a thread costs about what running this many rows does, so a
// parallel evaluation takes one thread per this many rows at the most.
constexpr size_t kParEvalRowsPerThread = 16384;

// The threads a parallel evaluation of n rows runs on.
size_t eval_threads(size_t n) {
  return std::max<size_t>(1, std::min(kivo_numeric::par::default_threads(n), n / kParEvalRowsPerThread));
}

// Whether every tape reads only values and applies arithmetic and the inline
// built-ins: a call, an opaque derivative or a wrong-arity marker may reach
// functions outside the tape, which are not known to allow several threads.
bool pure_tape(const EvalTape& t) {
  using kivo_eval::tape::OpCode;
  for (const auto& op : t.ops())
    if (op.code == OpCode::Call || op.code == OpCode::OpaqueDerivative || op.code == OpCode::PreArity) return false;
  return true;
}

bool pure_tapes(std::span<const EvalTape> tapes) {
  return std::all_of(tapes.begin(), tapes.end(), [](const EvalTape& t) { return pure_tape(t); });
}

// What a list of tapes reads: whether every tape is pure, and one above the
// largest derivative identifier any tape reads.
struct TapeReads {
  bool pure = true;
  size_t deriv_limit = 0;
};

// The reads of `tapes` in one pass over them, over consecutive ranges in
// parallel for a large list: the tapes lie apart in memory, so the pass is
// bound by the reads of their operations.
TapeReads tape_reads(std::span<const EvalTape> tapes) {
  const auto range = [&](size_t first, size_t last) {
    TapeReads r;
    for (size_t i = first; i < last; ++i) {
      r.pure = r.pure && pure_tape(tapes[i]);
      r.deriv_limit = std::max<size_t>(r.deriv_limit, tapes[i].deriv_limit());
    }
    return r;
  };
  if (tapes.size() < kParEvalMin) return range(0, tapes.size());
  constexpr size_t kRanges = 32;
  const size_t n = tapes.size();
  const auto parts = kivo_numeric::par::par_map_min(
      kRanges, 2, [&](size_t k) { return range(n * k / kRanges, n * (k + 1) / kRanges); });
  TapeReads all;
  for (const TapeReads& r : parts) {
    all.pure = all.pure && r.pure;
    all.deriv_limit = std::max(all.deriv_limit, r.deriv_limit);
  }
  return all;
}

// How many derivative values (all zero) the problem's evaluations read: one
// above the largest identifier its tapes read, at most the symbol count,
// which a tape whose reads are not known, or that may call out of itself,
// takes whole. A model without derivatives then holds none.
size_t deriv_reads(const TapeReads& rows, const TapeReads& jac, size_t symbols) {
  if (!rows.pure || !jac.pure) return symbols;
  return std::min(std::max(rows.deriv_limit, jac.deriv_limit), symbols);
}

size_t deriv_reads(const FullProblem& p, size_t symbols) {
  return deriv_reads(tape_reads(p.row_tapes), tape_reads(p.jac_tapes), symbols);
}

// Whether pure tapes may run on several threads at env: no inline built-in
// is shadowed by a registered function, which a tape would then call.
bool parallel_at(const kivo_eval::Env& env) {
  return !env.ctx.builtin_shadow && !kivo_eval::registry::HAS_BUILTIN_SHADOW.load(std::memory_order_relaxed);
}

// The tapes run into `out` over consecutive ranges of rows, one thread per
// range; false with the error of the lowest failing row (the one a run in
// order meets first: every range below it ran through) in `error`.
bool run_rows_parallel(std::span<const EvalTape> tapes, const kivo_eval::Env& env, std::span<double> out,
                       kivo_eval::EvalError& error) {
  const size_t n = tapes.size();
  const size_t k = eval_threads(n);
  auto failures = kivo_numeric::par::par_map_min(k, 2, [&](size_t c) -> std::optional<kivo_eval::EvalError> {
    const size_t first = n * c / k, last = n * (c + 1) / k;
    thread_local kivo_eval::tape::TapeScratch scratch;
    size_t failed = 0;
    if (scratch.try_run_rows(tapes.subspan(first, last - first), env, out.subspan(first, last - first), failed))
      return std::nullopt;
    return scratch.error;
  });
  for (auto& f : failures)
    if (f) {
      error = std::move(*f);
      return false;
    }
  return true;
}

SolveError short_vector(size_t got, size_t n) {
  return SolveError::Structure{fmt::format("unknown vector holds {} values, the problem has {} unknowns", got, n)};
}

}  // namespace

Incidence problem_incidence(const Flat& flat) {
  const auto unknowns = unknown_vars(flat);
  return row_incidence(flat.eqs, column_map(flat, unknowns));
}

kivo_numeric::RowLists packed_problem_incidence(const Flat& flat) {
  const auto unknowns = unknown_vars(flat);
  return packed_incidence(flat.eqs, column_map(flat, unknowns));
}

bool jacsym_detail() {
  static const bool on = [] {
    if (!std::getenv("KIVO_PROFILE")) return false;
    const char* v = std::getenv("KIVO_PROF_JACSYM_DETAIL");
    return !(v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 || std::strcmp(v, "false") == 0));
  }();
  return on;
}

namespace {

// The partials of a row that is a signed sum of constants, other symbols and
// terms x, c·x and x·c (c a nonzero constant) in which each of the columns'
// symbols occurs once: into `coeff`, one per column, the ±1 and ±c that
// differentiating and simplifying give, found in one walk over the row
// without building a tree. False for any other row (and for rows of many
// columns), which are differentiated as trees.
bool linear_partials(const RExpr& row, std::span<const kivo_core::SymId> syms, std::vector<double>& coeff) {
  namespace rx = kivo_core::rexpr;
  constexpr size_t kMaxColumns = 16;
  if (syms.size() > kMaxColumns) return false;
  coeff.assign(syms.size(), 0.0);
  bool seen[kMaxColumns] = {};
  auto take = [&](kivo_core::SymId s, double value) {
    for (size_t i = 0; i < syms.size(); ++i) {
      if (syms[i] != s) continue;
      if (seen[i]) return false;
      seen[i] = true;
      coeff[i] = value;
      return true;
    }
    return true;  // not a column: a constant of the row
  };
  auto is_column = [&](kivo_core::SymId s) { return std::find(syms.begin(), syms.end(), s) != syms.end(); };
  thread_local std::vector<std::pair<const RExpr*, bool>> stack;  // (node, negated)
  stack.clear();
  stack.emplace_back(&row, false);
  while (!stack.empty()) {
    const auto [e, negated] = stack.back();
    stack.pop_back();
    const double sign = negated ? -1.0 : 1.0;
    switch (e->kind()) {
      case rx::Kind::Const: break;
      case rx::Kind::Sym:
        if (!take(e->get_if<rx::Sym>()->sym, sign)) return false;
        break;
      case rx::Kind::Neg: stack.emplace_back(&e->get_if<rx::Neg>()->operand, !negated); break;
      case rx::Kind::Add: {
        const auto* a = e->get_if<rx::Add>();
        stack.emplace_back(&a->right, negated);
        stack.emplace_back(&a->left, negated);
        break;
      }
      case rx::Kind::Sub: {
        const auto* a = e->get_if<rx::Sub>();
        stack.emplace_back(&a->right, !negated);
        stack.emplace_back(&a->left, negated);
        break;
      }
      case rx::Kind::Mul: {
        const auto* m = e->get_if<rx::Mul>();
        const auto* c = m->left.get_if<rx::Const>();
        const auto* x = m->right.get_if<rx::Sym>();
        if (!c || !x) {
          c = m->right.get_if<rx::Const>();
          x = m->left.get_if<rx::Sym>();
        }
        if (!c || !x || c->value == 0.0 || !std::isfinite(c->value)) return false;
        // A column times c; another symbol times c is a constant of the row.
        if (is_column(x->sym) && !take(x->sym, negated ? -c->value : c->value)) return false;
        break;
      }
      default: return false;
    }
  }
  for (size_t i = 0; i < syms.size(); ++i)
    if (!seen[i]) return false;
  return true;
}

}  // namespace

namespace {

// The columns' symbols, on the calling thread's list (valid until its next
// call on this thread).
std::span<const kivo_core::SymId> column_syms(const Flat& flat, std::span<const uint32_t> cols,
                                              std::span<const uint32_t> unknowns) {
  thread_local std::vector<kivo_core::SymId> syms;
  syms.clear();
  for (uint32_t c : cols) syms.push_back(flat.vars[unknowns[c]].sym);
  return syms;
}

RowPartials linear_row(std::span<const uint32_t> cols, std::span<const double> coeff) {
  RowPartials out;
  out.row.entries.reserve(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) out.row.entries.push_back(JacEntry{cols[i], JacEntry::kConstant, coeff[i]});
  return out;
}

// Appends the entry of a simplified partial: a constant is kept as its value
// (no tape to compile, run or free), any other tree as a compiled tape.
void push_entry(RowPartials& out, uint32_t col, const RExpr& simple, bool count_syms) {
  if (count_syms) simple.for_each_sym([&](kivo_core::SymId) { ++out.syms; });
  JacEntry entry;
  entry.col = col;
  if (const auto* c = simple.get_if<kivo_core::rexpr::Const>()) {
    entry.value = c->value;
  } else {
    entry.tape = static_cast<uint32_t>(out.row.tapes.size());
    out.row.tapes.push_back(EvalTape::compile(simple));
  }
  out.row.entries.push_back(entry);
}

// The row differentiated and simplified as trees.
RowPartials tree_partials(const RExpr& row, std::span<const uint32_t> cols, std::span<const kivo_core::SymId> syms,
                          std::atomic<uint64_t>* partial_us, std::atomic<uint64_t>* simplify_us) {
  const auto t0 = partial_us ? Clock::now() : Clock::time_point{};
  auto partials = kivo_flat::diff::partial::partials_row(row, syms, 0.0);
  add_us(partial_us, t0);
  RowPartials out;
  out.row.entries.reserve(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!partials[i]) {
      out.ok = false;
      continue;
    }
    const auto t1 = simplify_us ? Clock::now() : Clock::time_point{};
    // Simplifying a leaf gives the leaf itself.
    RExpr simple = partials[i]->is_leaf() ? std::move(*partials[i]) : partials[i]->simplify();
    add_us(simplify_us, t1);
    push_entry(out, cols[i], simple, simplify_us != nullptr);
  }
  return out;
}

// The first row of a shape that other rows share: its shape (the symbols of
// its slots) and its row of partials.
struct ShapeLead {
  kivo_flat::diff::row_shape::Shape shape;
  // The symbols of its slots as the tapes name them, which its followers'
  // tapes are renamed from.
  std::vector<uint32_t> slot_syms;
  uint32_t row = 0;
};

// Every row's Jacobian entries and tapes in the problem's two lists, with
// per row where its entries and tapes start, whether all its partials were
// formed, and the symbols its simplified partials hold (counted, and the
// list kept, only with the profile's detail; empty otherwise).
struct AllPartials {
  std::vector<JacEntry> entries;
  std::vector<EvalTape> tapes;
  std::vector<uint32_t> start, tape_start;
  std::vector<char> ok;
  std::vector<uint64_t> syms;
  // The rows that took their partials renamed from their shape's first row
  // (and their residual tapes, where asked for and the rows are unfolded).
  size_t renamed = 0;
};

// Where the next row's entries or tapes start, `count` after `at`.
uint32_t next_start(uint32_t at, size_t count) {
  if (count > std::numeric_limits<uint32_t>::max() - at)
    throw std::length_error("FullProblem: Jacobian list length overflow");
  return static_cast<uint32_t>(at + count);
}

// The passes over every row that hash, compare, copy or rename (no
// differentiation) cost about what starting a worker does for this many
// rows: such a pass takes one worker per this many rows at the most.
constexpr size_t kLightRowsPerWorker = 2048;

// f(0) .. f(items - 1) of such a pass over `rows` rows, split as par_map_min
// splits it from `minimum` items on, over at most one worker per
// kLightRowsPerWorker rows.
template <class F>
auto light_pass(size_t items, size_t rows, size_t minimum, F&& f) {
  const size_t workers = std::max<size_t>(1, rows / kLightRowsPerWorker);
  return kivo_numeric::par::par_map_with_threads(items, minimum,
                                                 std::min(kivo_numeric::par::default_threads(items), workers), f);
}

// Keys of the first pass: rows taken by the one-walk linear form, rows for
// the trees; any other value is a shape's hash.
constexpr uint64_t kLinearRow = 0;
constexpr uint64_t kTreeRow = 1;

// How a row's partials are formed: by the one-walk linear form, as trees of
// its own, or renamed from its shape's first row.
enum class Formed : uint8_t { Linear, Tree, Follower };

// Every row's partials. Linear rows take the one-walk form; of the other
// rows, those of one shape are differentiated once, by the shape's first row,
// and the rest rename its partials (after comparing their shape in full, so
// a hash collision only costs a differentiation). With `row_tapes` given
// (n empty tapes), a row of a shape whose residual row is the folded row
// itself also takes the first row's residual tape renamed, the first row
// compiling its own; the other tapes are left empty. Rows formed by the
// linear walk or by renaming are written straight into the two lists, so
// that only the rows differentiated as trees allocate lists of their own.
AllPartials compile_all(const Flat& flat, kivo_numeric::RowListsView incidence,
                        std::span<const uint32_t> unknowns, std::atomic<uint64_t>* partial_us,
                        std::atomic<uint64_t>* simplify_us, std::vector<EvalTape>* row_tapes = nullptr) {
  auto unfolded = [&](uint32_t r) { return flat.eqs[r].identity() == flat.folded_eqs[r].identity(); };
  namespace shape = kivo_flat::diff::row_shape;
  const size_t n = flat.eqs.size();
  const size_t par_min = kivo_core::tuning::PAR_DIFF_MIN;
  // The first pass runs over consecutive runs of rows. Within a run, a row
  // whose tokens equal those of one of the run's recent shapes is marked as
  // a copy of that shape's first row in the run, and its slots are kept: it
  // then follows its lead exactly when that row does, without forming its
  // shape a second time.
  struct RunKeys {
    std::vector<uint64_t> key;
    // Per row of the run (both empty while the run has no copy): the run's
    // earlier row of equal tokens, or UINT32_MAX, and where a copy's slots
    // start in `slots`.
    std::vector<uint32_t> copy_of;
    std::vector<uint32_t> slot_at;
    std::vector<uint32_t> slots;
  };
  constexpr size_t kKeyRun = 1024;
  constexpr size_t kRecentShapes = 4;
  const size_t key_runs = (n + kKeyRun - 1) / kKeyRun;
  const std::vector<RunKeys> run_keys =
      light_pass(key_runs, n, std::max<size_t>(2, par_min / kKeyRun), [&](size_t k) {
        struct Recent {
          uint64_t hash = 0;
          uint32_t row = UINT32_MAX;
          std::vector<uint64_t> tokens;
        };
        std::array<Recent, kRecentShapes> recent;
        size_t replace = 0;
        RunKeys part;
        const size_t first = k * kKeyRun, last = std::min(n, first + kKeyRun);
        part.key.reserve(last - first);
        thread_local std::vector<double> coeff;
        // The calls' names are checked once per shape, on its first row,
        // below: asking the registry for every row serialises the threads on
        // its lock.
        thread_local shape::Shape s;
        for (size_t r = first; r < last; ++r) {
          const auto syms = column_syms(flat, incidence[r], unknowns);
          if (linear_partials(flat.folded_eqs[r], syms, coeff)) {
            part.key.push_back(kLinearRow);
            continue;
          }
          if (!shape::shape_tokens(flat.folded_eqs[r], syms, s, false)) {
            part.key.push_back(kTreeRow);
            continue;
          }
          auto key = [](uint64_t hash) { return hash > kTreeRow ? hash : hash + 2; };
          // Rows of a recent shape take its hash: equal tokens hash alike.
          auto same = std::find_if(recent.begin(), recent.end(),
                                   [&](const Recent& e) { return e.row != UINT32_MAX && e.tokens == s.tokens; });
          if (same != recent.end()) {
            part.key.push_back(key(same->hash));
            if (part.copy_of.empty()) {
              part.copy_of.assign(last - first, UINT32_MAX);
              part.slot_at.assign(last - first, 0);
            }
            part.copy_of[r - first] = same->row;
            part.slot_at[r - first] = static_cast<uint32_t>(part.slots.size());
            for (const auto slot : s.slots) part.slots.push_back(slot.value);
            continue;
          }
          s.hash = shape::tokens_hash(s.tokens);
          part.key.push_back(key(s.hash));
          Recent& fresh = recent[replace];
          replace = (replace + 1) % kRecentShapes;
          fresh.hash = s.hash;
          fresh.row = static_cast<uint32_t>(r);
          fresh.tokens = s.tokens;
        }
        return part;
      });
  auto run_of = [&](size_t r) -> const RunKeys& { return run_keys[r / kKeyRun]; };
  auto key_of = [&](size_t r) { return run_of(r).key[r % kKeyRun]; };
  auto copy_of = [&](size_t r) {
    const RunKeys& run = run_of(r);
    return run.copy_of.empty() ? UINT32_MAX : run.copy_of[r % kKeyRun];
  };
  // The first row of each shape (by hash); `lead` holds first the index of
  // its row's entry there, then, for a row that follows, that row itself.
  std::vector<uint32_t> lead(n, UINT32_MAX);
  std::vector<uint32_t> first_rows;
  {
    std::unordered_map<uint64_t, uint32_t> first;
    for (uint32_t r = 0; r < n; ++r) {
      if (key_of(r) == kLinearRow || key_of(r) == kTreeRow) continue;
      // A copy has the key of the earlier row it copies.
      if (const uint32_t q = copy_of(r); q != UINT32_MAX) {
        lead[r] = lead[q];
        continue;
      }
      const auto [it, fresh] = first.try_emplace(key_of(r), static_cast<uint32_t>(first_rows.size()));
      if (fresh) first_rows.push_back(r);
      lead[r] = it->second;
    }
  }
  // A first row that calls an external or property function opens no shape:
  // it and the rows of its hash are differentiated one by one (a row whose
  // tokens equal its tokens calls the same functions).
  const std::vector<char> opens = kivo_numeric::par::par_map_min(first_rows.size(), par_min, [&](size_t k) -> char {
    const uint32_t r = first_rows[k];
    thread_local shape::Shape s;
    return shape::shape_of(flat.folded_eqs[r], column_syms(flat, incidence[r], unknowns), s) ? 1 : 0;
  });
  // The leading row of each shape; a row of a shape met before follows it.
  // `at` is a row's position among the tree rows or among the followers.
  std::vector<Formed> formed(n, Formed::Linear);
  std::vector<uint32_t> at(n, UINT32_MAX);
  std::vector<uint32_t> template_of(n, UINT32_MAX);
  std::vector<uint32_t> tree_rows, followers;
  for (uint32_t r = 0; r < n; ++r) {
    if (key_of(r) == kLinearRow) continue;
    if (key_of(r) == kTreeRow || first_rows[lead[r]] == r || !opens[lead[r]]) {
      formed[r] = Formed::Tree;
      at[r] = static_cast<uint32_t>(tree_rows.size());
      tree_rows.push_back(r);
      continue;
    }
    lead[r] = first_rows[lead[r]];
    formed[r] = Formed::Follower;
    at[r] = static_cast<uint32_t>(followers.size());
    followers.push_back(r);
  }
  uint32_t leads = 0;
  for (uint32_t r : followers)
    if (template_of[lead[r]] == UINT32_MAX) template_of[lead[r]] = leads++;
  std::vector<ShapeLead> shapes(leads);
  std::vector<RowPartials> trees(tree_rows.size());
  kivo_numeric::par::par_map_min(tree_rows.size(), par_min, [&](size_t k) {
    const uint32_t r = tree_rows[k];
    const auto syms = column_syms(flat, incidence[r], unknowns);
    trees[k] = tree_partials(flat.folded_eqs[r], incidence[r], syms, partial_us, simplify_us);
    if (template_of[r] != UINT32_MAX && trees[k].ok) {
      ShapeLead& l = shapes[template_of[r]];
      l.row = r;
      shape::shape_of(flat.folded_eqs[r], syms, l.shape, false);
      l.slot_syms.clear();
      for (const auto slot : l.shape.slots) l.slot_syms.push_back(slot.value);
      if (row_tapes && unfolded(r)) (*row_tapes)[r] = EvalTape::compile(flat.eqs[r]);
    }
    return 0;
  });
  // A follower whose shape equals its lead's in full keeps its slots' symbols
  // (as many as the lead's) for the renaming below; any other is
  // differentiated as trees of its own.
  std::vector<size_t> slot_start(followers.size() + 1, 0);
  for (size_t k = 0; k < followers.size(); ++k)
    slot_start[k + 1] = slot_start[k] + shapes[template_of[lead[followers[k]]]].shape.slots.size();
  std::vector<uint32_t> follower_slots(slot_start.back());
  std::vector<char> renames = light_pass(followers.size(), followers.size(), par_min, [&](size_t k) -> char {
    const uint32_t r = followers[k];
    const ShapeLead& l = shapes[template_of[lead[r]]];
    // The lead's calls passed the registry's check; equal tokens name the
    // same functions. A lead without a shape here is one whose partials were
    // not all formed.
    if (l.shape.tokens.empty()) return 0;
    uint32_t* own = follower_slots.data() + slot_start[k];
    if (copy_of(r) != UINT32_MAX) {
      // The tokens equal those of the row copied, so the slots are as many
      // as the lead's; whether that row follows is settled below.
      const RunKeys& run = run_of(r);
      std::copy_n(run.slots.data() + run.slot_at[r % kKeyRun], l.shape.slots.size(), own);
    } else {
      thread_local shape::Shape s;
      if (!shape::shape_tokens(flat.folded_eqs[r], column_syms(flat, incidence[r], unknowns), s, false) ||
          s.tokens != l.shape.tokens || s.slots.size() != l.shape.slots.size() ||
          incidence[r].size() != incidence[l.row].size())
        return 0;
      for (size_t i = 0; i < s.slots.size(); ++i) own[i] = s.slots[i].value;
    }
    if (row_tapes && unfolded(r) && unfolded(l.row))
      (*row_tapes)[r] = (*row_tapes)[l.row].renamed(l.slot_syms, {own, l.slot_syms.size()});
    return 1;
  });
  // A copy of a row other than its lead follows exactly when that row (a
  // follower compared in full above) does; otherwise its renamed residual
  // tape is dropped, to be compiled with the rows of their own.
  for (size_t k = 0; k < followers.size(); ++k) {
    const uint32_t r = followers[k];
    const uint32_t q = copy_of(r);
    if (q == UINT32_MAX || q == lead[r] || renames[at[q]]) continue;
    renames[k] = 0;
    if (row_tapes) (*row_tapes)[r] = EvalTape{};
  }
  std::vector<uint32_t> own_rows;
  for (size_t k = 0; k < followers.size(); ++k)
    if (!renames[k]) own_rows.push_back(followers[k]);
  std::vector<RowPartials> own(own_rows.size());
  kivo_numeric::par::par_map_min(own_rows.size(), par_min, [&](size_t k) {
    const uint32_t r = own_rows[k];
    own[k] = tree_partials(flat.folded_eqs[r], incidence[r], column_syms(flat, incidence[r], unknowns), partial_us,
                           simplify_us);
    return 0;
  });
  for (size_t k = 0; k < own_rows.size(); ++k) {
    formed[own_rows[k]] = Formed::Tree;
    at[own_rows[k]] = static_cast<uint32_t>(trees.size());
    trees.push_back(std::move(own[k]));
  }
  own = {};

  // Each row's counts, then the lists at their full sizes.
  AllPartials out;
  out.renamed = followers.size() - own_rows.size();
  out.start.assign(n + 1, 0);
  out.tape_start.assign(n + 1, 0);
  out.ok.assign(n, 1);
  if (simplify_us) out.syms.assign(n, 0);
  for (uint32_t r = 0; r < n; ++r) {
    size_t entries = incidence[r].size(), tapes = 0;
    if (formed[r] != Formed::Linear) {
      const RowPartials& p = trees[at[formed[r] == Formed::Tree ? r : lead[r]]];
      entries = p.row.entries.size();
      tapes = p.row.tapes.size();
      out.ok[r] = p.ok ? 1 : 0;
      if (!out.syms.empty()) out.syms[r] = p.syms;
    }
    out.start[r + 1] = next_start(out.start[r], entries);
    out.tape_start[r + 1] = next_start(out.tape_start[r], tapes);
  }
  kivo_numeric::reserve_huge(out.entries, out.start[n]);
  kivo_numeric::reserve_huge(out.tapes, out.tape_start[n]);
  out.entries.resize(out.start[n]);
  out.tapes.resize(out.tape_start[n]);
  // One pass writes every row: a lead keeps its own lists (copied here) for
  // its followers, which rename them; the other rows' lists are moved.
  light_pass(n, n, par_min, [&](size_t r) {
    JacEntry* e = out.entries.data() + out.start[r];
    const auto tapes_at = out.tapes.begin() + static_cast<std::ptrdiff_t>(out.tape_start[r]);
    if (formed[r] == Formed::Linear) {
      const auto syms = column_syms(flat, incidence[r], unknowns);
      thread_local std::vector<double> coeff;
      if (!linear_partials(flat.folded_eqs[r], syms, coeff))
        throw std::logic_error("internal error: a linear row's one-walk form failed on its second walk");
      for (size_t i = 0; i < coeff.size(); ++i) e[i] = JacEntry{incidence[r][i], JacEntry::kConstant, coeff[i]};
    } else if (formed[r] == Formed::Tree) {
      RowPartials& p = trees[at[r]];
      std::copy(p.row.entries.begin(), p.row.entries.end(), e);
      if (template_of[r] != UINT32_MAX) {
        std::copy(p.row.tapes.begin(), p.row.tapes.end(), tapes_at);
      } else {
        std::move(p.row.tapes.begin(), p.row.tapes.end(), tapes_at);
        p = RowPartials{};
      }
    } else {
      const size_t k = at[r];
      const uint32_t l = lead[r];
      const ShapeLead& shape_lead = shapes[template_of[l]];
      const JacRow& from_row = trees[at[l]].row;
      const std::span<const uint32_t> from = shape_lead.slot_syms,
                                      to{follower_slots.data() + slot_start[k], from.size()};
      // The follower's entries are the lead's in its own columns, its tapes
      // the lead's reading its own symbols: what differentiating,
      // simplifying and compiling it would give, since those steps see
      // symbols only through equality.
      for (size_t i = 0; i < from_row.entries.size(); ++i) {
        e[i] = from_row.entries[i];
        e[i].col = incidence[r][i];
      }
      for (size_t i = 0; i < from_row.tapes.size(); ++i)
        tapes_at[static_cast<std::ptrdiff_t>(i)] = from_row.tapes[i].renamed(from, to);
    }
    return 0;
  });
  return out;
}

// Moves the rows' lists into the problem as its symbolic Jacobian.
void take_jacobian(FullProblem& p, AllPartials&& rows) {
  p.jac_entries = std::move(rows.entries);
  p.jac_tapes = std::move(rows.tapes);
  p.jac_start = std::move(rows.start);
  p.jac_tape_start = std::move(rows.tape_start);
  p.nnz = p.jac_entries.size();
}

}  // namespace

bool linear_positive_diagonal(const Flat& flat, kivo_numeric::RowListsView incidence) {
  const auto unknowns = unknown_vars(flat);
  const size_t n = incidence.size();
  if (n != flat.folded_eqs.size() || n != unknowns.size()) return false;
  auto row_fails = [&](size_t r) {
    thread_local std::vector<double> coeff;
    const auto cols = incidence[r];
    const auto at = std::lower_bound(cols.begin(), cols.end(), static_cast<uint32_t>(r));
    if (at == cols.end() || *at != r) return true;
    if (!linear_partials(flat.folded_eqs[r], column_syms(flat, cols, unknowns), coeff)) return true;
    return !(coeff[static_cast<size_t>(at - cols.begin())] > 0.0);
  };
  // Consecutive runs in parallel, each ending at its first failing row; the
  // runs' first rows are tried here first, so that a model that fails at
  // one of them (most that fail do so at once) starts no threads.
  constexpr size_t kRuns = 32;
  for (size_t k = 0; k < kRuns; ++k)
    if (const size_t r = n * k / kRuns; r < n * (k + 1) / kRuns && row_fails(r)) return false;
  const auto fails = kivo_numeric::par::par_map_min(kRuns, 2, [&](size_t k) -> char {
    for (size_t r = n * k / kRuns; r < n * (k + 1) / kRuns; ++r)
      if (row_fails(r)) return 1;
    return 0;
  });
  return std::find(fails.begin(), fails.end(), char{1}) == fails.end();
}

RowPartials compile_row_partials(const Flat& flat, const RExpr& row, std::span<const uint32_t> cols,
                                 std::span<const uint32_t> unknowns, std::atomic<uint64_t>* partial_us,
                                 std::atomic<uint64_t>* simplify_us) {
  const auto syms = column_syms(flat, cols, unknowns);
  thread_local std::vector<double> coeff;
  if (linear_partials(row, syms, coeff)) return linear_row(cols, coeff);
  return tree_partials(row, cols, syms, partial_us, simplify_us);
}

kivo_core::Result<FullProblem, SolveError> FullProblem::build(const Flat& flat, bool try_specialize, bool profile,
                                                              std::optional<kivo_numeric::RowLists> incidence) {
  namespace prof = kivo_core::profile;
  FullProblem p;
  p.unknowns = unknown_vars(flat);
  const size_t n = p.unknowns.size();
  if (n != flat.eqs.size()) return kivo_core::err(SolveError(SolveError::NotSquare{flat.eqs.size(), n}));
  auto map = column_map(flat, p.unknowns);
  if (try_specialize) {
    prof::Stage stage("full/specialize");
    p.specialized = kivo_flat::flat::maybe_specialize(flat);
  }
  // The derivative values the evaluations read: every symbol's unless the
  // tapes tell fewer.
  size_t derivs = flat.symbols.size();
  if (p.specialized) {
    // The specialised partials are numbered by position in vars; columns
    // skip Discrete variables, whose partials are dropped.
    std::vector<uint32_t> col_of_var(flat.vars.size(), UINT32_MAX);
    for (uint32_t c = 0; c < n; ++c) col_of_var[p.unknowns[c]] = c;
    uint64_t total = 0;
    p.specialized_cols.resize(p.specialized->partials.size());
    for (size_t r = 0; r < p.specialized->partials.size(); ++r) {
      const auto& row = p.specialized->partials[r];
      total += row.size();
      for (uint32_t k = 0; k < row.size(); ++k)
        if (row[k].first < col_of_var.size() && col_of_var[row[k].first] != UINT32_MAX)
          p.specialized_cols[r].emplace_back(col_of_var[row[k].first], k);
    }
    if (prof::enabled())
      prof::note("full/specialize", fmt::format("ON (rows={} partials={})", p.specialized->rows.size(), total));
  }
  {
    std::optional<prof::Stage> jac_stage;
    if (profile) jac_stage.emplace("full/jacobian_symbolic");
    const bool detail = profile && jacsym_detail();
    if (incidence) {
      p.incidence = std::move(*incidence);
    } else {
      std::optional<prof::Stage> s;
      if (profile) s.emplace("jacsym/incidence");
      p.incidence = packed_incidence(flat.eqs, map);
    }
    if (!p.specialized) {
      std::atomic<uint64_t> partial_us{0}, simplify_us{0};
      std::optional<AllPartials> rows;
      {
        std::optional<prof::Stage> s;
        if (profile) s.emplace("jacsym/par_build");
        // The residual tapes of rows of a shared shape are renamed from the
        // shape's first row while the partials are formed, in place; the
        // others stay empty until compiled below.
        kivo_numeric::reserve_huge(p.row_tapes, flat.eqs.size());
        p.row_tapes.resize(flat.eqs.size());
        rows.emplace(compile_all(flat, p.incidence, p.unknowns, detail ? &partial_us : nullptr,
                                 detail ? &simplify_us : nullptr, &p.row_tapes));
      }
      uint64_t syms = 0;
      const size_t renamed = rows->renamed;
      {
        std::optional<prof::Stage> s;
        if (profile) s.emplace("jacsym/ok_check");
        for (size_t r = 0; r < rows->ok.size(); ++r) {
          p.sym_ok = p.sym_ok && rows->ok[r];
          if (!rows->syms.empty()) syms += rows->syms[r];
        }
        take_jacobian(p, std::move(*rows));
      }
      if (detail) {
        kivo_core::sink::linef("[prof] jacsym/partial_us  {:>10}   ({:>6} s across threads)", partial_us.load(),
                               kivo_core::fixed(partial_us.load() / 1e6, 3));
        kivo_core::sink::linef("[prof] jacsym/simplify_us {:>10}   ({:>6} s across threads)", simplify_us.load(),
                               kivo_core::fixed(simplify_us.load() / 1e6, 3));
      }
      jac_stage.reset();
      if (profile && prof::enabled())
        prof::note("full/size", fmt::format("vars={} eqs={} nnz={} partial_syms={} ok={}", n, n, p.nnz, syms,
                                            p.sym_ok ? "true" : "false"));
      std::optional<prof::Stage> tapes_stage;
      if (profile) tapes_stage.emplace("full/row_tapes");
      const auto compile_left = [&](size_t r) {
        if (p.row_tapes[r].ops().empty()) p.row_tapes[r] = EvalTape::compile(flat.eqs[r]);
        return 0;
      };
      // Threads start only for as many rows left to compile as pay for
      // them: most rows of a network share their shape and took their
      // tapes renamed above.
      if (flat.eqs.size() - std::min(renamed, flat.eqs.size()) >= kRowTapeParMin) {
        kivo_numeric::par::par_map_min(flat.eqs.size(), kRowTapeParMin, compile_left);
      } else {
        for (size_t r = 0; r < flat.eqs.size(); ++r) compile_left(r);
      }
      // One pass over each list of tapes tells both their purity and the
      // derivative values they read.
      const TapeReads rows_read = tape_reads(p.row_tapes), jac_read = tape_reads(p.jac_tapes);
      if (n >= kParEvalMin) {
        p.rows_pure = rows_read.pure;
        p.jac_pure = jac_read.pure;
      }
      derivs = deriv_reads(rows_read, jac_read, flat.symbols.size());
    } else {
      for (const auto& row : p.specialized_cols) p.nnz += row.size();
      if (profile && prof::enabled())
        prof::note("full/size",
                   fmt::format("vars={} eqs={} nnz={} partial_specs={} ok=true", n, n, p.nnz, p.nnz));
    }
  }
  p.base_values.assign(flat.symbols.size(), 0.0);
  for (const auto& [sym, value] : flat.params) p.base_values[sym.index()] = value;
  for (const auto& v : flat.vars)
    if (v.role == VarRole::Discrete) p.base_values[v.sym.index()] = v.start;
  p.x0.reserve(n);
  for (uint32_t u : p.unknowns) p.x0.push_back(flat.vars[u].start);
  p.col_of_sym = std::move(map);
  p.col_of_sym.resize(flat.symbols.size(), UINT32_MAX);
  p.deriv_values.assign(derivs, 0.0);
#if defined(__GLIBC__)
  // The build's scratch, freed by now, lies on the worker threads'
  // allocator arenas, which the solve that follows on this thread does not
  // allocate from: a large build gives it back to the system.
  if (n >= kRowTapeParMin) malloc_trim(0);
#endif
  return p;
}

bool FullProblem::constant_positive_diagonal() const {
  if (specialized || jac_start.empty()) return false;
  for (size_t r = 0; r + 1 < jac_start.size(); ++r) {
    const auto first = jac_entries.begin() + static_cast<std::ptrdiff_t>(jac_start[r]);
    const auto last = jac_entries.begin() + static_cast<std::ptrdiff_t>(jac_start[r + 1]);
    const auto d = std::find_if(first, last, [&](const JacEntry& e) { return e.col == r; });
    if (d == last || !d->constant() || !(d->value > 0.0)) return false;
  }
  return true;
}

std::optional<SolveError> FullProblem::prepare(const Flat& flat, std::span<const double> x,
                                               std::vector<double>& scratch) const {
  if (x.size() < unknowns.size()) return short_vector(x.size(), unknowns.size());
  scratch.assign(base_values.begin(), base_values.end());
  for (size_t c = 0; c < unknowns.size(); ++c) scratch[flat.vars[unknowns[c]].sym.index()] = x[c];
  return std::nullopt;
}

const kivo_eval::tape::RowProgram* FullProblem::program_for_run() const {
  RowProgramSlot& slot = *row_program;
  if (const auto* ready = slot.ready.load(std::memory_order_acquire)) return ready;
  if (slot.runs.fetch_add(1, std::memory_order_relaxed) + 1 < kProgramAfter) return nullptr;
  const std::lock_guard<std::mutex> lock(slot.mu);
  if (!slot.program) {
    slot.program = kivo_eval::tape::RowProgram::build(row_tapes);
    slot.ready.store(&*slot.program, std::memory_order_release);
  }
  return &*slot.program;
}

kivo_core::Result<std::vector<double>, SolveError> FullProblem::eval_residual(const Flat& flat,
                                                                              std::span<const double> x,
                                                                              std::vector<double>& scratch,
                                                                              std::vector<double> storage) const {
  if (auto e = prepare(flat, x, scratch)) return kivo_core::err(std::move(*e));
  std::vector<double> out = std::move(storage);
  out.clear();
  if (specialized) {
    out.reserve(specialized->rows.size());
    for (const auto& row : specialized->rows) {
      auto v = row.evaluate(scratch);
      if (!v.ok()) return kivo_core::err(SolveError(SolveError::Eval{std::move(v).error()}));
      out.push_back(*v);
    }
    return out;
  }
  const kivo_eval::Env env{scratch, deriv_values, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  // The rows are independent of one another: one call runs them all, through
  // their program once it is built for these rows.
  thread_local kivo_eval::tape::TapeScratch rows;
  out.resize(row_tapes.size());
  size_t failed = 0;
  const kivo_eval::tape::RowProgram* program = program_for_run();
  bool ok = false;
  if (program && program->rows() == row_tapes.size()) ok = program->run(env, rows, out, failed);
  else if (rows_pure && row_tapes.size() >= kParEvalMin && parallel_at(env))
    ok = run_rows_parallel(row_tapes, env, out, rows.error);
  else ok = rows.try_run_rows(row_tapes, env, out, failed);
  if (!ok) return kivo_core::err(SolveError(SolveError::Eval{rows.error}));
  return out;
}

template <class Put>
std::optional<SolveError> FullProblem::eval_row_range(const kivo_eval::Env& env, double scale, double diag,
                                                      uint32_t first, uint32_t last, Put&& put) const {
  const bool shift = diag != 0.0;
  thread_local kivo_eval::tape::TapeScratch tapes;
  constexpr size_t kWindow = 256;
  double window[kWindow];
  size_t window_at = 0, window_size = 0;
  const size_t tape_end = first < last ? jac_tape_start[last] : 0;
  // Rows are evaluated in order, so the first failure is the lowest row's.
  for (uint32_t r = first; r < last; ++r) {
    bool on_diagonal = false;
    auto entry = [&](uint32_t c, double v) {
      v = scale == 1.0 ? v : scale * v;
      if (shift && c == r && !on_diagonal) {
        on_diagonal = true;
        v += diag;
      }
      put(r, c, v);
    };
    const size_t first_tape = jac_tape_start[r];
    for (size_t k = jac_start[r]; k < jac_start[r + 1]; ++k) {
      const JacEntry& e = jac_entries[k];
      double v = e.value;
      if (!e.constant()) {
        // The tapes run in list order, a window of them per call, ahead of
        // the entries that read them: the first failing tape is the one the
        // entries would meet first.
        const size_t t = first_tape + e.tape;
        if (t - window_at >= window_size) {
          window_at = t;
          window_size = std::min(kWindow, tape_end - t);
          size_t failed = 0;
          if (!tapes.try_run_rows(std::span<const EvalTape>(jac_tapes).subspan(t, window_size), env,
                                  std::span<double>(window, window_size), failed))
            return SolveError(SolveError::Eval{tapes.error});
        }
        v = window[t - window_at];
      }
      entry(e.col, v);
    }
    if (shift && !on_diagonal) put(r, r, diag);
  }
  return std::nullopt;
}

template <class Put>
std::optional<SolveError> FullProblem::eval_entries(const Flat& flat, std::span<const double> x, double scale,
                                                    double diag, std::vector<double>& scratch, Put&& put) const {
  if (auto e = prepare(flat, x, scratch)) return e;
  if (!specialized) {
    const kivo_eval::Env env{scratch, deriv_values, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
    const uint32_t nrows = jac_start.empty() ? 0 : static_cast<uint32_t>(jac_start.size() - 1);
    return eval_row_range(env, scale, diag, 0, nrows, put);
  }
  const bool shift = diag != 0.0;
  // Rows are evaluated in order, so the first failure is the lowest row's.
  for (uint32_t r = 0; r < specialized_cols.size(); ++r) {
    bool on_diagonal = false;
    for (const auto& [c, k] : specialized_cols[r]) {
      auto v = specialized->partials[r][k].second.evaluate(scratch);
      if (!v.ok()) return SolveError(SolveError::Eval{std::move(v).error()});
      double value = scale == 1.0 ? *v : scale * *v;
      if (shift && c == r && !on_diagonal) {
        on_diagonal = true;
        value += diag;
      }
      put(r, c, value);
    }
    if (shift && !on_diagonal) put(r, r, diag);
  }
  return std::nullopt;
}

std::optional<SolveError> FullProblem::eval_triplets_parallel(const Flat& flat, std::span<const double> x,
                                                              double scale, std::vector<double>& scratch,
                                                              std::vector<kivo_numeric::Triplet>& out) const {
  if (auto e = prepare(flat, x, scratch)) return e;
  const kivo_eval::Env env{scratch, deriv_values, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
  const uint32_t nrows = static_cast<uint32_t>(jac_start.size() - 1);
  if (!parallel_at(env)) {
    out.clear();
    return eval_row_range(env, scale, 0.0, 0, nrows,
                          [&out](uint32_t r, uint32_t c, double v) { out.push_back({r, c, v}); });
  }
  // Every entry is written once, so row r's entries start at jac_start[r].
  out.resize(jac_start[nrows]);
  const size_t k = eval_threads(nrows);
  auto failures = kivo_numeric::par::par_map_min(k, 2, [&](size_t part) -> std::optional<SolveError> {
    const auto first = static_cast<uint32_t>(nrows * part / k), last = static_cast<uint32_t>(nrows * (part + 1) / k);
    kivo_numeric::Triplet* at = out.data() + jac_start[first];
    return eval_row_range(env, scale, 0.0, first, last, [&at](uint32_t r, uint32_t c, double v) {
      *at++ = kivo_numeric::Triplet{r, c, v};
    });
  });
  // The lowest failing range holds the first failure in row order: every
  // range below it ran through.
  for (auto& f : failures)
    if (f) return std::move(*f);
  return std::nullopt;
}

std::optional<kivo_core::Result<std::vector<Triplet>, SolveError>> FullProblem::eval_triplets(
    const Flat& flat, std::span<const double> x, double scale, double diag, std::vector<double>& scratch) const {
  using R = kivo_core::Result<std::vector<Triplet>, SolveError>;
  if (!sym_ok) return std::nullopt;
  std::vector<Triplet> out;
  out.reserve(nnz + (diag != 0.0 ? unknowns.size() : 0));
  auto e = eval_entries(flat, x, scale, diag, scratch,
                        [&out](uint32_t r, uint32_t c, double v) { out.emplace_back(r, c, v); });
  if (e) return R(kivo_core::err(std::move(*e)));
  return R(std::move(out));
}

std::optional<kivo_core::Result<void, SolveError>> FullProblem::eval_triplets_into(
    const Flat& flat, std::span<const double> x, double scale, double diag, std::vector<double>& scratch,
    std::vector<kivo_numeric::Triplet>& out) const {
  using R = kivo_core::Result<void, SolveError>;
  if (!sym_ok) return std::nullopt;
  // Where every entry is written once at its place, the entries `out`
  // holds are written over rather than cleared first; elsewhere, and when
  // the storage is too small, the list is filled anew.
  const std::size_t room = nnz + (diag != 0.0 ? unknowns.size() : 0);
  if (diag != 0.0 || specialized || out.capacity() < room) out.clear();
  out.reserve(room);
  kivo_numeric::advise_huge_pages(out.data(), nnz * sizeof(kivo_numeric::Triplet));
  if (diag == 0.0 && jac_pure && !specialized && jac_start.size() > kParEvalMin) {
    if (auto e = eval_triplets_parallel(flat, x, scale, scratch, out)) return R(kivo_core::err(std::move(*e)));
    return R();
  }
  if (diag == 0.0 && !specialized) {
    // Every entry is written once, so row r's entries start at jac_start[r].
    out.resize(jac_start.empty() ? 0 : jac_start.back());
    kivo_numeric::Triplet* at = out.data();
    auto e = eval_entries(flat, x, scale, diag, scratch,
                          [&at](uint32_t r, uint32_t c, double v) { *at++ = kivo_numeric::Triplet{r, c, v}; });
    if (e) return R(kivo_core::err(std::move(*e)));
    return R();
  }
  auto e = eval_entries(flat, x, scale, diag, scratch,
                        [&out](uint32_t r, uint32_t c, double v) { out.push_back({r, c, v}); });
  if (e) return R(kivo_core::err(std::move(*e)));
  return R();
}

kivo_core::Result<std::vector<double>, SolveError> FullProblem::scatter_solution(const Flat& flat,
                                                                                 std::span<const double> x) const {
  if (x.size() < unknowns.size()) return kivo_core::err(short_vector(x.size(), unknowns.size()));
  std::vector<double> out(flat.vars.size(), 0.0);
  for (size_t c = 0; c < unknowns.size(); ++c) out[unknowns[c]] = x[c];
  for (size_t i = 0; i < flat.vars.size(); ++i)
    if (flat.vars[i].role == VarRole::Discrete) out[i] = flat.vars[i].start;
  return out;
}

void FullProblem::rebuild_all_sym(const Flat& flat) {
  if (specialized) throw std::logic_error("internal error: rebuild_all_sym on a problem with specialised rows");
  const auto map = column_map(flat, unknowns);
  auto inc = packed_incidence(flat.eqs, map);
  auto rows = compile_all(flat, inc, unknowns, nullptr, nullptr);
  sym_ok = std::all_of(rows.ok.begin(), rows.ok.end(), [](char ok) { return ok != 0; });
  take_jacobian(*this, std::move(rows));
  jac_pure = jac_pure && pure_tapes(jac_tapes);
  incidence = std::move(inc);
  deriv_values.assign(deriv_reads(*this, flat.symbols.size()), 0.0);
}

void FullProblem::rebuild_rows_sym(const Flat& flat, std::span<const uint32_t> rows) {
  if (specialized) throw std::logic_error("internal error: rebuild_rows_sym on a problem with specialised rows");
  const size_t n = jac_start.empty() ? 0 : jac_start.size() - 1;
  for (uint32_t r : rows)
    if (r >= n || r >= flat.folded_eqs.size())
      throw std::logic_error(fmt::format("internal error: rebuild_rows_sym: row {} outside {} rows", r, n));
  struct Result {
    std::vector<uint32_t> cols;
    RowPartials partials;
  };
  auto results = kivo_numeric::par::par_map_min(rows.size(), kivo_core::tuning::PAR_DIFF_MIN, [&](size_t i) {
    const RExpr& folded = flat.folded_eqs[rows[i]];
    auto cols = std::move(row_incidence(std::span<const RExpr>(&folded, 1), col_of_sym).front());
    RowPartials rp = compile_row_partials(flat, folded, cols, unknowns, nullptr, nullptr);
    return Result{std::move(cols), std::move(rp)};
  });
  // Rows whose new partials keep their entry and tape counts are replaced
  // where they lie; otherwise the lists are laid out again, once.
  bool in_place = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t r = rows[i];
    const JacRow& row = results[i].partials.row;
    in_place = in_place && row.entries.size() == jac_start[r + 1] - jac_start[r] &&
               row.tapes.size() == jac_tape_start[r + 1] - jac_tape_start[r];
  }
  // The incidence likewise: rows of unchanged column counts in place, else
  // the whole list again, once.
  bool cols_in_place = true;
  for (size_t i = 0; i < rows.size(); ++i) cols_in_place = cols_in_place && results[i].cols.size() == incidence[rows[i]].size();
  if (cols_in_place) {
    for (size_t i = 0; i < rows.size(); ++i) incidence.overwrite_row(rows[i], results[i].cols);
  } else {
    std::vector<uint32_t> newest(incidence.size(), UINT32_MAX);
    for (size_t i = 0; i < rows.size(); ++i) newest[rows[i]] = static_cast<uint32_t>(i);
    kivo_numeric::RowLists laid;
    for (size_t r = 0; r < incidence.size(); ++r) {
      if (newest[r] != UINT32_MAX) laid.push_row(results[newest[r]].cols);
      else laid.push_row(incidence[r]);
    }
    incidence = std::move(laid);
  }
  std::vector<uint32_t> latest(in_place ? 0 : n, UINT32_MAX);
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t r = rows[i];
    if (!results[i].partials.ok) sym_ok = false;
    jac_pure = jac_pure && pure_tapes(results[i].partials.row.tapes);
    if (!in_place) {
      latest[r] = static_cast<uint32_t>(i);
      continue;
    }
    JacRow& row = results[i].partials.row;
    std::copy(row.entries.begin(), row.entries.end(), jac_entries.begin() + static_cast<std::ptrdiff_t>(jac_start[r]));
    std::move(row.tapes.begin(), row.tapes.end(), jac_tapes.begin() + static_cast<std::ptrdiff_t>(jac_tape_start[r]));
  }
  if (!in_place) {
    AllPartials laid;
    laid.start.assign(n + 1, 0);
    laid.tape_start.assign(n + 1, 0);
    for (size_t r = 0; r < n; ++r) {
      const bool fresh = latest[r] != UINT32_MAX;
      const size_t entries = fresh ? results[latest[r]].partials.row.entries.size() : jac_start[r + 1] - jac_start[r];
      const size_t tapes =
          fresh ? results[latest[r]].partials.row.tapes.size() : jac_tape_start[r + 1] - jac_tape_start[r];
      laid.start[r + 1] = next_start(laid.start[r], entries);
      laid.tape_start[r + 1] = next_start(laid.tape_start[r], tapes);
    }
    laid.entries.reserve(laid.start[n]);
    laid.tapes.reserve(laid.tape_start[n]);
    for (size_t r = 0; r < n; ++r) {
      if (latest[r] != UINT32_MAX) {
        JacRow& row = results[latest[r]].partials.row;
        laid.entries.insert(laid.entries.end(), row.entries.begin(), row.entries.end());
        std::move(row.tapes.begin(), row.tapes.end(), std::back_inserter(laid.tapes));
        continue;
      }
      laid.entries.insert(laid.entries.end(), jac_entries.begin() + static_cast<std::ptrdiff_t>(jac_start[r]),
                          jac_entries.begin() + static_cast<std::ptrdiff_t>(jac_start[r + 1]));
      std::move(jac_tapes.begin() + static_cast<std::ptrdiff_t>(jac_tape_start[r]),
                jac_tapes.begin() + static_cast<std::ptrdiff_t>(jac_tape_start[r + 1]), std::back_inserter(laid.tapes));
    }
    take_jacobian(*this, std::move(laid));
  }
  deriv_values.assign(deriv_reads(*this, flat.symbols.size()), 0.0);
}



}  // namespace kivo_solve::solve::full_problem
