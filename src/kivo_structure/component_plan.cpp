// Component plan, its check and the attribution of a causal plan. Entries
// that name a row or symbol the model does not have are skipped.
#include "kivo_structure/component_plan.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace kivo_structure::component_plan {

// A path such as pipe1.a yields "pipe1", and a path of one segment yields itself. The id is
// checked against the table size before the path is looked up.
std::string owner_name(const kivo_core::sym::Symbols& symbols, SymId s) {
  if (s.value >= symbols.size()) return "<model>";
  const auto& path = symbols.path(s);
  if (path.empty() || path[0].empty()) return "<model>";
  return std::string(path[0]);
}

// Works in three passes: group the unknowns by owner, sort each row by how many owners it names,
// then collect the interface symbols from the connection rows. Discrete variables are grouped like
// all others here, unlike in the component solve.
ComponentPlan plan(const Flat& flat) {
  std::map<std::string, ComponentBlock> by_name;
  std::unordered_map<SymId, std::string> owner;
  for (const auto& v : flat.vars) {
    std::string name = owner_name(flat.symbols, v.sym);
    auto& b = by_name[name];
    b.instance = name;
    b.unknowns.push_back(v.sym);
    owner[v.sym] = std::move(name);
  }
  ComponentPlan out;
  // The pointers refer to strings inside `owner`, which must not be changed while they are in use.
  // Names are compared by text because each symbol holds its own copy of the owner's name.
  std::vector<const std::string*> names;
  for (std::size_t i = 0; i < flat.eqs.size(); ++i) {
    names.clear();
    flat.eqs[i].for_each_sym([&](SymId s) {
      auto it = owner.find(s);
      // Parameters have no owner, so a row that couples one component to a parameter still belongs
      // to that component.
      if (it == owner.end()) return;
      if (std::none_of(names.begin(), names.end(), [&](const std::string* n) { return *n == it->second; }))
        names.push_back(&it->second);
    });
    // No owner makes the row an orphan, one owner makes it that block's own row, and two or more
    // make it a connection row. Rows are visited in ascending order, so each list comes out
    // ascending.
    if (names.empty())
      out.orphans.push_back(i);
    else if (names.size() == 1)
      by_name[*names[0]].equations.push_back(i);
    else
      out.connection_rows.push_back(i);
  }
  // A symbol has one owner, so one seen-set serves every interface list.
  std::unordered_set<SymId> in_interface;
  // This has to wait until all rows are sorted, as only connection rows expose a symbol. A symbol
  // seen in several of them is listed once, at its first visit.
  for (std::size_t i : out.connection_rows)
    flat.eqs[i].for_each_sym([&](SymId s) {
      auto it = owner.find(s);
      if (it == owner.end() || !in_interface.insert(s).second) return;
      by_name[it->second].interface.push_back(s);
    });
  // The map iterates in byte-wise key order, which gives the blocks their order.
  for (auto& [name, b] : by_name) out.blocks.push_back(std::move(b));
  return out;
}

// The values are indices into plan.blocks, so the map holds only as long as the order of the
// blocks does.
OwnerMap owner_map(const ComponentPlan& plan) {
  OwnerMap out;
  for (std::size_t i = 0; i < plan.blocks.size(); ++i)
    for (SymId s : plan.blocks[i].unknowns) out[s] = i;
  return out;
}

