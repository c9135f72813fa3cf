// Causalisation: incidence, preference scores, block-triangular ordering,
// tearing of algebraic loops and emission of the plan's steps.
#include "kivo_structure/causal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "kivo_core/profile.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_structure/alg.hpp"

namespace kivo_structure::causal {
namespace {

namespace rx = kivo_core::rexpr;
namespace graph = kivo_flat::graph;
namespace structure = kivo_flat::structure;

constexpr double kNoScore = -std::numeric_limits<double>::infinity();

// A NaN score cannot be ordered; it sorts as minus infinity.
double sort_key(double score) { return std::isnan(score) ? kNoScore : score; }

// |k| of a constant coefficient, minus infinity for any other coefficient.
double coefficient_score(const alg::AffineScore& a) {
  return a.affine && a.coeff ? std::fabs(*a.coeff) : kNoScore;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// std::stable_sort's order, by insertion for the few entries of one row:
// the library's sort takes a scratch buffer from the heap on every call.
template <class It, class Less>
void stable_sort_row(It first, It last, Less less) {
  if (last - first > 16) {
    std::stable_sort(first, last, less);
    return;
  }
  for (It i = first; i != last; ++i) {
    auto x = std::move(*i);
    It j = i;
    // Only a strictly smaller entry moves ahead, so equal entries keep their
    // order.
    for (; j != first && less(x, *(j - 1)); --j) *j = std::move(*(j - 1));
    *j = std::move(x);
  }
}

// The score of one incidence entry, computed once for the row order and
// read again when the entry's block is torn.
struct EntryInfo {
  double score = kNoScore;
  bool affine = false;
};

// Per equation, one entry per column of its ascending incidence row, every
// row's entries in one array: row r's from start[r] on.
struct RowInfo {
  std::vector<std::size_t> start;
  std::vector<EntryInfo> entries;
  const EntryInfo& at(std::size_t r, std::size_t k) const { return entries[start[r] + k]; }
};

template <class Rows>
Adjacency score_rows(const Flat& flat, std::span<const SymId> unknowns, const Rows& rows, RowInfo* keep);

template <class Rows>
TearResult tear(const Flat& flat, std::span<const Index> block_eqs, const Matching& matching,
                const Adjacency& rows, std::span<const SymId> unknowns, const Rows* ascending,
                const RowInfo* info, CycleSearch search);

// The dependency graph of a loop's assignment: an assigned unknown w points
// to every other unknown its equation reads. Assigning equation e to the
// unassigned unknown v adds the edges v -> x (x the other unknowns of e) and
// closes a cycle exactly when one of those x reaches an assigned unknown
// whose equation reads v.
struct AssignmentGraph {
  const std::vector<std::vector<Index>>& inc;
  std::vector<std::optional<Index>> eq_of;  // per unknown its equation
  std::vector<std::vector<Index>> readers;  // per unknown the assigned unknowns whose equation reads it
  std::vector<uint32_t> stamp;
  uint32_t generation = 0;
  std::vector<Index> stack;

  explicit AssignmentGraph(const std::vector<std::vector<Index>>& incidence)
      : inc(incidence), eq_of(incidence.size()), readers(incidence.size()), stamp(incidence.size(), 0) {}

  uint32_t next_generation() {
    if (generation == std::numeric_limits<uint32_t>::max()) {
      std::fill(stamp.begin(), stamp.end(), 0);
      generation = 0;
    }
    return ++generation;
  }

  void assign(Index e, Index v) {
    eq_of[v] = e;
    for (Index x : inc[e])
      if (x != v) readers[x].push_back(v);
  }

  // The plain test: everything the assigned unknowns of e depend on is
  // searched for v.
  bool plain_closes_cycle(Index e, Index v) {
    const uint32_t g = next_generation();
    stack.clear();
    for (Index w : inc[e])
      if (w != v && eq_of[w] && stamp[w] != g) {
        stamp[w] = g;
        stack.push_back(w);
      }
    while (!stack.empty()) {
      const Index w = stack.back();
      stack.pop_back();
      for (Index x : inc[*eq_of[w]]) {
        if (x == w) continue;
        if (x == v) return true;
        if (eq_of[x] && stamp[x] != g) {
          stamp[x] = g;
          stack.push_back(x);
        }
      }
    }
    return false;
  }
};

// The same test bounded by a topological order of the assigned unknowns:
// every edge w -> x between assigned unknowns has label(w) < label(x). A path
// from x to a reader of v rises in label, so only the x labelled at most the
// largest reader label `top` need a search, and that search stays at or
// below `top`. On acceptance v takes a label just above `top`, and the
// unknowns the search met move, in their order, to just after v: their other
// edges lead to unknowns labelled above `top` or to unknowns that move with
// them, so the order stays topological.
class IncrementalCycleTest {
 public:
  explicit IncrementalCycleTest(AssignmentGraph& g) : g_(g), label_(g.inc.size(), 0.0) {}

  // Whether assigning e to v closes a cycle; when it does not, the order is
  // updated for the new edges and the caller must assign.
  bool closes_cycle(Index e, Index v) {
    double top = reader_top(v);
    violated_.clear();
    for (Index x : g_.inc[e])
      if (x != v && g_.eq_of[x] && label_[x] <= top) violated_.push_back(x);
    forward_.clear();
    if (!violated_.empty() && reaches_reader(v, top)) return true;
    std::sort(forward_.begin(), forward_.end(), [&](Index a, Index b) { return label_[a] < label_[b]; });
    if (!place(v, top)) {
      // The gap above `top` ran out: spread ever wider runs of labels around
      // it before relabelling the whole order, so that a loop whose
      // assignments keep landing in one gap (a chain grown link by link)
      // does not relabel everything every few assignments.
      bool placed = false;
      for (std::size_t w = 1; !placed && spread(top, w); w *= 2) {
        top = reader_top(v);
        placed = place(v, top);
      }
      if (!placed) {
        relabel();
        top = reader_top(v);
        place(v, top);
      }
    }
    return false;
  }

 private:
  static constexpr double kNoReader = -std::numeric_limits<double>::infinity();

  // The largest label among the assigned unknowns whose equation reads v.
  double reader_top(Index v) const {
    double top = kNoReader;
    for (Index p : g_.readers[v]) top = std::max(top, label_[p]);
    return top;
  }

  // Forward from the violated unknowns over labels up to `top`; true when a
  // reader of v is met. The unknowns met are left in forward_.
  bool reaches_reader(Index v, double top) {
    const uint32_t reader = g_.next_generation();
    for (Index p : g_.readers[v]) g_.stamp[p] = reader;
    for (Index x : violated_)
      if (g_.stamp[x] == reader) return true;
    // Readers keep their own stamp; every other stamp below `seen` is unvisited.
    const uint32_t seen = g_.next_generation();
    auto& stack = g_.stack;
    stack.clear();
    for (Index x : violated_)
      if (g_.stamp[x] != seen) {
        g_.stamp[x] = seen;
        stack.push_back(x);
      }
    while (!stack.empty()) {
      const Index w = stack.back();
      stack.pop_back();
      forward_.push_back(w);
      for (Index y : g_.inc[*g_.eq_of[w]]) {
        if (y == w || !g_.eq_of[y] || label_[y] > top || g_.stamp[y] == seen) continue;
        if (g_.stamp[y] == reader) return true;
        g_.stamp[y] = seen;
        stack.push_back(y);
      }
    }
    return false;
  }

  // Labels v and then forward_ evenly inside the gap above `top`; false,
  // changing nothing, when the gap holds too few distinct labels.
  bool place(Index v, double top) {
    const std::size_t k = forward_.size() + 1;
    double lo, hi;
    if (order_.empty()) {
      lo = -1.0;
      hi = static_cast<double>(k);
    } else if (top == kNoReader) {
      hi = order_.begin()->first;
      lo = hi - static_cast<double>(k) - 1.0;
    } else {
      lo = top;
      // The unknowns that move are all labelled at most `top`.
      auto next = order_.upper_bound(top);
      hi = next == order_.end() ? top + static_cast<double>(k) + 1.0 : next->first;
    }
    labels_.clear();
    double prev = lo;
    for (std::size_t i = 1; i <= k; ++i) {
      const double l = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(k + 1);
      if (!(l > prev) || !(l < hi)) return false;
      labels_.push_back(l);
      prev = l;
    }
    for (Index f : forward_) order_.erase(label_[f]);
    label_[v] = labels_[0];
    order_.emplace(labels_[0], v);
    for (std::size_t i = 0; i < forward_.size(); ++i) {
      label_[forward_[i]] = labels_[i + 1];
      order_.emplace(labels_[i + 1], forward_[i]);
    }
    return true;
  }

  // Spreads the labels of the w unknowns on either side of the gap above
  // `top` (fewer at an end of the order) evenly over the span between the
  // run's neighbours, or, at an end, over a span reaching as far past it as
  // the run is long. The order is kept. False, changing nothing, when the
  // run would cover the whole order.
  bool spread(double top, std::size_t w) {
    if (top == kNoReader || order_.empty()) return false;
    auto first = order_.upper_bound(top);
    auto lo = first, hi = first;
    std::size_t count = 0;
    for (std::size_t i = 0; i < w && lo != order_.begin(); ++i, ++count) --lo;
    for (std::size_t i = 0; i < w && hi != order_.end(); ++i, ++count) ++hi;
    if (lo == order_.begin() && hi == order_.end()) return false;
    const double room = static_cast<double>(count) + 1.0;
    const double a = lo == order_.begin() ? lo->first - room : std::prev(lo)->first;
    const double b = hi == order_.end() ? std::prev(hi)->first + room : hi->first;
    moved_.clear();
    for (auto it = lo; it != hi; ++it) moved_.push_back(it->second);
    const double step = (b - a) / room;
    double prev = a;
    for (std::size_t i = 1; i <= moved_.size(); ++i) {
      const double l = a + step * static_cast<double>(i);
      if (!(l > prev) || !(l < b)) return false;
      prev = l;
    }
    order_.erase(lo, hi);
    for (std::size_t i = 0; i < moved_.size(); ++i) {
      const double l = a + step * static_cast<double>(i + 1);
      label_[moved_[i]] = l;
      order_.emplace(l, moved_[i]);
    }
    return true;
  }

  // Labels 0, 1, 2, ... in the current order, once a gap runs out.
  void relabel() {
    std::map<double, Index> fresh;
    double k = 0.0;
    for (const auto& [l, node] : order_) {
      label_[node] = k;
      fresh.emplace_hint(fresh.end(), k, node);
      k += 1.0;
    }
    order_.swap(fresh);
  }

  AssignmentGraph& g_;
  std::vector<double> label_;
  std::map<double, Index> order_;  // label -> assigned unknown
  std::vector<Index> violated_, forward_, moved_;
  std::vector<double> labels_;
};

}  // namespace

bool has_deriv_expr(const RExpr& e) {
  bool found = false;
  e.for_each_deriv([&](SymId, uint32_t) { found = true; });
  return found;
}

Adjacency scored_incidence(const Flat& flat, std::span<const SymId> unknowns, const Adjacency& rows) {
  return score_rows(flat, unknowns, rows, nullptr);
}

namespace {

// Rows are scored one by one on their own scratch lists, in parallel from
// this many rows on, with at most one worker per kScoreRowsPerWorker rows:
// a row costs well under a microsecond, and a worker more starts for longer
// than its share of so few rows takes.
constexpr std::size_t kScoreParMin = 4096;
constexpr std::size_t kScoreRowsPerWorker = 1000;

template <class Rows>
Adjacency score_rows(const Flat& flat, std::span<const SymId> unknowns, const Rows& rows, RowInfo* keep) {
  struct Entry {
    Index column;
    int cls;
    double score;
  };

  // The kept entries' places first, so that each row writes its own run.
  if (keep) {
    keep->start.assign(rows.size() + 1, 0);
    for (std::size_t r = 0; r < rows.size(); ++r) keep->start[r + 1] = keep->start[r] + rows[r].size();
    keep->entries.assign(keep->start.back(), EntryInfo{});
  }
  auto score_row = [&](std::size_t r) {
    thread_local std::vector<Entry> entries;
    thread_local std::vector<SymId> derived;
    thread_local std::vector<SymId> row_unknowns;
    thread_local std::vector<alg::AffineScore> scores;
    std::vector<Index> order;
    const RExpr& e = flat.eqs[r];
    // One walk gives both whether the row holds derivatives and which.
    derived.clear();
    e.for_each_deriv([&](SymId s, uint32_t) { derived.push_back(s); });
    const bool d = !derived.empty();
    std::sort(derived.begin(), derived.end());
    entries.clear();
    row_unknowns.clear();
    for (Index c : rows[r]) row_unknowns.push_back(unknowns[c]);
    alg::affine_scores(e, row_unknowns, scores);
    for (std::size_t j = 0; j < rows[r].size(); ++j) {
      const Index c = rows[r][j];
      const SymId u = row_unknowns[j];
      const bool differentiated = d && std::binary_search(derived.begin(), derived.end(), u);
      const double score = coefficient_score(scores[j]);
      int cls = differentiated ? 0 : 1;
      // Only a row with derivatives needs the solution itself.
      if (!differentiated && d && scores[j].affine) {
        const auto split = alg::linear_in(e, u);
        const auto sol = alg::solve_split(*split, u);
        if (sol && has_deriv_expr(*sol)) cls = 2;
      }
      entries.push_back({c, cls, sort_key(score)});
      if (keep) keep->entries[keep->start[r] + j] = {score, scores[j].affine};
    }
    // Rows arrive in ascending column order, so a stable sort keeps the
    // column as the last key.
    stable_sort_row(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.cls != b.cls) return a.cls < b.cls;
      return a.score > b.score;
    });
    order.reserve(entries.size());
    for (const Entry& en : entries) order.push_back(en.column);
    return order;
  };
  std::size_t workers = 1;
  if (rows.size() >= kScoreParMin)
    workers = std::min(kivo_numeric::par::default_threads(rows.size()), rows.size() / kScoreRowsPerWorker);
  return kivo_numeric::par::par_map_with_threads(rows.size(), kScoreParMin, workers, score_row);
}

}  // namespace

