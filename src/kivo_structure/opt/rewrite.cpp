// Pinned symbols, the structural check of candidate models and the O1 pass.
#include "kivo_structure/opt/rewrite.hpp"

#include <fmt/format.h>

namespace kivo_structure::opt::rewrite {
namespace {

namespace rx = kivo_core::rexpr;
namespace types = kivo_flat::flat::types;
using types::VarRole;

// Matches a bare symbol only: `x` qualifies, while `-x` or `x + 1` is not a Sym node and gives
// false.
bool is_unknown_sym(const RExpr& e, const SymSet& unknowns) {
  const auto* s = e.get_if<rx::Sym>();
  return s != nullptr && unknowns.contains(s->sym);
}

}  // namespace

// Duplicates collapse because the result is a set. run_o1 and run_o2 take such a set as a
// parameter, while run_o4 calls this itself and uses the symbols as liveness roots.
SymSet pinned_syms(const Flat& flat) {
  SymSet out;
  if (flat.time) out.insert(*flat.time);
  for (const auto& [s, v] : flat.state_inits) out.insert(s);
  for (const auto& [s, e] : flat.stream_in) {
    out.insert(s);
    purity::syms_of(e, out);
  }
  for (const auto& [s, f] : flat.stream_flow) {
    out.insert(s);
    out.insert(f);
  }
  for (const auto& [s, parts] : flat.complex_parts) {
    out.insert(s);
    out.insert(parts.first);
    out.insert(parts.second);
  }
  // Events both read and write symbols, so action targets and pre-value names are pinned along
  // with what the triggers and value expressions mention.
  for (const auto& ev : flat.events) {
    if (const auto* c = ev.trigger.get_if<types::EventTrigger::Compare>()) {
      purity::syms_of(c->lhs, out);
      purity::syms_of(c->rhs, out);
    } else if (const auto* c = ev.trigger.get_if<types::EventTrigger::Condition>()) {
      purity::syms_of(c->expr, out);
    }
    for (const auto& a : ev.actions) {
      out.insert(a.target);
      purity::syms_of(a.value, out);
    }
    for (const auto& [s, e] : ev.pre_values) {
      out.insert(s);
      purity::syms_of(e, out);
    }
  }
  return out;
}

// The balance finding, if there is one, comes before the dangling ones. One continuous variable
// with two rows gives eqs=2 unknowns=1.
kivo_core::Result<void, std::vector<std::string>> verify_core(const Flat& flat) {
  std::vector<std::string> findings;
  std::size_t unknowns = 0;
  for (const auto& v : flat.vars)
    if (v.role != VarRole::Discrete) ++unknowns;
  if (unknowns != flat.eqs.size())
    findings.push_back(fmt::format("verify_core[balance]: eqs={} unknowns={}", flat.eqs.size(), unknowns));

  // Indexed by symbol value. Discrete variables are admitted although the balance above leaves
  // them out.
  std::vector<bool> admissible(flat.symbols.size(), false);
  // An id beyond the symbol table is dropped here and reported as foreign below, so neither lambda
  // indexes out of range.
  auto admit = [&](SymId s) {
    if (s.value < admissible.size()) admissible[s.value] = true;
  };
  for (const auto& v : flat.vars) admit(v.sym);
  for (const auto& [s, value] : flat.params) admit(s);
  if (flat.time) admit(*flat.time);
  auto foreign = [&](SymId s) { return s.value >= admissible.size() || !admissible[s.value]; };

  for (std::size_t i = 0; i < flat.eqs.size(); ++i) {
    std::optional<SymId> first;
    flat.eqs[i].for_each_sym([&](SymId s) {
      if (!first && foreign(s)) first = s;
    });
    // Derivatives are searched only when the plain symbols are all admissible, so a foreign plain
    // symbol is the one named when an equation has both.
    if (!first)
      flat.eqs[i].for_each_deriv([&](SymId s, uint32_t) {
        if (!first && foreign(s)) first = s;
      });
    if (first) {
      const std::string name =
          first->value < flat.symbols.size() ? flat.symbols.dotted(*first) : fmt::format("{}", *first);
      findings.push_back(
          fmt::format("verify_core[dangling]: eq {} references `{}` which is not a var/param", i, name));
    }
  }
  if (findings.empty()) return kivo_core::Ok{};
  return kivo_core::err(std::move(findings));
}

kivo_core::Result<alias::AliasResult, std::string> run_o1(const Flat& flat, const SymSet& pinned) {
  const SymSet unknowns = purity::unknowns(flat);
  for (const RExpr& row : flat.eqs) {
    const auto* sub = row.get_if<rx::Sub>();
    if (sub == nullptr) continue;
    const RExpr* bound = nullptr;
    // The left side is tried first. The row x - ext(2) is refused with x as the bound symbol,
    // while x - sin(2) passes on to the elimination.
    if (is_unknown_sym(sub->left, unknowns) && purity::const_binding_with_impure_call(sub->right))
      bound = &sub->left;
    else if (is_unknown_sym(sub->right, unknowns) && purity::const_binding_with_impure_call(sub->left))
      bound = &sub->right;
    if (bound)
      return kivo_core::err(fmt::format(
          "O1 declined: constant binding for `{}` carries an extern/property call (C5)",
          flat.symbols.dotted(bound->get_if<rx::Sym>()->sym)));
  }

  // declared_init only steers which member of a group survives; unlike pinned, it does not forbid
  // elimination. With a in declared_init and b pinned, the row a - b eliminates b, and the loop
  // below then refuses the whole pass.
  SymSet preference = pinned;
  for (SymId s : flat.declared_init) preference.insert(s);
  alias::AliasResult result = alias::alias_elimination_with_preference(flat, preference);
  for (SymId s : result.eliminated)
    if (pinned.contains(s))
      return kivo_core::err(fmt::format(
          "O1 declined: would eliminate event/steady-referenced variable `{}` (C6)", flat.symbols.dotted(s)));
  return result;
}

}  // namespace kivo_structure::opt::rewrite
