// Assembly atoms and their check. Indices from another model (a cluster
// entry beyond the plan, a causal block index beyond the plan) are skipped.
#include "kivo_structure/assembly.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace kivo_structure::assembly {

using kivo_flat::flat::types::VarRole;

namespace {

// Groups the component blocks into atoms and gives each atom the simultaneous causal blocks that
// couple its members. assembly() makes atoms from the graph's clusters, adds singletons for the
// blocks left over, sorts them, and then merges each causal block owned by two or more component
// blocks into the atom holding all its owners. effective_from supplies what is merged, and
// effective_block gives the same result for a single block. Assembly::check derives the ownership
// again and collects broken rules as messages, including cases that assembly() passes over
// silently.
std::unordered_set<SymId> states_of(const Flat& flat) {
  std::unordered_set<SymId> out;
  for (const auto& v : flat.vars)
    if (v.role == VarRole::State) out.insert(v.sym);
  return out;
}

template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The entries of steps must be valid positions in causal.steps; a block index beyond the plan
// gives an empty result.
EffectiveBlock effective_from(const causal::CausalPlan& causal, const std::unordered_set<SymId>& states,
                              std::size_t b, const std::vector<std::size_t>& steps) {
  EffectiveBlock out;
  if (b >= causal.blocks.size()) return out;
  const auto& cb = causal.blocks[b];
  out.unknowns = cb.torn_vars;
  out.equations.assign(cb.residual_eqs.begin(), cb.residual_eqs.end());
  for (std::size_t i : steps) {
    const auto& s = causal.steps[i];
    if (!s.var) continue;
    // An explicit solution of a non-state is a plain assignment and stays out of the iteration.
    // With torn {x}, residual {4} and steps for s (a state, equation 7), y (explicit, equation 2)
    // and z (no solution, equation 5), the result is x, s, z and equations 4, 5, 7.
    if (!states.count(*s.var) && s.solution) continue;
    if (std::find(out.unknowns.begin(), out.unknowns.end(), *s.var) == out.unknowns.end())
      out.unknowns.push_back(*s.var);
    if (std::find(out.equations.begin(), out.equations.end(), s.eq) == out.equations.end())
      out.equations.push_back(s.eq);
  }
  sort_unique(out.unknowns);
  sort_unique(out.equations);
  return out;
}

// Per causal block the positions of its steps.
std::vector<std::vector<std::size_t>> steps_by_block(const causal::CausalPlan& causal) {
  // Grouping the steps in one pass spares assembly() the full scan per causal block that
  // effective_block makes.
  std::vector<std::vector<std::size_t>> out(causal.blocks.size());
  for (std::size_t i = 0; i < causal.steps.size(); ++i) {
    const auto& b = causal.steps[i].block;
    if (b && *b < out.size()) out[*b].push_back(i);
  }
  return out;
}

}  // namespace

EffectiveBlock effective_block(const causal::CausalPlan& causal, const std::unordered_set<SymId>& states,
                               std::size_t block) {
  std::vector<std::size_t> steps;
  for (std::size_t i = 0; i < causal.steps.size(); ++i)
    if (causal.steps[i].block && *causal.steps[i].block == block) steps.push_back(i);
  return effective_from(causal, states, block, steps);
}