// Gathers all messages instead of stopping at the first: row claims by row index, then unknowns in
// `vars` order, then connection rows in list order.
kivo_core::Result<void, std::vector<std::string>> ComponentPlan::check(const Flat& flat) const {
  std::vector<std::string> msgs;
  const std::size_t rows = flat.eqs.size();
  std::vector<std::size_t> claims(rows, 0);
  auto claim = [&](std::size_t i) {
    // An index beyond the model cannot be counted. For a connection row it still shows up in the
    // last rule, as a row that touches no unknown.
    if (i < rows) ++claims[i];
  };
  for (const auto& b : blocks)
    for (std::size_t i : b.equations) claim(i);
  for (std::size_t i : connection_rows) claim(i);
  for (std::size_t i : orphans) claim(i);
  for (std::size_t i = 0; i < rows; ++i) {
    if (claims[i] == 0) msgs.push_back(fmt::format("equation {} is not claimed by any block", i));
    if (claims[i] >= 2)
      msgs.push_back(fmt::format(
          "equation {} is claimed {} times (blocks/connection_rows/orphans must partition flat.eqs)", i, claims[i]));
  }
  std::unordered_map<SymId, std::size_t> listed;
  for (const auto& b : blocks)
    for (SymId s : b.unknowns) ++listed[s];
  for (const auto& v : flat.vars) {
    auto it = listed.find(v.sym);
    const std::size_t c = it == listed.end() ? 0 : it->second;
    if (c == 1) continue;
    // The path can only be read for an id inside the symbol table; any other is shown by its
    // number.
    const std::string path = v.sym.value < flat.symbols.size()
                                 ? fmt::format("{}", fmt::join(flat.symbols.path(v.sym), "."))
                                 : fmt::format("symbol#{}", v.sym.value);
    if (c == 0)
      msgs.push_back(fmt::format("unknown `{}` is in no block", path));
    else
      msgs.push_back(fmt::format("unknown `{}` appears in {} blocks", path, c));
  }
  std::unordered_set<SymId> unknowns;
  for (const auto& v : flat.vars) unknowns.insert(v.sym);
  for (std::size_t i : connection_rows) {
    bool any = false;
    if (i < rows)
      flat.eqs[i].for_each_sym([&](SymId s) { any = any || unknowns.count(s) != 0; });
    if (!any) msgs.push_back(fmt::format("coupling row {} touches no unknown", i));
  }
  if (msgs.empty()) return {};
  return kivo_core::err(std::move(msgs));
}

Attribution attribute(const Flat& flat, const ComponentPlan& plan, const causal::CausalPlan& causal) {
  std::unordered_map<SymId, const std::string*> lookup;
  Attribution out;
  for (const auto& b : plan.blocks) {
    for (SymId s : b.unknowns) lookup[s] = &b.instance;
    // Every component gets an entry, so one without any causal work appears with zero counts.
    out.components.try_emplace(b.instance);
  }
  for (const auto& step : causal.steps) {
    if (!step.var) continue;
    auto it = lookup.find(*step.var);
    if (it != lookup.end()) ++out.components[*it->second].explicit_steps;
  }
  std::vector<const std::string*> names;
  auto note = [&](SymId s) {
    auto it = lookup.find(s);
    if (it == lookup.end()) return;
    if (std::none_of(names.begin(), names.end(), [&](const std::string* n) { return *n == *it->second; }))
      names.push_back(it->second);
  };
  // A block's components come from its torn variables and from all symbols in its residual rows. A
  // block that tears only pipe1.b is therefore shared when its row also mentions pipe2.c.
  for (std::size_t k = 0; k < causal.blocks.size(); ++k) {
    const auto& cb = causal.blocks[k];
    names.clear();
    for (SymId s : cb.torn_vars) note(s);
    for (uint32_t e : cb.residual_eqs)
      if (e < flat.eqs.size()) flat.eqs[e].for_each_sym(note);
    // A block that touches no known unknown, for instance a row with parameters alone, is counted
    // nowhere.
    if (names.empty()) continue;
    if (names.size() == 1) {
      ++out.components[*names[0]].local_blocks;
      continue;
    }
    // Keeps the index into causal.blocks and the number of torn variables, not the number of all
    // unknowns in the rows.
    SharedBlock sb{k, {}, cb.torn_vars.size()};
    for (const std::string* n : names) {
      ++out.components[*n].shared_blocks;
      sb.instances.push_back(*n);
    }
    out.shared.push_back(std::move(sb));
  }
  return out;
}

}  // namespace kivo_structure::component_plan
