// Small builders of flat models for the tests of this component.
#pragma once

#include <string_view>

#include "kivo_flat/flat/types.hpp"

namespace kivo_structure::test_support {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;

inline SymId var(Flat& f, std::string_view dotted, VarRole role = VarRole::Algebraic, double start = 0.0) {
  std::vector<std::string> path;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', from);
    path.emplace_back(dotted.substr(from, dot == std::string_view::npos ? dotted.npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  const SymId s = f.symbols.intern(std::move(path));
  f.vars.push_back(VarInfo{s, role, start});
  return s;
}

inline SymId param(Flat& f, std::string_view name, double value) {
  const SymId s = f.symbols.intern(name);
  f.params.insert_or_assign(s, value);
  return s;
}

inline RExpr S(SymId s) { return RExpr::sym(s); }
inline RExpr C(double v) { return RExpr::constant(v); }
inline RExpr eq(RExpr a, RExpr b) { return RExpr::sub(std::move(a), std::move(b)); }

}  // namespace kivo_structure::test_support