Assembly assembly(const Flat& flat, const ComponentPlan& plan, const causal::CausalPlan& causal,
                  const block_graph::BlockGraph& graph) {
  const std::size_t n = plan.blocks.size();
  const auto owners = component_plan::owner_map(plan);
  const auto states = states_of(flat);
  Assembly out;
  std::vector<char> covered(n, 0);
  for (const auto& cluster : graph.sccs) {
    AssemblyAtom a;
    a.blocks = cluster;
    for (std::size_t b : cluster)
      if (b < n) covered[b] = 1;
    out.atoms.push_back(std::move(a));
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!covered[i]) out.atoms.push_back(AssemblyAtom{{i}, {}, {}, {}, {}, 0});
  // Sorting must come before atom_of is filled, because that table stores positions in out.atoms.
  // With four blocks and one cluster {1, 3} the atoms arrive as {1, 3}, {0}, {2} and end as {0},
  // {1, 3}, {2}; an atom without blocks goes last.
  std::stable_sort(out.atoms.begin(), out.atoms.end(), [](const AssemblyAtom& a, const AssemblyAtom& b) {
    const std::size_t ka = a.blocks.empty() ? SIZE_MAX : a.blocks[0], kb = b.blocks.empty() ? SIZE_MAX : b.blocks[0];
    return ka < kb;
  });

  // Counts exactly the steps with a variable that effective_from leaves out, so such a step is
  // either an assignment or part of the coupled system.
  std::vector<std::size_t> counts(causal.blocks.size(), 0);
  for (const auto& s : causal.steps)
    if (s.block && *s.block < counts.size() && s.var && s.solution && !states.count(*s.var)) ++counts[*s.block];

  std::vector<std::optional<std::size_t>> atom_of(n);
  for (std::size_t k = 0; k < out.atoms.size(); ++k)
    for (std::size_t b : out.atoms[k].blocks)
      if (b < n) atom_of[b] = k;

  const auto by_block = steps_by_block(causal);
  for (std::size_t c = 0; c < causal.blocks.size(); ++c) {
    const auto owned = block_graph::block_scope_owners(flat, owners, causal.blocks[c]);
    // A causal block owned by fewer than two component blocks couples nothing; merging it would
    // put data into a singleton atom, which check() rejects.
    if (owned.size() < 2) continue;
    const std::size_t first = *owned.begin();
    if (first >= n || !atom_of[first]) continue;
    const std::size_t k = *atom_of[first];
    // Owners spread over several atoms make the causal block be skipped here; check() reports it.
    // An empty atom_of entry never equals k.
    if (!std::all_of(owned.begin(), owned.end(), [&](std::size_t b) { return b < n && atom_of[b] == k; })) continue;
    const EffectiveBlock eb = effective_from(causal, states, c, by_block[c]);
    auto& atom = out.atoms[k];
    atom.torn.insert(atom.torn.end(), eb.unknowns.begin(), eb.unknowns.end());
    atom.residual_eqs.insert(atom.residual_eqs.end(), eb.equations.begin(), eb.equations.end());
    atom.causal_blocks.push_back(c);
  }
  // Several causal blocks may have landed in one atom, so sorting and removal of repeats wait
  // until all are merged.
  for (auto& atom : out.atoms) {
    sort_unique(atom.torn);
    sort_unique(atom.residual_eqs);
    for (std::size_t c : atom.causal_blocks) atom.assignments += counts[c];
    for (std::size_t b : atom.blocks)
      if (b < n) atom.interface.insert(atom.interface.end(), plan.blocks[b].interface.begin(), plan.blocks[b].interface.end());
    sort_unique(atom.interface);
  }
  return out;
}

