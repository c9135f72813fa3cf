// O4, dead variable and equation removal: liveness spreads from the declared
// outputs, the pinned symbols and the eliminated definitions over a worklist
// of unknowns; the rest is removed when it balances.
#include <fmt/format.h>

#include "kivo_structure/opt/rewrite.hpp"

namespace kivo_structure::opt::rewrite {
namespace {

using kivo_flat::flat::types::Column;
using kivo_flat::flat::types::VarRole;

}  // namespace

O4Result run_o4(const Flat& flat, const Eliminated& eliminated) {
  if (flat.observes.empty())
    return {flat, {}, 0, {"O4 skipped: no declared output (<observe>) — cannot prove non-contribution (C6)"}};

  // The tables below are indexed by symbol value, and ids from this bound upwards are ignored when
  // they are filled.
  const std::size_t n_syms = flat.symbols.size();
  std::vector<bool> is_unknown(n_syms, false), live(n_syms, false);
  for (const auto& v : flat.vars)
    if (v.role != VarRole::Discrete && v.sym.value < n_syms) is_unknown[v.sym.value] = true;

  std::vector<SymId> work;
  // Parameters, discrete variables and the time are ignored here. Setting the flag before the push
  // lets an unknown enter the worklist at most once, which makes the loop below end.
  auto make_live = [&](SymId s) {
    if (s.value < n_syms && is_unknown[s.value] && !live[s.value]) {
      live[s.value] = true;
      work.push_back(s);
    }
  };
  // Only variable columns are roots. A list with nothing but the time column passes the check
  // above yet keeps no unknown alive.
  for (const auto& list : flat.observes)
    for (const auto& [label, column] : list.columns)
      if (const auto* v = std::get_if<Column::Var>(&column.v)) make_live(v->sym);
  for (SymId s : pinned_syms(flat)) make_live(s);
  // The definitions read these symbols, so they have to survive: gone := e + 1 keeps e and the
  // rows that mention it.
  for (const auto& [s, def] : eliminated) {
    make_live(s);
    SymSet used;
    purity::syms_of(def, used);
    for (SymId u : used) make_live(u);
  }

  // The rows of every unknown, and the unknowns of every row.
  std::vector<std::vector<uint32_t>> rows_of(n_syms);
  std::vector<std::vector<SymId>> unknowns_of(flat.eqs.size());
  for (std::size_t r = 0; r < flat.eqs.size(); ++r) {
    SymSet syms;
    purity::syms_of(flat.eqs[r], syms);
    // Derivatives count as use: the row y - Der(z) makes z live as soon as y is.
    purity::deriv_syms(flat.eqs[r], syms);
    for (SymId s : syms)
      if (s.value < n_syms && is_unknown[s.value]) {
        rows_of[s.value].push_back(static_cast<uint32_t>(r));
        unknowns_of[r].push_back(s);
      }
  }
  std::vector<bool> live_row(flat.eqs.size(), false);
  while (!work.empty()) {
    const SymId s = work.back();
    work.pop_back();
    // A row with one live unknown has to stay, so its other unknowns become live too. The live_row
    // test expands each row just once.
    for (uint32_t r : rows_of[s.value]) {
      if (live_row[r]) continue;
      live_row[r] = true;
      for (SymId u : unknowns_of[r]) make_live(u);
    }
  }

  // A row without unknowns, such as p - q over two parameters, is in no rows_of list and therefore
  // counts as dead.
  std::vector<bool> dead_row(flat.eqs.size(), false);
  std::size_t n_dead_rows = 0;
  for (std::size_t r = 0; r < flat.eqs.size(); ++r)
    if (!live_row[r]) {
      dead_row[r] = true;
      ++n_dead_rows;
    }
  O4Result out;
  for (const auto& v : flat.vars)
    if (v.role != VarRole::Discrete && !live[v.sym.value]) out.dead.emplace_back(v.sym, v.start);
  if (n_dead_rows == 0 && out.dead.empty()) return {flat, {}, 0, {}};
  // Removing unequal numbers would upset the balance that verify_core checks, so nothing is
  // removed. The row p - q alone gives eqs=1 vars=0.
  if (n_dead_rows != out.dead.size())
    return {flat,
            {},
            0,
            {fmt::format("O4 declined: dead subgraph unbalanced (eqs={} vars={}) (C6)", n_dead_rows,
                         out.dead.size())}};

  out.flat = flat;
  Flat& g = out.flat;
  g.eqs.clear();
  for (std::size_t r = 0; r < flat.eqs.size(); ++r)
    if (!dead_row[r]) g.eqs.push_back(flat.eqs[r]);
  // Discrete variables stay even when the rows that mention them go.
  std::erase_if(g.vars, [&](const auto& v) { return v.role != VarRole::Discrete && !live[v.sym.value]; });
  for (const auto& [s, start] : out.dead) g.declared_init.erase(s);
  // The balance check makes this the number of removed rows too, which is why the note uses it
  // twice.
  out.count = out.dead.size();
  out.notes.push_back(fmt::format("O4 removed {} dead variable(s) + {} equation(s) unreachable from declared outputs",
                                  out.count, out.count));
  return out;
}

}  // namespace kivo_structure::opt::rewrite
