// O2, copy propagation: small call-free definitions of continuous unknowns
// are resolved in dependency order and substituted into the other rows.
#include <fmt/format.h>

#include <unordered_map>

#include "kivo_structure/opt/rewrite.hpp"

namespace kivo_structure::opt::rewrite {
namespace {

namespace rx = kivo_core::rexpr;
using kivo_flat::flat::types::VarRole;

// A row sym - expr or expr - sym, read as sym := expr. The row index says which equation goes when
// the definition is used.
struct Definition {
  SymId sym;
  std::size_t row;
  RExpr expr;
  std::vector<std::size_t> dependents;  // indices into the definition list
  std::size_t indegree = 0;
};

// Nodes of `def` once the resolved definitions are put in for their
// symbols, computed from the parts without expanding anything.
std::size_t resolved_size(const RExpr& def, const std::unordered_map<SymId, std::size_t>& sizes) {
  std::size_t n = purity::node_count(def);
  def.for_each_sym([&](SymId s) {
    // Each occurrence trades one symbol node for the whole definition. For x + x with x of size 3
    // this gives 3 + 2 + 2 = 7. A symbol without an entry counts as one node.
    auto it = sizes.find(s);
    if (it != sizes.end()) n += it->second - 1;
  });
  return n;
}

}  // namespace

O2Result run_o2(const Flat& flat, const SymSet& pinned) {
  const SymSet unknowns = purity::unknowns(flat);
  SymSet derivs;
  for (const RExpr& row : flat.eqs) purity::deriv_syms(row, derivs);

  std::vector<Definition> defs;
  std::unordered_map<SymId, std::size_t> def_of;
  for (std::size_t r = 0; r < flat.eqs.size(); ++r) {
    const auto* sub = flat.eqs[r].get_if<rx::Sub>();
    if (sub == nullptr) continue;
    const RExpr* target = nullptr;
    const RExpr* def = nullptr;
    // The left side wins when both are unknowns, and a rejected left side does not lead back to
    // the right: x - y with x pinned defines nothing.
    if (const auto* s = sub->left.get_if<rx::Sym>(); s && unknowns.contains(s->sym)) {
      target = &sub->left;
      def = &sub->right;
    } else if (const auto* s = sub->right.get_if<rx::Sym>(); s && unknowns.contains(s->sym)) {
      target = &sub->right;
      def = &sub->left;
    }
    if (target == nullptr) continue;
    const SymId x = target->get_if<rx::Sym>()->sym;
    // A derivative node holds a symbol and not an expression, so a definition could not replace x
    // there.
    if (derivs.contains(x) || pinned.contains(x)) continue;
    SymSet mentioned;
    purity::syms_of(*def, mentioned);
    if (mentioned.contains(x) || purity::contains_any_call(*def)) continue;
    // The first accepted row defines x. A later row x - b stays an equation and becomes a - b once
    // x := a is put in.
    if (purity::node_count(*def) > kMaxDefinitionNodes || def_of.contains(x)) continue;
    def_of.emplace(x, defs.size());
    defs.push_back({x, r, *def, {}, 0});
  }
  if (defs.empty()) return {flat, {}, {}};

  // Dependency order: each definition after the definitions it mentions.
  for (std::size_t i = 0; i < defs.size(); ++i) {
    // The set lists a symbol once, so indegree equals the number of dependents entries made for
    // this definition even if a symbol occurs twice in it.
    SymSet mentioned;
    purity::syms_of(defs[i].expr, mentioned);
    std::vector<std::size_t> deps;
    for (SymId s : mentioned) {
      auto it = def_of.find(s);
      if (it != def_of.end()) deps.push_back(it->second);
    }
    std::sort(deps.begin(), deps.end());
    defs[i].indegree = deps.size();
    for (std::size_t d : deps) defs[d].dependents.push_back(i);
  }
  // Topological sort with a stack. Definitions on a cycle, and those that depend on one, keep an
  // indegree above zero, do not enter order and so keep their rows.
  std::vector<std::size_t> stack, order;
  for (std::size_t i = 0; i < defs.size(); ++i)
    if (defs[i].indegree == 0) stack.push_back(i);
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    order.push_back(i);
    for (std::size_t j : defs[i].dependents)
      if (--defs[j].indegree == 0) stack.push_back(j);
  }

  O2Result out;
  if (order.size() < defs.size())
    out.notes.push_back(fmt::format("O2: {} variable(s) kept — definition graph has a cycle (C6)",
                                    defs.size() - order.size()));

  std::unordered_map<SymId, std::size_t> sizes;
  std::size_t too_large = 0;
  std::vector<bool> removed_row(flat.eqs.size(), false);
  for (std::size_t i : order) {
    const std::size_t size = resolved_size(defs[i].expr, sizes);
    // A refused definition gets no entry in sizes or eliminated, so later definitions treat its
    // symbol as a plain leaf and may still be resolved.
    if (size > kMaxResolvedNodes) {
      ++too_large;
      continue;
    }
    sizes.emplace(defs[i].sym, size);
    // The map already holds the resolved form of what this definition mentions, so one
    // substitution is enough. This relies on the dependency order.
    out.eliminated.emplace(defs[i].sym, subst(defs[i].expr, out.eliminated));
    removed_row[defs[i].row] = true;
  }
  if (too_large > 0)
    out.notes.push_back(fmt::format("O2: {} variable(s) kept — resolved definition exceeds {} nodes (C6)",
                                    too_large, kMaxResolvedNodes));

  Flat g = flat;
  g.eqs.clear();
  for (std::size_t r = 0; r < flat.eqs.size(); ++r)
    if (!removed_row[r]) g.eqs.push_back(subst(flat.eqs[r], out.eliminated).simplify());
  std::erase_if(g.vars, [&](const auto& v) { return out.eliminated.contains(v.sym); });
  for (const auto& d : defs)
    if (out.eliminated.contains(d.sym)) g.declared_init.erase(d.sym);

  // A remaining non-discrete variable must still occur in some row, plain or under a derivative.
  // Otherwise the whole pass is given up: the input comes back with no eliminations, but the notes
  // gathered so far are kept.
  SymSet mentioned;
  for (const RExpr& row : g.eqs) {
    purity::syms_of(row, mentioned);
    purity::deriv_syms(row, mentioned);
  }
  for (const auto& v : g.vars) {
    if (v.role == VarRole::Discrete || mentioned.contains(v.sym)) continue;
    out.notes.push_back(fmt::format("O2 declined: would orphan `{}` (C6)", flat.symbols.dotted(v.sym)));
    return {flat, {}, std::move(out.notes)};
  }
  out.flat = std::move(g);
  return out;
}

}  // namespace kivo_structure::opt::rewrite
