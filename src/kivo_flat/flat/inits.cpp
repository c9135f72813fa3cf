// Equation-level integral and delay rewriting and the promotion of
// hand-written integral states.
#include "kivo_flat/flat/inits.hpp"

#include "kivo_flat/flat/equations.hpp"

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

void promote_integral_states(const kivo_hir::Model& model, std::span<const std::string> scope, Flat& flat) {
  std::vector<std::vector<std::string>> paths;
  for (const auto& eq : model.equations) {
    const auto* c = eq.lhs.get_if<sx::Call>();
    if (!c || c->name != "Der" || c->args.size() != 1) continue;
    const auto* r = c->args[0].get_if<sx::Ref>();
    if (!r || r->segments.empty()) continue;
    const std::string& last = r->segments.back();
    if (last.size() <= 8 || last.rfind("integral_", 0) != 0) continue;
    std::vector<std::string> p(scope.begin(), scope.end());
    p.insert(p.end(), r->segments.begin(), r->segments.end());
    paths.push_back(std::move(p));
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
