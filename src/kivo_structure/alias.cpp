// Union-find over the positions of the continuous unknowns, with path halving.
#include "kivo_structure/alias.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include "kivo_structure/rebuild.hpp"

namespace kivo_structure::alias {
namespace {

namespace rx = kivo_core::rexpr;
using kivo_flat::flat::types::VarRole;

// Turns rows that are a bare difference of two unknowns, or of an unknown and a constant
// expression, into definitions and drops them. A first pass over the rows joins groups and records
// bindings, a second picks a representative and at most one constant per group, and the last
// rewrites the remaining rows through substitute. Unknowns are addressed by their position among
// the non-discrete variables; kNoPos marks symbols without one.
constexpr uint32_t kNoPos = std::numeric_limits<uint32_t>::max();

// Roots are their own parent. Even a lookup changes the vector: with the chain 3, 2, 1, 0 a call
// for 3 makes 3 point at 1, then steps to 1 and on to 0.
uint32_t find_root(std::vector<uint32_t>& parent, uint32_t p) {
  while (parent[p] != p) {
    parent[p] = parent[parent[p]];
    p = parent[p];
  }
  return p;
}

}  // namespace

RExpr substitute(const RExpr& e, const SymMap& map) {
  if (map.empty()) return e;
  return rx::map_postorder<RExpr>(e, [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
    if (const auto* s = node.get_if<rx::Sym>()) {
      auto it = map.find(s->sym);
      return it == map.end() ? node : it->second;
    }
    return rebuild::with_children(node, kids);
  });
}

// An OpaqueDerivative counts as non-constant even when its arguments are constants, since the walk
// stops before looking at them.
bool is_const(const RExpr& e) {
  std::vector<const RExpr*> stack{&e};
  while (!stack.empty()) {
    const RExpr* n = stack.back();
    stack.pop_back();
    switch (n->kind()) {
      case rx::Kind::Const:
      case rx::Kind::Bool:
        break;
      case rx::Kind::Sym:
      case rx::Kind::Der:
      case rx::Kind::OpaqueDerivative:
        return false;
      default:
        for (std::size_t i = 0; i < n->arity(); ++i) stack.push_back(&rx::child_at(*n, i));
    }
  }
  return true;
}

AliasResult alias_elimination_with_preference(const Flat& flat, const std::unordered_set<SymId>& preference) {
  std::vector<SymId> syms;
  std::vector<uint32_t> pos_of(flat.symbols.size(), kNoPos);
  for (const auto& v : flat.vars) {
    // A discrete variable gets no position, so no row naming it is read as an alias; a repeated
    // symbol keeps its first position.
    if (v.role == VarRole::Discrete || v.sym.value >= pos_of.size() || pos_of[v.sym.value] != kNoPos) continue;
    pos_of[v.sym.value] = static_cast<uint32_t>(syms.size());
    syms.push_back(v.sym);
  }
  auto position = [&](const RExpr& e) -> std::optional<uint32_t> {
    const auto* s = e.get_if<rx::Sym>();
    if (s == nullptr || s->sym.value >= pos_of.size() || pos_of[s->sym.value] == kNoPos) return std::nullopt;
    return pos_of[s->sym.value];
  };

  const std::size_t n = syms.size();
  std::vector<uint32_t> parent(n);
  for (uint32_t i = 0; i < n; ++i) parent[i] = i;
  std::vector<bool> used(flat.eqs.size(), false);
  std::vector<std::optional<RExpr>> binding(n);
  for (std::size_t r = 0; r < flat.eqs.size(); ++r) {
    const auto* sub = flat.eqs[r].get_if<rx::Sub>();
    if (sub == nullptr) continue;
    if (const auto p = position(sub->left)) {
      if (const auto q = position(sub->right)) {
        const uint32_t rp = find_root(parent, *p), rq = find_root(parent, *q);
        if (rp != rq) parent[rq] = rp;
        // Set even when both sides already share a root: a repeated x - y adds nothing to the
        // group.
        used[r] = true;
      } else if (is_const(sub->right)) {
        binding[*p] = sub->right;
        used[r] = true;
      }
    } else if (is_const(sub->left)) {
      if (const auto q = position(sub->right)) {
        binding[*q] = sub->left;
        used[r] = true;
      }
    }
  }

  // Groups in ascending position; representative and constant per root.
  std::vector<uint32_t> root(n), rep(n, kNoPos);
  std::vector<uint8_t> rep_rank(n, 3);  // 0 preferred, 1 bound, 2 first member
  std::vector<const RExpr*> group_const(n, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = root[i] = find_root(parent, i);
    const uint8_t rank = preference.contains(syms[i]) ? 0 : binding[i] ? 1 : 2;
    // The strict comparison leaves ties to the lowest position. For rows x - y and y - 3 with x
    // first and no preference, x enters at rank 2, y replaces it at rank 1, and 3 becomes the
    // constant of both.
    if (rank < rep_rank[r]) {
      rep_rank[r] = rank;
      rep[r] = i;
    }
    if (binding[i] && group_const[r] == nullptr) group_const[r] = &*binding[i];
  }

  AliasResult out;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = root[i];
    if (i != rep[r]) {
      out.definitions.emplace(syms[i], group_const[r] ? *group_const[r] : RExpr::sym(syms[rep[r]]));
      out.eliminated.push_back(syms[i]);
    } else if (group_const[r]) {
      // A group constant removes the representative too, so preference matters only in groups
      // without one.
      out.definitions.emplace(syms[i], *group_const[r]);
      out.eliminated.push_back(syms[i]);
    }
  }

  out.flat = flat;
  Flat& g = out.flat;
  g.eqs.clear();
  // One substitution is enough: a definition is either a constant or a representative that has no
  // definition itself.
  for (std::size_t r = 0; r < flat.eqs.size(); ++r)
    if (!used[r]) g.eqs.push_back(substitute(flat.eqs[r], out.definitions).simplify());
  std::erase_if(g.vars, [&](const auto& v) { return out.definitions.contains(v.sym); });
  for (SymId s : out.eliminated) g.declared_init.erase(s);
  std::sort(out.eliminated.begin(), out.eliminated.end());
  return out;
}

}  // namespace kivo_structure::alias
