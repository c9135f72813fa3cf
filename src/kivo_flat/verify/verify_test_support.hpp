// Small flat models and resolved model sets for the verifier tests.
#pragma once

#include <string>
#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/units/dim.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::verify::testing_support {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_core::diag::VerifyError;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarRole;

// t first (so SymId 0), then states x, y, algebraic a.b.z, parameter p.
struct Model {
  Flat flat;
  SymId t, x, y, z, p;
  Model() {
    t = flat.symbols.intern("t");
    flat.time = t;
    x = flat.symbols.intern("x");
    y = flat.symbols.intern("y");
    z = flat.symbols.intern({"a", "b", "z"});
    p = flat.symbols.intern("p");
    flat.vars = {{x, VarRole::State}, {y, VarRole::State}, {z, VarRole::Algebraic}};
    flat.params.emplace(p, 1.0);
    flat.declared_init.insert(x);
    flat.declared_init.insert(y);
  }
  SymId sym(std::string_view name) { return flat.symbols.intern(name); }
  static RExpr S(SymId s) { return RExpr::sym(s); }
};

// Rows x - p, y - p, a.b.z - x: balanced and clean.
inline Model balanced() {
  Model m;
  m.flat.push_eq(RExpr::sub(Model::S(m.x), Model::S(m.p)));
  m.flat.push_eq(RExpr::sub(Model::S(m.y), Model::S(m.p)));
  m.flat.push_eq(RExpr::sub(Model::S(m.z), Model::S(m.x)));
  return m;
}

// A resolved model set that declares one unit, so the "<units>" warning stays off.
inline kivo_hir::Hir hir_with_units() {
  kivo_hir::Hir hir;
  kivo_syntax::ast::UnitDef u;
  u.name = "bar";
  hir.units.push_back(u);
  return hir;
}

inline void add_function(kivo_hir::Hir& hir, std::string name, kivo_syntax::ast::FunctionKind kind) {
  kivo_syntax::ast::FunctionDef f;
  f.name = name;
  f.kind = kind;
  hir.function_by_name.insert_or_assign(name, hir.functions.size());
  hir.functions.push_back(std::move(f));
}

// -(-(...-(x)...)) with `depth` nodes on its only path.
inline RExpr deep_row(SymId x, std::size_t depth) {
  RExpr e = RExpr::sym(x);
  for (std::size_t i = 1; i < depth; ++i) e = RExpr::neg(std::move(e));
  return e;
}

// "code@location" of each finding, for compact expectations.
inline std::vector<std::string> codes_at(const std::vector<VerifyError>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(std::string(e.code) + "@" + e.location);
  return out;
}

}  // namespace kivo_flat::verify::testing_support
