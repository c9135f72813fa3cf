// Equation-level integral and delay rewriting and the promotion of
// hand-written integral states.
#include "kivo_flat/flat/inits.hpp"

#include <vector>

#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/row_runs.hpp"

namespace kivo_flat::flat::inits {

namespace sx = kivo_core::surface_expr;

namespace {

kivo_core::Result<Equation, FlatError> rewrite(bool integrals, const kivo_hir::Hir& hir,
                                               const kivo_hir::Model& model, std::span<const std::string> scope,
                                               const Equation& eq, Flat& flat) {
  equations::PendingDerivs pending;
  auto rewritten = equations::rewrite_operators(integrals, model, scope, eq, flat, pending);
  if (!rewritten) return eq;
  for (auto& [sym, rhs] : pending) {
    KIVO_TRY(equations::push_equation(hir, model, scope,
                                      equations::aux_equation(*rewritten, sym, std::move(rhs), flat), flat));
  }
  return std::move(*rewritten);
}

}  // namespace

kivo_core::Result<Equation, FlatError> rewrite_integrals(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                         std::span<const std::string> scope, const Equation& eq,
                                                         Flat& flat) {
  return rewrite(true, hir, model, scope, eq, flat);
}

kivo_core::Result<Equation, FlatError> rewrite_delays(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                      std::span<const std::string> scope, const Equation& eq,
                                                      Flat& flat) {
  return rewrite(false, hir, model, scope, eq, flat);
}

namespace {

// The reference under Der on the left of `eq` when it names a hand-written
// integral state (its last piece is integral_ and more), else none.
const sx::Ref* integral_state_ref(const Equation& eq) {
  const auto* c = eq.lhs.get_if<sx::Call>();
  if (!c || c->name != "Der" || c->args.size() != 1) return nullptr;
  const auto* r = c->args[0].get_if<sx::Ref>();
  if (!r || r->segments.empty()) return nullptr;
  const std::string& last = r->segments.back();
  if (last.size() <= 8 || last.rfind("integral_", 0) != 0) return nullptr;
  return r;
}

}  // namespace

void promote_integral_states(const kivo_hir::Model& model, std::span<const std::string> scope, Flat& flat) {
  // The equations are only read to find the few that name such a state:
  // a model of very many equations is scanned in runs on several threads,
  // the finds kept in equation order.
  const auto& eqs = model.equations;
  const auto found = row_runs::map_runs(eqs.size(), [&](size_t from, size_t to) {
    std::vector<const sx::Ref*> refs;
    for (size_t i = from; i < to; ++i)
      if (const sx::Ref* r = integral_state_ref(eqs[i])) refs.push_back(r);
    return refs;
  });
  std::vector<std::vector<std::string>> paths;
  for (const auto& run : found) {
    for (const sx::Ref* r : run) {
      std::vector<std::string> p(scope.begin(), scope.end());
      p.insert(p.end(), r->segments.begin(), r->segments.end());
      paths.push_back(std::move(p));
    }
  }
  for (auto& p : paths) {
    const kivo_core::SymId sym = flat.symbols.intern(std::move(p));
    bool found = false;
    for (auto& v : flat.vars) {
      if (v.sym == sym) {
        v.role = types::VarRole::State;
        found = true;
        break;
      }
    }
    if (!found) flat.vars.push_back(types::VarInfo{sym, types::VarRole::State, 0.0});
  }
}

}  // namespace kivo_flat::flat::inits
