// Incidence, matching-based diagnosis and explanation of unmatched unknowns;
// nothing is cached, every call derives all of it from the model it is given.
#include "kivo_flat/structure.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/sink.hpp"

namespace kivo_flat::structure {
namespace {

using kivo_flat::flat::types::VarRole;

// The parts share one numbering: a column in `rows`, `columns` or `matching` is a position in
// `unknowns`. `matching` is indexed by row and is empty where a row got no column.
struct Analysis {
  std::vector<SymId> unknowns;
  ColumnMap columns;
  graph::Adjacency rows;
  graph::Matching matching;
};

Analysis analyse(const Flat& flat) {
  Analysis a;
  a.unknowns = structural_unknowns(flat);
  a.columns = column_map(flat);
  a.rows = incidence(flat, a.columns);
  a.matching = graph::max_matching(a.rows, a.unknowns.size());
  return a;
}

}  // namespace

// A symbol listed twice appears twice here, so a position in the result equals the column counter
// used by `column_map`.
std::vector<SymId> structural_unknowns(const Flat& flat) {
  std::vector<SymId> out;
  out.reserve(flat.vars.size());
  for (const auto& v : flat.vars)
    if (v.role != VarRole::Discrete) out.push_back(v.sym);
  return out;
}

ColumnMap column_map(const Flat& flat) {
  ColumnMap map;
  map.reserve(flat.vars.size());
  graph::Index col = 0;
  for (const auto& v : flat.vars) {
    if (v.role == VarRole::Discrete) continue;
    // `col++` runs even when the symbol is already in the map, which keeps later columns in step
    // with `structural_unknowns`. For x, y, x, z the map holds x = 0, y = 1 and z = 3.
    map.try_emplace(v.sym, col++);
  }
  return map;
}

namespace {

// Zero is a real column, so the largest index marks absence instead.
constexpr graph::Index kNoColumn = std::numeric_limits<graph::Index>::max();

// The incidence with the columns given by symbol number (kNoColumn: not a
// structural unknown). Each row is gathered in one scratch list and stored
// with one allocation.
graph::Adjacency incidence_by_number(const Flat& flat, const std::vector<graph::Index>& column_of) {
  const std::size_t span = column_of.size();
  graph::Adjacency rows(flat.eqs.size());
  std::vector<graph::Index> scratch;
  for (std::size_t r = 0; r < flat.eqs.size(); ++r) {
    scratch.clear();
    flat.eqs[r].for_each_sym([&](SymId s) {
      // The bound is tested before the read, so a symbol numbered past the table counts as having
      // no column.
      if (s.index() < span && column_of[s.index()] != kNoColumn) scratch.push_back(column_of[s.index()]);
    });
    // `std::unique` drops only adjacent repeats, so the sort must come first. With x = 0 and z =
    // 2, a row naming z, x, x gathers 2, 0, 0 and ends as 0, 2.
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    rows[r].assign(scratch.begin(), scratch.end());
  }
  return rows;
}

// The columns of column_map(flat) by symbol number.
std::vector<graph::Index> columns_by_number(const Flat& flat) {
  std::vector<graph::Index> column_of(flat.symbols.size(), kNoColumn);
  graph::Index col = 0;
  for (const auto& v : flat.vars) {
    if (v.role == VarRole::Discrete) continue;
    // A variable's symbol number may lie beyond the symbol table's size, so the table grows before
    // the write.
    if (v.sym.index() >= column_of.size()) column_of.resize(std::size_t{v.sym.index()} + 1, kNoColumn);
    // The first column wins for a repeated symbol, while the counter still advances, matching
    // `column_map`.
    if (column_of[v.sym.index()] == kNoColumn) column_of[v.sym.index()] = col;
    ++col;
  }
  return column_of;
}

}  // namespace

graph::Adjacency incidence(const Flat& flat, const ColumnMap& columns) {
  // The columns by symbol number, so that each occurrence is one array read.
  std::size_t span = flat.symbols.size();
  // The map comes from the caller and may hold symbols beyond this model's table. Widening the
  // span first keeps the writes below in bounds.
  for (const auto& [sym, col] : columns) span = std::max<std::size_t>(span, std::size_t{sym.index()} + 1);
  std::vector<graph::Index> column_of(span, kNoColumn);
  for (const auto& [sym, col] : columns) column_of[sym.index()] = col;
  return incidence_by_number(flat, column_of);
}

Diagnosis diagnose(const Flat& flat) {
  using Clock = std::chrono::steady_clock;
  const std::vector<SymId> unknowns = structural_unknowns(flat);

  const auto t0 = Clock::now();
  const graph::Adjacency rows = incidence_by_number(flat, columns_by_number(flat));
  const double incidence_s = std::chrono::duration<double>(Clock::now() - t0).count();

  const auto t1 = Clock::now();
  const graph::Matching matching = graph::max_matching(rows, unknowns.size());
  // `getenv` gives null only for an unset variable, so an empty value also turns the line on.
  if (std::getenv("KIVO_PROFILE") != nullptr) {
    const double matching_s = std::chrono::duration<double>(Clock::now() - t1).count();
    kivo_core::sink::linef("[struct] incidence={}s matching={}s", kivo_core::Fixed{incidence_s, 3},
                           kivo_core::Fixed{matching_s, 3});
  }

  // The matching runs from rows to columns, so used columns are flagged here to find the free
  // ones. With rows x, x + p, y and unknowns x, y, z, row 1 stays empty and column 2 is never
  // flagged, which reports row 1 and z.
  std::vector<bool> col_matched(unknowns.size(), false);
  Diagnosis d;
  for (std::size_t r = 0; r < matching.size(); ++r) {
    if (matching[r])
      col_matched[*matching[r]] = true;
    else
      d.unmatched_equations.push_back(static_cast<std::uint32_t>(r));
  }
  for (std::size_t c = 0; c < unknowns.size(); ++c)
    if (!col_matched[c]) d.unmatched_unknowns.push_back(unknowns[c]);
  return d;
}

std::vector<Unmatched> explain_unmatched(const Flat& flat, std::span<const SymId> syms) {
  const Analysis a = analyse(flat);
  // Rows of each column, ascending, so each explanation reads only its rows.
  std::vector<std::vector<std::uint32_t>> rows_of(a.unknowns.size());
  // Rows are visited in ascending order and a row holds a column once, so each list is ascending
  // without repeats.
  for (std::size_t r = 0; r < a.rows.size(); ++r)
    for (graph::Index c : a.rows[r]) rows_of[c].push_back(static_cast<std::uint32_t>(r));

  auto text_of = [&](std::uint32_t r) { return flat.eqs[r].render(flat.symbols); };
  auto name_of = [&](graph::Index c) { return flat.symbols.dotted(a.unknowns[c]); };

  std::vector<Unmatched> out;
  out.reserve(syms.size());
  for (SymId s : syms) {
    const auto found = a.columns.find(s);
    // The missing-symbol test must come first, since `found->second` can be read only for a symbol
    // that was found.
    if (found == a.columns.end() || rows_of[found->second].empty()) {
      out.push_back({s, UnmatchedKind::Unreferenced{}});
      continue;
    }
    const graph::Index c = found->second;
    const auto& rs = rows_of[c];
    // Each row in `rs` contains column c, so a size of 1 means c is its only structural unknown.
    // Parameters and discrete variables do not count: `a.x * p` is such a row. One such row is
    // enough to decide the kind, even if other rows have partners.
    const bool contested =
        std::any_of(rs.begin(), rs.end(), [&](std::uint32_t r) { return a.rows[r].size() == 1; });
    if (contested) {
      UnmatchedKind::Contested k;
      for (std::uint32_t r : rs)
        if (a.rows[r].size() == 1) k.rows.push_back(text_of(r));
      out.push_back({s, std::move(k)});
      continue;
    }
    UnmatchedKind::Tied k;
    // Partners are collected as columns and named only at the end, so repeats are found by
    // comparing numbers. Their order is by row, then by column within a row.
    std::vector<graph::Index> partners;
    for (std::uint32_t r : rs) {
      k.rows.push_back(text_of(r));
      for (graph::Index p : a.rows[r])
        if (p != c && std::find(partners.begin(), partners.end(), p) == partners.end())
          partners.push_back(p);
      const auto& m = a.matching[r];
      // A row without a match has no holder, and a row matched to c itself names no other unknown,
      // so both are skipped.
      if (m && *m != c) {
        std::string name = name_of(*m);
        if (std::find(k.holder.begin(), k.holder.end(), name) == k.holder.end())
          k.holder.push_back(std::move(name));
      }
    }
    for (graph::Index p : partners) k.partners.push_back(name_of(p));
    out.push_back({s, std::move(k)});
  }
  return out;
}

std::string quote_list(std::span<const std::string> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so an empty list gives an empty string.
    if (i) out += ", ";
    out += fmt::format("`{}`", items[i]);
  }
  return out;
}

std::string to_text(const UnmatchedKind& kind) {
  // `std::visit` needs an overload for every alternative, so a kind added to the variant will not
  // compile until it gets its text here.
  struct Visitor {
    std::string operator()(const UnmatchedKind::Unreferenced&) const {
      return "no residual mentions it — the model wrote no equation for this unknown (a "
             "`<connect>` or an instance port that no equation uses)";
    }
    std::string operator()(const UnmatchedKind::Tied& t) const {
      std::string out = fmt::format(
          "tied with {}: every residual that mentions it also determines them ({}) — the group "
          "is one equation short",
          quote_list(t.partners), quote_list(t.rows));
      // The holder clause is left out when no listed row was matched to another unknown.
      if (!t.holder.empty())
        out += fmt::format(
            "; the matching named {} for those rows (either name is equally valid — the defect "
            "is the tie)",
            quote_list(t.holder));
      return out;
    }
    std::string operator()(const UnmatchedKind::Contested& c) const {
      return fmt::format(
          "contested: {} determine it alone, yet the matching left it out — the surplus is on "
          "the equation side",
          quote_list(c.rows));
    }
  };
  return std::visit(Visitor{}, kind.v);
}

}  // namespace kivo_flat::structure