namespace {

// Per column c the rows that list it, ascending and each once, in one array:
// rows[start[c] .. end[c]). Row r's entries are placed in order of r, so a
// column's run is sorted as it is filled and a repeat can only follow its
// own first. Columns of n_columns or more are left out.
struct ColumnRows {
  std::vector<std::size_t> start, end;
  std::vector<Index> rows;
};

template <class Rows>
ColumnRows column_rows(const Rows& rows, std::size_t n_columns) {
  ColumnRows out;
  out.start.assign(n_columns + 1, 0);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (Index c : rows[r])
      if (c < n_columns) ++out.start[c + 1];
  for (std::size_t c = 0; c < n_columns; ++c) out.start[c + 1] += out.start[c];
  out.rows.resize(out.start[n_columns]);
  out.end.assign(out.start.begin(), out.start.end() - 1);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (Index c : rows[r]) {
      if (c >= n_columns) continue;
      std::size_t& at = out.end[c];
      if (at > out.start[c] && out.rows[at - 1] == r) continue;
      out.rows[at++] = static_cast<Index>(r);
    }
  return out;
}

}  // namespace

kivo_core::Result<BltResult, std::string> blt_blocks(const Adjacency& rows, std::size_t n_unknowns) {
  BltResult out;
  out.matching = graph::max_matching(rows, n_unknowns);
  const std::size_t n_eqs = rows.size();

  const ColumnRows by_column = column_rows(rows, n_unknowns);
  const auto& col_start = by_column.start;
  const auto& col_end = by_column.end;
  const auto& col_eqs = by_column.rows;

  // Edge e -> f: f uses the unknown that e determines.
  Adjacency succ(n_eqs);
  for (std::size_t e = 0; e < n_eqs; ++e) {
    if (!out.matching[e]) continue;
    const Index c = *out.matching[e];
    succ[e].reserve(col_end[c] - col_start[c]);
    for (std::size_t k = col_start[c]; k < col_end[c]; ++k)
      if (col_eqs[k] != e) succ[e].push_back(col_eqs[k]);
  }
  auto comps = graph::tarjan_scc(succ);
  if (!comps.ok()) return kivo_core::err(std::move(comps).error());
  auto& components = comps.value();

  std::vector<Index> comp_of(n_eqs, 0);
  for (std::size_t k = 0; k < components.size(); ++k)
    for (Index e : components[k]) comp_of[e] = static_cast<Index>(k);
  Adjacency comp_succ(components.size());
  for (std::size_t e = 0; e < n_eqs; ++e)
    for (Index f : succ[e])
      if (comp_of[e] != comp_of[f]) comp_succ[comp_of[e]].push_back(comp_of[f]);
  for (auto& list : comp_succ) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  const std::vector<Index> order = graph::topological_sort(components.size(), comp_succ);
  out.blocks.reserve(order.size());
  for (Index k : order) out.blocks.push_back(std::move(components[k]));
  return out;
}