// Testing goes on after a failure, so one call returns all messages. The value of assignments is
// not recomputed, only required to be zero in atoms with fewer than two blocks.
kivo_core::Result<void, std::vector<std::string>> Assembly::check(const Flat& flat, const ComponentPlan& plan,
                                                                  const causal::CausalPlan& causal) const {
  std::vector<std::string> msgs;
  const std::size_t n = plan.blocks.size();
  const auto owners = component_plan::owner_map(plan);
  std::unordered_set<std::size_t> connection(plan.connection_rows.begin(), plan.connection_rows.end());
  std::unordered_map<std::size_t, std::vector<std::size_t>> eq_blocks;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t e : plan.blocks[i].equations) eq_blocks[e].push_back(i);
  std::vector<std::size_t> cover(n, 0);

  for (std::size_t k = 0; k < atoms.size(); ++k) {
    const AssemblyAtom& a = atoms[k];
    if (a.blocks.empty()) msgs.push_back(fmt::format("atom {}: no blocks", k));
    // Strict order also rules out repeated blocks; the break keeps it to one message per atom.
    for (std::size_t j = 1; j < a.blocks.size(); ++j)
      if (!(a.blocks[j - 1] < a.blocks[j])) {
        msgs.push_back(fmt::format("atom {}: blocks not strictly ascending", k));
        break;
      }
    if (k > 0 && !a.blocks.empty() && !atoms[k - 1].blocks.empty() && !(atoms[k - 1].blocks[0] < a.blocks[0]))
      msgs.push_back(fmt::format("atom {}: not sorted by first block ({} after {})", k, a.blocks[0], atoms[k - 1].blocks[0]));
    for (std::size_t b : a.blocks) {
      if (b < n)
        ++cover[b];
      else
        msgs.push_back(fmt::format("atom {}: block {} out of range", k, b));
    }
    // Two or more blocks need a non-empty square system and at least one causal block behind it.
    // The other branch, which also takes an atom without blocks, demands that none of this is
    // present.
    if (a.blocks.size() > 1) {
      if (a.torn.empty() || a.residual_eqs.empty())
        msgs.push_back(fmt::format("atom {}: coupling atom without torn vars/residuals", k));
      if (a.torn.size() != a.residual_eqs.size())
        msgs.push_back(fmt::format("atom {}: not square ({} torn vars vs {} residual equations)", k, a.torn.size(),
                                   a.residual_eqs.size()));
      if (a.causal_blocks.empty()) msgs.push_back(fmt::format("atom {}: coupling atom without simultaneous blocks", k));
    } else if (!a.torn.empty() || !a.residual_eqs.empty() || !a.causal_blocks.empty() || a.assignments != 0) {
      msgs.push_back(fmt::format("atom {}: singleton atom carries coupling data", k));
    }
    auto member = [&](std::size_t b) { return std::find(a.blocks.begin(), a.blocks.end(), b) != a.blocks.end(); };
    // A connection row is accepted without a member block listing it; other rows must be among the
    // equations of a member.
    for (std::size_t e : a.residual_eqs) {
      bool ok = connection.count(e) != 0;
      if (!ok) {
        auto it = eq_blocks.find(e);
        if (it != eq_blocks.end()) ok = std::any_of(it->second.begin(), it->second.end(), member);
      }
      if (!ok) msgs.push_back(fmt::format("atom {}: residual eq {} outside member equations", k, e));
    }
    auto owned_rule = [&](const std::vector<SymId>& list, std::string_view what) {
      for (SymId s : list) {
        auto o = owners.find(s);
        if (o == owners.end())
          msgs.push_back(fmt::format("atom {}: {} var is not an unknown", k, what));
        else if (!member(o->second))
          msgs.push_back(fmt::format("atom {}: {} var owned by block {} outside the atom", k, what, o->second));
      }
    };
    owned_rule(a.torn, "torn");
    owned_rule(a.interface, "interface");
  }
  // Zero means no atom holds the block; two or more means atoms overlap or one repeats it.
  for (std::size_t i = 0; i < n; ++i)
    if (cover[i] != 1) msgs.push_back(fmt::format("block {} is covered {} times", i, cover[i]));

  std::vector<std::optional<std::size_t>> last_atom(n);
  // When atoms overlap the last one wins; the cover count has already reported the overlap.
  for (std::size_t k = 0; k < atoms.size(); ++k)
    for (std::size_t b : atoms[k].blocks)
      if (b < n) last_atom[b] = k;
  // Repeats the ownership test of assembly() but turns its skips of shared blocks into messages.
  // Each continue also protects the lines below, which need one existing atom index A.
  for (std::size_t c = 0; c < causal.blocks.size(); ++c) {
    const auto owned = block_graph::block_scope_owners(flat, owners, causal.blocks[c]);
    if (owned.size() < 2) continue;
    const std::size_t first = *owned.begin();
    if (first >= n || !last_atom[first]) {
      msgs.push_back(fmt::format("shared causal block {} has an uncovered block", c));
      continue;
    }
    const std::size_t A = *last_atom[first];
    if (!std::all_of(owned.begin(), owned.end(), [&](std::size_t b) { return b < n && last_atom[b] == A; })) {
      msgs.push_back(fmt::format("shared causal block {} spans more than one atom", c));
      continue;
    }
    if (atoms[A].blocks.size() < 2) msgs.push_back(fmt::format("shared causal block {} landed in a singleton atom", c));
    const auto& cbs = atoms[A].causal_blocks;
    if (std::find(cbs.begin(), cbs.end(), c) == cbs.end())
      msgs.push_back(fmt::format("shared causal block {} is not recorded in its atom", c));
  }
  if (msgs.empty()) return {};
  return kivo_core::err(std::move(msgs));
}

}  // namespace kivo_structure::assembly
