#include "kivo_solve/solve/integrator/state_jac.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kivo_solve/solve/linear.hpp"
#include "kivo_structure/causal.hpp"

namespace kivo_solve::solve::integrator::state_jac {

namespace {

using kivo_core::err;
using kivo_core::Result;
using kivo_flat::flat::types::VarRole;
using Index = kivo_flat::graph::Index;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

void sort_unique(std::vector<Index>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Lists of indices per owner in one array: owner o's at [start[o],
// start[o + 1]).
struct Lists {
  std::vector<std::size_t> start;
  std::vector<Index> items;
  std::span<const Index> of(std::size_t o) const { return {items.data() + start[o], start[o + 1] - start[o]}; }
  void append(std::span<const Index> list) {
    items.insert(items.end(), list.begin(), list.end());
    start.push_back(items.size());
  }
};

// The lists of (owner, item) pairs, owners below `owners`: each owner's
// items in the order of the pairs, or with `distinct` ascending and each
// once.
Lists lists_of(std::size_t owners, std::span<const std::pair<Index, Index>> pairs, bool distinct) {
  Lists out;
  out.start.assign(owners + 1, 0);
  for (const auto& p : pairs) ++out.start[p.first + 1];
  for (std::size_t o = 0; o < owners; ++o) out.start[o + 1] += out.start[o];
  out.items.resize(pairs.size());
  {
    std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
    for (const auto& [o, item] : pairs) out.items[next[o]++] = item;
  }
  if (!distinct) return out;
  // Sorted in place, then moved down over the repeats.
  std::size_t kept = 0;
  for (std::size_t o = 0; o < owners; ++o) {
    const auto first = out.items.begin() + static_cast<std::ptrdiff_t>(out.start[o]);
    const auto last = out.items.begin() + static_cast<std::ptrdiff_t>(out.start[o + 1]);
    std::sort(first, last);
    const std::size_t from = kept;
    for (auto it = first; it != last; ++it)
      if (it == first || *it != *(it - 1)) out.items[kept++] = *it;
    out.start[o] = from;
  }
  out.start[owners] = kept;
  out.items.resize(kept);
  return out;
}

}  // namespace

StateJacColoring coloring_of_rows(std::vector<std::vector<std::size_t>> rows, std::size_t n) {
  StateJacColoring out;
  std::size_t nnz = 0;
  for (const auto& row : rows) nnz += row.size();
  out.pattern.reserve(nnz);
  for (std::size_t k = 0; k < rows.size(); ++k)
    for (std::size_t c : rows[k]) out.pattern.emplace_back(k, c);
  const std::vector<uint32_t> colours = linear::color_columns(rows, n);
  for (uint32_t c : colours) out.ncolors = std::max<std::size_t>(out.ncolors, c + 1);
  out.color_groups.resize(out.ncolors);
  out.color_entries.resize(out.ncolors);
  for (std::size_t j = 0; j < n; ++j) out.color_groups[colours[j]].push_back(j);
  for (const auto& p : out.pattern) out.color_entries[colours[p.second]].push_back(p);
  return out;
}

bool sparse_pays(const StateJacColoring& c, std::size_t n) { return c.ncolors < n && 3 * c.pattern.size() <= n * n; }

std::optional<StateJacColoring> causal_state_jac_coloring(const Flat& model, std::span<const std::size_t> states,
                                                          std::size_t n, rhs::ExplicitRhs* rhs) {
  const std::size_t rows_n = model.eqs.size();
  std::vector<std::size_t> algebraics;
  for (std::size_t i = 0; i < model.vars.size(); ++i)
    if (model.vars[i].role == VarRole::Algebraic) algebraics.push_back(i);
  const std::size_t a = algebraics.size();
  if (rows_n != a + n || states.size() != n) return std::nullopt;

  // Symbol slot -> unknown (a later unknown of one symbol replaces an
  // earlier one) -> its algebraic position m or state position k.
  std::size_t slots = model.symbols.size();
  for (const auto& v : model.vars) slots = std::max<std::size_t>(slots, v.sym.index() + 1);
  std::vector<std::size_t> var_of(slots, kNone), alg_pos(model.vars.size(), kNone),
      state_pos(model.vars.size(), kNone);
  for (std::size_t i = 0; i < model.vars.size(); ++i) var_of[model.vars[i].sym.index()] = i;
  for (std::size_t m = 0; m < a; ++m) alg_pos[algebraics[m]] = m;
  for (std::size_t k = 0; k < n; ++k) state_pos[states[k]] = k;
  auto position = [&](const std::vector<std::size_t>& pos, kivo_core::SymId s) {
    const std::size_t i = s.index();
    return i < slots && var_of[i] != kNone ? pos[var_of[i]] : kNone;
  };

  // Per row the implicit unknowns it solves for (algebraic m as column m,
  // the derivative of state k as column a + k) and the states it refers to.
  // A Der node counts as a reference to its state too, which can only add
  // entries to the pattern.
  Lists cols, refs;
  cols.start.reserve(rows_n + 1);
  refs.start.reserve(rows_n + 1);
  cols.start.push_back(0);
  refs.start.push_back(0);
  std::vector<Index> row_cols, row_refs;
  for (std::size_t e = 0; e < rows_n; ++e) {
    row_cols.clear();
    row_refs.clear();
    model.eqs[e].for_each_sym([&](kivo_core::SymId s) {
      if (const std::size_t m = position(alg_pos, s); m != kNone) row_cols.push_back(static_cast<Index>(m));
      if (const std::size_t k = position(state_pos, s); k != kNone) row_refs.push_back(static_cast<Index>(k));
    });
    model.eqs[e].for_each_deriv([&](kivo_core::SymId s, uint32_t) {
      if (const std::size_t k = position(state_pos, s); k != kNone) row_cols.push_back(static_cast<Index>(a + k));
    });
    sort_unique(row_cols);
    sort_unique(row_refs);
    cols.append(row_cols);
    refs.append(row_refs);
  }
  const std::size_t size = n + cols.items.size() + refs.items.size() + rows_n;

  // A right-hand side whose rows have this very incidence has the causal
  // order of these rows.
  bool lent = rhs != nullptr && rhs->incidence.size() == rows_n && rhs->algebraics.size() + rhs->states.size() == a + n;
  for (std::size_t e = 0; e < rows_n && lent; ++e) {
    const auto own = cols.of(e);
    lent = std::equal(own.begin(), own.end(), rhs->incidence[e].begin(), rhs->incidence[e].end());
  }
  std::optional<kivo_structure::causal::BltResult> own;
  const kivo_structure::causal::BltResult* blt = nullptr;
  if (lent) {
    blt = rhs->causal_blocks();
  } else {
    kivo_flat::graph::Adjacency adjacency(rows_n);
    for (std::size_t e = 0; e < rows_n; ++e) adjacency[e].assign(cols.of(e).begin(), cols.of(e).end());
    if (auto made = kivo_structure::causal::blt_blocks(adjacency, a + n); made.ok()) {
      own = std::move(made).value();
      blt = &*own;
    }
  }
  if (blt == nullptr) return std::nullopt;
  const auto& matching = blt->matching;
  for (std::size_t e = 0; e < rows_n; ++e)
    if (!matching[e]) return std::nullopt;

  const std::size_t nb = blt->blocks.size();
  std::vector<Index> block_of_eq(rows_n, 0), block_of_col(a + n, 0);
  for (std::size_t b = 0; b < nb; ++b)
    for (Index e : blt->blocks[b]) block_of_eq[e] = static_cast<Index>(b);
  for (std::size_t e = 0; e < rows_n; ++e) block_of_col[*matching[e]] = block_of_eq[e];

  // Block b feeds block c when a row of c uses an unknown that b solves for.
  std::vector<std::pair<Index, Index>> pairs;
  pairs.reserve(cols.items.size());
  for (std::size_t e = 0; e < rows_n; ++e)
    for (Index c : cols.of(e))
      if (block_of_col[c] != block_of_eq[e]) pairs.emplace_back(block_of_col[c], block_of_eq[e]);
  const Lists feeds = lists_of(nb, pairs, true);
  pairs.clear();
  for (std::size_t e = 0; e < rows_n; ++e)
    for (Index k : refs.of(e)) pairs.emplace_back(k, block_of_eq[e]);
  const Lists referring = lists_of(n, pairs, true);
  pairs.clear();
  for (std::size_t k = 0; k < n; ++k) pairs.emplace_back(block_of_col[a + k], static_cast<Index>(k));
  const Lists derivs_of = lists_of(nb, pairs, false);
  pairs = {};
  cols = {};
  refs = {};

  // One forward search per state column over the blocks that depend on it;
  // columns come in increasing order, so every row stays ascending.
  // Small systems may be full; from 64 states on a pattern denser than a
  // third of the matrix is not worth its memory.
  const std::size_t entry_cap = n <= 64 ? n * n : n * n / 3;
  const std::size_t work_cap = 32 * size + 4'000'000;
  std::size_t work = 0;
  // (state row, column) in the order found, columns ascending.
  std::vector<std::pair<Index, Index>> found;
  std::vector<std::size_t> seen(nb, kNone);
  std::vector<Index> stack;
  for (std::size_t i = 0; i < n; ++i) {
    for (Index b : referring.of(i)) {
      if (seen[b] == i) continue;
      seen[b] = i;
      stack.push_back(b);
    }
    while (!stack.empty()) {
      const Index b = stack.back();
      stack.pop_back();
      for (Index k : derivs_of.of(b)) found.emplace_back(k, static_cast<Index>(i));
      work += 1 + feeds.of(b).size();
      for (Index c : feeds.of(b)) {
        if (seen[c] == i) continue;
        seen[c] = i;
        stack.push_back(c);
      }
    }
    if (found.size() > entry_cap || work > work_cap) return std::nullopt;
  }
  const Lists found_rows = lists_of(n, found, false);
  found = {};
  std::vector<std::vector<std::size_t>> rows(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto row_of = found_rows.of(k);
    auto& row = rows[k];
    row.reserve(row_of.size() + 1);
    row.assign(row_of.begin(), row_of.end());
    auto at = std::lower_bound(row.begin(), row.end(), k);
    if (at == row.end() || *at != k) row.insert(at, k);
  }
  return coloring_of_rows(std::move(rows), n);
}

ColoredDifferences::ColoredDifferences(const StateJacColoring& coloring, std::size_t n, double floor)
    : coloring_(coloring), floor_(floor), step_(n), shifted_(n) {}

Result<std::vector<Triplet>, std::string> ColoredDifferences::operator()(const RhsFn& f, double t,
                                                                        std::span<const double> x, uint64_t& calls) {
  auto f0 = f(t, x);
  if (!f0.ok()) return err(std::move(f0).error());
  ++calls;
  const std::size_t n = x.size();
  step_.resize(n);
  shifted_.assign(x.begin(), x.end());
  for (std::size_t j = 0; j < n; ++j) step_[j] = std::max(std::abs(x[j]), floor_) * 1e-6;
  std::vector<Triplet> out;
  out.reserve(coloring_.pattern.size());
  for (std::size_t colour = 0; colour < coloring_.ncolors; ++colour) {
    const auto& group = coloring_.color_groups[colour];
    for (std::size_t j : group) shifted_[j] = x[j] + step_[j];
    auto f1 = f(t, shifted_);
    for (std::size_t j : group) shifted_[j] = x[j];
    if (!f1.ok()) return err(std::move(f1).error());
    ++calls;
    const std::vector<double>& hi = *f1;
    const std::vector<double>& lo = *f0;
    if (hi.size() != n || lo.size() != n)
      return err(fmt::format("state Jacobian: right-hand side returned {} values for {} states", hi.size(), n));
    for (const auto& [r, j] : coloring_.color_entries[colour])
      out.push_back(Triplet{r, j, (hi[r] - lo[r]) / step_[j]});
  }
  return out;
}

}  // namespace kivo_solve::solve::integrator::state_jac