std::optional<std::size_t> loop_count(kivo_numeric::RowListsView rows, std::size_t n_unknowns) {
  const std::size_t n = rows.size();
  if (n != n_unknowns) return std::nullopt;
  // Every row's column: its own when each row lists it (the usual numbering
  // of a square model), else a maximum matching's.
  std::vector<Index> column_of(n);
  bool own = true;
  for (std::size_t r = 0; r < n && own; ++r) {
    const auto cols = rows[r];
    own = std::find(cols.begin(), cols.end(), static_cast<Index>(r)) != cols.end();
    column_of[r] = static_cast<Index>(r);
  }
  if (!own) {
    Adjacency lists(n);
    for (std::size_t r = 0; r < n; ++r) lists[r].assign(rows[r].begin(), rows[r].end());
    const Matching matching = graph::max_matching(lists, n);
    for (std::size_t r = 0; r < n; ++r) {
      if (!matching[r]) return std::nullopt;
      column_of[r] = *matching[r];
    }
  }

  // The successors of the row matched to column c are the other rows of
  // c's run.
  const ColumnRows by_column = column_rows(rows, n);
  const auto& users = by_column.rows;

  // Tarjan's search on explicit stacks; only the sizes of the components
  // are kept.
  constexpr Index kUnseen = std::numeric_limits<Index>::max();
  std::vector<Index> order(n, kUnseen), low(n, 0);
  std::vector<char> open(n, 0);
  std::vector<Index> stack;
  struct Frame {
    Index row;
    std::size_t next;
  };
  std::vector<Frame> path;
  Index seen = 0;
  std::size_t loops = 0;
  auto enter = [&](Index r) {
    order[r] = low[r] = seen++;
    stack.push_back(r);
    open[r] = 1;
    path.push_back({r, by_column.start[column_of[r]]});
  };
  for (std::size_t root = 0; root < n; ++root) {
    if (order[root] != kUnseen) continue;
    enter(static_cast<Index>(root));
    while (!path.empty()) {
      const Index r = path.back().row;
      if (std::size_t& next = path.back().next; next < by_column.end[column_of[r]]) {
        const Index f = users[next++];
        if (order[f] == kUnseen) enter(f);
        else if (open[f]) low[r] = std::min(low[r], order[f]);
        continue;
      }
      path.pop_back();
      if (!path.empty()) low[path.back().row] = std::min(low[path.back().row], low[r]);
      if (low[r] != order[r]) continue;
      std::size_t size = 0;
      Index top;
      do {
        top = stack.back();
        stack.pop_back();
        open[top] = 0;
        ++size;
      } while (top != r);
      if (size > 1) ++loops;
    }
  }
  return loops;
}

void collect_assigns(std::size_t start, std::span<const Index> block_eqs,
                     std::span<const Index> block_columns,
                     const std::vector<std::vector<Index>>& local_incidence,
                     std::span<const std::optional<Index>> assigned_eq,
                     std::span<const std::optional<RExpr>> solutions, std::vector<bool>& visited,
                     std::vector<TornAssignment>& out) {
  if (visited[start]) return;
  visited[start] = true;
  struct Frame {
    std::size_t var;
    std::size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({start, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Index e = *assigned_eq[top.var];
    const auto& inc = local_incidence[e];
    bool descended = false;
    while (top.next < inc.size()) {
      const Index w = inc[top.next++];
      if (w == top.var || !assigned_eq[w] || visited[w]) continue;
      visited[w] = true;
      stack.push_back({w, 0});
      descended = true;
      break;
    }
    if (descended) continue;
    out.push_back({block_eqs[e], block_columns[top.var], *solutions[top.var]});
    stack.pop_back();
  }
}

TearResult tear_block(const Flat& flat, std::span<const Index> block_eqs, const Matching& matching,
                      const Adjacency& rows, std::span<const SymId> unknowns, CycleSearch search) {
  return tear(flat, block_eqs, matching, rows, unknowns, static_cast<const Adjacency*>(nullptr), nullptr, search);
}

namespace {

template <class Rows>
TearResult tear(const Flat& flat, std::span<const Index> block_eqs, const Matching& matching,
                const Adjacency& rows, std::span<const SymId> unknowns, const Rows* ascending,
                const RowInfo* info, CycleSearch search) {
  const std::size_t n = block_eqs.size();
  std::vector<Index> columns(n);
  std::vector<std::vector<Index>> inc(n);
  {
    // Per column its position in the block (kOutside for a column outside
    // it): the thread's table, set for the block's columns and cleared for
    // them again, so that a block costs its own size and not the model's.
    constexpr Index kOutside = std::numeric_limits<Index>::max();
    thread_local std::vector<Index> local_of;
    struct Clear {
      std::span<const Index> cols;
      ~Clear() {
        for (Index c : cols) local_of[c] = kOutside;
      }
    } clear{std::span<const Index>(columns.data(), 0)};
    for (std::size_t i = 0; i < n; ++i) {
      const Index c = *matching[block_eqs[i]];
      columns[i] = c;
      if (c >= local_of.size()) local_of.resize(std::size_t(c) + 1, kOutside);
      clear.cols = std::span<const Index>(columns.data(), i + 1);
      // A column met twice keeps its first position.
      if (local_of[c] == kOutside) local_of[c] = static_cast<Index>(i);
    }
    for (std::size_t i = 0; i < n; ++i) {
      inc[i].reserve(rows[block_eqs[i]].size());
      for (Index c : rows[block_eqs[i]])
        if (c < local_of.size() && local_of[c] != kOutside) inc[i].push_back(local_of[c]);
      std::sort(inc[i].begin(), inc[i].end());
      inc[i].erase(std::unique(inc[i].begin(), inc[i].end()), inc[i].end());
    }
  }

  // Candidates of every equation, with their solutions, in preference order.
  struct Candidate {
    Index var;
    double key;
    RExpr solution;
  };
  std::vector<std::vector<Candidate>> cands(n);
  std::vector<EntryInfo> entry;
  std::vector<SymId> local_unknowns;
  std::vector<alg::AffineScore> scores;
  for (std::size_t i = 0; i < n; ++i) {
    const Index eq = block_eqs[i];
    const RExpr& e = flat.eqs[eq];
    const auto& L = inc[i];
    entry.clear();
    if (info == nullptr) {
      local_unknowns.clear();
      for (Index v : L) local_unknowns.push_back(unknowns[columns[v]]);
      alg::affine_scores(e, local_unknowns, scores);
    }
    for (std::size_t j = 0; j < L.size(); ++j) {
      const Index v = L[j];
      if (info == nullptr) {
        entry.push_back({coefficient_score(scores[j]), scores[j].affine});
      } else {
        const auto row = std::span<const Index>((*ascending)[eq]);
        const auto at = std::lower_bound(row.begin(), row.end(), columns[v]) - row.begin();
        entry.push_back(info->at(eq, static_cast<std::size_t>(at)));
      }
    }
    double m = 0.0;
    for (const EntryInfo& en : entry)
      if (std::isfinite(en.score) && en.score > m) m = en.score;
    for (std::size_t j = 0; j < L.size(); ++j) {
      if (!entry[j].affine) continue;
      const double a = entry[j].score;
      if (!(L.size() <= 2 || !(m > 0.0) || (std::isfinite(a) && 1.000000000001 * a >= m))) continue;
      auto sol = alg::solve_for(e, unknowns[columns[L[j]]]);
      if (!sol || has_deriv_expr(*sol)) continue;
      cands[i].push_back({L[j], sort_key(a), std::move(*sol)});
    }
    stable_sort_row(cands[i].begin(), cands[i].end(),
                    [](const Candidate& a, const Candidate& b) { return a.key > b.key; });
  }

  std::vector<Index> eq_order(n);
  for (std::size_t i = 0; i < n; ++i) eq_order[i] = static_cast<Index>(i);
  std::stable_sort(eq_order.begin(), eq_order.end(),
                   [&](Index a, Index b) { return cands[a].size() < cands[b].size(); });

  std::vector<std::optional<Index>> eq_var(n);
  std::vector<std::optional<Index>> var_eq(n);
  std::vector<std::optional<RExpr>> var_solution(n);
  AssignmentGraph graph(inc);
  IncrementalCycleTest incremental(graph);
  for (Index e : eq_order) {
    for (Candidate& cand : cands[e]) {
      const Index v = cand.var;
      if (var_eq[v]) continue;
      const bool cycle = search == CycleSearch::Plain ? graph.plain_closes_cycle(e, v)
                                                      : incremental.closes_cycle(e, v);
      if (cycle) continue;
      graph.assign(e, v);
      eq_var[e] = v;
      var_eq[v] = e;
      var_solution[v] = std::move(cand.solution);
      break;
    }
  }

  TearResult out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!eq_var[i]) out.residual_eqs.push_back(block_eqs[i]);
    if (!var_eq[i]) out.torn_columns.push_back(columns[i]);
  }
  std::vector<bool> visited(n, false);
  for (std::size_t v = 0; v < n; ++v)
    if (var_eq[v]) collect_assigns(v, block_eqs, columns, inc, var_eq, var_solution, visited, out.assignments);
  return out;
}

}  // namespace

namespace {

// The plan of the model over its ascending incidence rows (any list of
// rows that gives each row's columns as a range).
template <class Rows>
kivo_core::Result<CausalPlan, std::string> plan_over(const Flat& flat, std::span<const SymId> unknowns,
                                                     const Rows& ascending) {
  Adjacency rows;
  RowInfo info;
  {
    kivo_core::profile::Stage stage("solve/causalize/score");
    rows = score_rows(flat, unknowns, ascending, &info);
  }
  kivo_core::Result<BltResult, std::string> blt = [&] {
    kivo_core::profile::Stage stage("solve/causalize/blt");
    return blt_blocks(rows, unknowns.size());
  }();
  if (!blt.ok()) return kivo_core::err(std::move(blt).error());

  CausalPlan plan;
  plan.steps.reserve(flat.eqs.size());
  for (const auto& block : blt->blocks) {
    if (block.size() == 1) {
      const Index e = block[0];
      CausalStep step;
      step.eq = e;
      if (const auto& c = blt->matching[e]) {
        step.var = unknowns[*c];
        step.solution = alg::solve_for(flat.eqs[e], unknowns[*c]);
      }
      plan.steps.push_back(std::move(step));
      continue;
    }
    TearResult torn = tear(flat, block, blt->matching, rows, unknowns, &ascending, &info, CycleSearch::Incremental);
    const auto b = static_cast<uint32_t>(plan.blocks.size());
    CausalBlock cb;
    cb.residual_eqs = torn.residual_eqs;
    cb.torn_vars.reserve(torn.torn_columns.size());
    for (Index c : torn.torn_columns) cb.torn_vars.push_back(unknowns[c]);
    plan.blocks.push_back(std::move(cb));
    for (uint32_t e : torn.residual_eqs) plan.steps.push_back({b, std::nullopt, std::nullopt, e});
    for (auto& a : torn.assignments) plan.steps.push_back({b, std::move(a.solution), unknowns[a.column], a.eq});
  }
  return plan;
}

}  // namespace

kivo_core::Result<CausalPlan, std::string> causalize_unchecked(const Flat& flat, const Adjacency* incidence) {
  const std::vector<SymId> unknowns = structure::structural_unknowns(flat);
  if (incidence) return plan_over(flat, unknowns, *incidence);
  Adjacency computed;
  {
    kivo_core::profile::Stage stage("solve/causalize/incidence");
    computed = structure::incidence(flat, structure::column_map(flat));
  }
  return plan_over(flat, unknowns, computed);
}

kivo_core::Result<CausalPlan, std::string> causalize_unchecked(const Flat& flat, kivo_numeric::RowListsView incidence) {
  return plan_over(flat, structure::structural_unknowns(flat), incidence);
}

kivo_core::Result<CausalPlan, std::string> causalize(const Flat& flat) {
  const structure::Diagnosis diag = structure::diagnose(flat);
  if (!diag.unmatched_unknowns.empty() || !diag.unmatched_equations.empty()) {
    std::vector<std::string> names, rows;
    for (SymId s : diag.unmatched_unknowns) names.push_back(flat.symbols.dotted(s));
    for (uint32_t e : diag.unmatched_equations) rows.push_back(flat.eqs[e].render(flat.symbols));
    return kivo_core::err(fmt::format(
        "causalize: structurally singular — {} unmatched unknown(s) [{}] · {} redundant equation(s) [{}]",
        names.size(), join(names), rows.size(), join(rows)));
  }
  return causalize_unchecked(flat);
}

}  // namespace kivo_structure::causal
